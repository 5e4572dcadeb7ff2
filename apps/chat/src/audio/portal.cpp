/*
 * Asks the desktop portal over D-Bus for a screen or window to share: a private session-bus
 * connection, then the ScreenCast CreateSession, SelectSources and Start requests in turn, each
 * answered by a Response signal on a request object. Exchange runs these on a main context and
 * loop of its own, stopped by a time limit or by the caller's cancellable, and on success passes
 * its connection to a ScreenCastSession that closes the portal session and leaves the bus when
 * destroyed. PortalScreenSourcePicker runs one exchange on a worker thread and hands its answer
 * over a one-slot channel that the caller polls with take_answer.
 */
#include "audio/portal.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <utility>

namespace chat {

namespace {

// Bus name, object path and interfaces of the desktop portal's ScreenCast API.
constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREEN_CAST_IFACE = "org.freedesktop.portal.ScreenCast";
constexpr const char* REQUEST_IFACE = "org.freedesktop.portal.Request";
constexpr const char* SESSION_IFACE = "org.freedesktop.portal.Session";

// Sources: bit 1 monitor, bit 2 window. Cursor: 2, drawn into the picture.
constexpr guint32 SOURCE_TYPES = 3;
constexpr guint32 CURSOR_EMBEDDED = 2;
// Persist mode 0: the portal keeps no permission for a later session.
constexpr guint32 PERSIST_NOTHING = 0;

// The process id and a process-wide counter make each token differ from every other this process
// asks for, e.g. "zarn_4242_1", then "zarn_4242_2"; the token becomes the last element of a
// request object's path.
std::string fresh_token() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("zarn_{}_{}", static_cast<long>(getpid()), ++counter);
}

// The session bus address, without starting a bus: none when there is no
// session bus to talk to.
std::optional<std::string> session_bus_address() {
  // The address in the environment wins; an empty value counts as unset.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return std::string(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    const std::string socket = std::string(runtime) + "/bus";
    // The error_code form of exists does not throw; an error counts as no socket.
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

void unref_variant(GVariant* v) {
  if (v) g_variant_unref(v);
}
using VariantPtr = std::unique_ptr<GVariant, decltype(&unref_variant)>;
// A null pointer is allowed and stands for "no result" throughout the exchange.
VariantPtr own(GVariant* v) {
  return VariantPtr(v, &unref_variant);
}

// One run of the exchange on a main context of its own, pushed as the
// thread default for the life of the object.
class Exchange {
 public:
  // The timeout starts counting here, so `limit` covers connecting and all three requests
  // together; a cancellable already cancelled makes run() give nothing at once. Pushing the
  // context as thread default makes GDBus deliver the callbacks of calls made on this thread to
  // it, so the object must be destroyed on the thread that made it.
  Exchange(std::chrono::milliseconds limit, GCancellable* cancel)
      : context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        calls_cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timeout_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timeout_, &Exchange::on_stop, this, nullptr);
    g_source_attach(timeout_, context_);
    if (cancel) {
      cancel_source_ = g_cancellable_source_new(cancel);
      g_source_set_callback(cancel_source_, G_SOURCE_FUNC(&Exchange::on_cancelled), this, nullptr);
      g_source_attach(cancel_source_, context_);
      if (g_cancellable_is_cancelled(cancel)) stopped_ = true;
    }
  }

  ~Exchange() {
    // Every call still out ends now, and every callback GDBus still owes
    // this context is delivered before the context goes.
    g_cancellable_cancel(calls_cancel_);
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
    // Replies that arrived after their wait gave up are freed here.
    for (Pending& p : pending_calls_) unref_variant(p.value);
    // A connection handed to the ScreenCastSession stays open; that session holds its own
    // reference.
    if (connection_ && !handed_over_) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    if (connection_) g_object_unref(connection_);
    g_source_destroy(timeout_);
    g_source_unref(timeout_);
    if (cancel_source_) {
      g_source_destroy(cancel_source_);
      g_source_unref(cancel_source_);
    }
    g_object_unref(calls_cancel_);
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Each step that fails gives nothing; once the session exists, returning drops it, which closes
  // it on the portal.
  std::optional<ScreenSource> run() {
    if (stopped_) return std::nullopt;
    auto address = session_bus_address();
    if (!address) return std::nullopt;
    connection_ = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, calls_cancel_, nullptr);
    if (!connection_) return std::nullopt;
    // The portal names request objects after the caller's unique name without its colon and with
    // dots as underscores: ":1.42" gives the prefix
    // "/org/freedesktop/portal/desktop/request/1_42/".
    std::string sender = g_dbus_connection_get_unique_name(connection_);
    if (sender.empty()) return std::nullopt;
    sender.erase(0, 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    request_prefix_ = std::string(PORTAL_PATH) + "/request/" + sender + "/";

    // The portal is there and speaks ScreenCast.
    auto version = call("org.freedesktop.DBus.Properties", "Get", PORTAL_PATH,
                        g_variant_new("(ss)", SCREEN_CAST_IFACE, "version"));
    // Any reply will do; the version itself is not looked at.
    if (!version) return std::nullopt;

    // CreateSession
    std::string token = fresh_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The session token is a second fresh token, distinct from the request's.
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(fresh_token().c_str()));
    auto created = request("CreateSession", token, g_variant_new("(a{sv})", &options));
    if (!created) return std::nullopt;
    const char* handle = nullptr;
    // The handle is read whether the portal typed it as a string or as an object path.
    if (!g_variant_lookup(created.get(), "session_handle", "&s", &handle) &&
        !g_variant_lookup(created.get(), "session_handle", "&o", &handle)) {
      return std::nullopt;
    }
    // g_variant_new with "o" needs a valid object path, so anything else ends the exchange here.
    if (!g_variant_is_object_path(handle)) return std::nullopt;
    // From here a failure closes the session again.
    auto session = std::make_unique<ScreenCastSession>(connection_, handle);

    // SelectSources
    token = fresh_token();
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(SOURCE_TYPES));
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(CURSOR_EMBEDDED));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_NOTHING));
    if (!request("SelectSources", token, g_variant_new("(oa{sv})", handle, &options))) {
      return std::nullopt;
    }

    // Start
    token = fresh_token();
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The empty string is the parent window identifier: none given.
    auto started = request("Start", token, g_variant_new("(osa{sv})", handle, "", &options));
    if (!started) return std::nullopt;
    auto streams =
        own(g_variant_lookup_value(started.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0) return std::nullopt;
    auto first = own(g_variant_get_child_value(streams.get(), 0));
    guint32 node = 0;
    // The first field of the first stream is the node handed back; only one source was asked for.
    g_variant_get_child(first.get(), 0, "u", &node);

    // Keeps the destructor from closing the connection the session now relies on.
    handed_over_ = true;
    ScreenSource source;
    source.node = node;
    source.session = std::move(session);
    return source;
  }

 private:
  // One per call or request; kept in a deque, whose emplace_back leaves earlier elements in place,
  // so the pointers GDBus holds to them stay valid. `response` starts nonzero so that a request
  // without a Response counts as failed.
  struct Pending {
    Exchange* self;
    bool done = false;
    GVariant* value = nullptr;  // reply, or the Response results
    guint32 response = 2;
  };

  // Removing the source makes it fire once; the loop quits so any wait() can see stopped_.
  static gboolean on_stop(gpointer self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    self->stopped_ = true;
    g_main_loop_quit(self->loop_);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_cancelled(GCancellable*, gpointer self_ptr) { return on_stop(self_ptr); }

  // A failed or cancelled call gives a null value; this is the one callback GDBus owed for the
  // call, hence the decrement.
  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    p->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    p->done = true;
    --p->self->pending_;
    g_main_loop_quit(p->self->loop_);
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    // A second Response (when two subscriptions are live) and a malformed one are ignored; the
    // count of owed callbacks drops only through on_unsubscribed.
    if (p->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    g_variant_get(parameters, "(u@a{sv})", &p->response, &p->value);
    p->done = true;
    g_main_loop_quit(p->self->loop_);
  }

  // GDBus calls this once a subscription is gone and will call on_response no more.
  static void on_unsubscribed(gpointer data) { --static_cast<Pending*>(data)->self->pending_; }

  // Runs the loop until `p` is done; false when time ran out or the
  // request was cancelled first.
  bool wait(const Pending& p) {
    while (!p.done && !stopped_) g_main_loop_run(loop_);
    return p.done && !stopped_;
  }

  Pending& make_pending() { return pending_calls_.emplace_back(Pending{this}); }

  // A method call to the portal; its reply, or nothing.
  VariantPtr call(const char* iface, const char* method, const char* path, GVariant* args) {
    Pending& p = make_pending();
    ++pending_;
    g_dbus_connection_call(connection_, PORTAL_NAME, path, iface, method, args, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, calls_cancel_, &Exchange::on_reply, &p);
    // After a stop the call stays out; its reply, if it comes, lands in `p` and the destructor
    // frees it.
    if (!wait(p)) return own(nullptr);
    return own(std::exchange(p.value, nullptr));
  }

  // A portal request: subscribes to the Response of the request object
  // before calling, then waits for it. The results when the response is
  // success (0), else nothing.
  VariantPtr request(const char* method, const std::string& token, GVariant* args) {
    const std::string path = request_prefix_ + token;
    Pending& response = make_pending();
    ++pending_;
    // Subscribing before calling means a Response sent before the call's reply is handled is not
    // missed.
    const guint subscription = g_dbus_connection_signal_subscribe(
        connection_, PORTAL_NAME, REQUEST_IFACE, "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Exchange::on_response, &response, &Exchange::on_unsubscribed);
    auto handle = call(SCREEN_CAST_IFACE, method, PORTAL_PATH, args);
    guint other = 0;
    if (handle && !response.done) {
      // A portal that names another request object answers there.
      const char* returned = nullptr;
      g_variant_get(handle.get(), "(&o)", &returned);
      // A portal that ignores the token answers on the path it returns, so that path is watched
      // too.
      if (path != returned) {
        ++pending_;
        other = g_dbus_connection_signal_subscribe(connection_, PORTAL_NAME, REQUEST_IFACE,
                                                   "Response", returned, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, &Exchange::on_response,
                                                   &response, &Exchange::on_unsubscribed);
      }
    }
    const bool answered = handle && wait(response);
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
    if (other) g_dbus_connection_signal_unsubscribe(connection_, other);
    auto results = own(std::exchange(response.value, nullptr));
    // Only response 0 with results counts; a refusal, a stop or a missing reply gives nothing.
    if (!answered || response.response != 0 || !results) return own(nullptr);
    return results;
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GCancellable* calls_cancel_;
  GSource* timeout_ = nullptr;
  GSource* cancel_source_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool handed_over_ = false;
  bool stopped_ = false;
  int pending_ = 0;  // calls and subscriptions GDBus still owes a callback
  std::deque<Pending> pending_calls_;
  std::string request_prefix_;
};

}  // namespace

// The session keeps its own reference to the connection, which outlives the Exchange.
ScreenCastSession::ScreenCastSession(GDBusConnection* connection, std::string handle)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), handle_(std::move(handle)) {}

ScreenCastSession::~ScreenCastSession() {
  // Close the session, then leave the bus; the close goes out before the
  // connection does. No reply is awaited.
  GDBusMessage* close =
      g_dbus_message_new_method_call(PORTAL_NAME, handle_.c_str(), SESSION_IFACE, "Close");
  g_dbus_message_set_flags(close, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_connection_send_message(connection_, close, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(close);
  // Flushing before closing makes sure the Close message is written before the connection ends.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

std::optional<ScreenSource> run_screen_cast_portal(std::chrono::milliseconds limit,
                                                   GCancellable* cancel) {
  Exchange exchange(limit, cancel);
  return exchange.run();
}

std::optional<ScreenSource> pick_screen_source() {
  return run_screen_cast_portal();
}

PortalScreenSourcePicker::PortalScreenSourcePicker(std::chrono::milliseconds limit)
    : limit_(limit) {}

// Cancelling first makes a running exchange stop early, so the join does not wait out the whole
// time limit.
PortalScreenSourcePicker::~PortalScreenSourcePicker() {
  if (cancel_) g_cancellable_cancel(cancel_);
  finish();
}

void PortalScreenSourcePicker::finish() {
  if (worker_.joinable()) worker_.join();
  if (cancel_) {
    g_object_unref(cancel_);
    cancel_ = nullptr;
  }
}

// Only one exchange at a time: while a worker exists, running or finished with its answer not yet
// taken, nothing new starts.
bool PortalScreenSourcePicker::request() {
  if (worker_.joinable()) return false;
  auto [tx, rx] = zarn::runtime::channel<ScreenSourceAnswer>(1);
  answers_ = std::move(rx);
  cancel_ = g_cancellable_new();
  // The worker holds a reference of its own, so the cancellable stays valid for it even after
  // finish() drops this object's reference.
  GCancellable* cancel = G_CANCELLABLE(g_object_ref(cancel_));
  worker_ = std::thread([tx = std::move(tx), cancel, limit = limit_]() mutable {
    ScreenSourceAnswer answer{run_screen_cast_portal(limit, cancel)};
    g_object_unref(cancel);
    // Nobody waiting any more: the answer (and its session) is dropped.
    (void)tx.try_send(std::move(answer));
  });
  return true;
}

std::optional<ScreenSourceAnswer> PortalScreenSourcePicker::take_answer() {
  // Nothing until a request was made and its worker has sent an answer; taking the answer joins
  // the worker, after which request() can start another.
  if (!worker_.joinable()) return std::nullopt;
  auto answer = answers_.try_recv();
  if (!answer) return std::nullopt;
  finish();  // the worker has sent its one answer and is ending
  answers_ = {};
  return std::move(*answer);
}

}  // namespace chat
