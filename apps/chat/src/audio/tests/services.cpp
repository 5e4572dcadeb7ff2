/*
 * Starts the services the audio tests talk to, each as a child process with its output sent to a
 * log: a private dbus-daemon, a mock desktop portal served by python-dbusmock, and PipeWire with
 * wireplumber and a fake screen from gst-launch. Child owns a process id, forks and execs it, and
 * ends it with SIGTERM, then SIGKILL. PrivateBus must be started before its portal, since the
 * portal child gets the bus address. Every query to the bus or the mock opens and closes its own
 * connection. PrivatePipeWire starts the daemon first, then the session manager and the fake
 * screen. It returns only once the screen's node id is known and the session manager has published
 * its metadata.
 */
#include "services.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

// The test program's own environment, copied into each child by spawn.
extern char** environ;

namespace chat::testing {

namespace {

using namespace std::chrono_literals;

// Services start slower under the sanitizers and on a loaded machine.
#if defined(ZARN_SANITIZE)
constexpr int kSlow = 3;
#else
constexpr int kSlow = 1;
#endif

// The limit is scaled by kSlow. `done` is tested before any sleep, so a condition that already
// holds returns at once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + kSlow * limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Wraps in single quotes and turns each quote into '\'' (close, escaped quote, reopen); a'b
// becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command and gives what it printed.
std::string capture(const std::string& command) {
  std::string out;
  // A command that cannot be started gives an empty string; its exit status is not looked at.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// Null when the address cannot be reached; errors are dropped.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Calls a method and gives its reply (unref it), or null.
GVariant* call(const std::string& address, const char* name, const char* path, const char* iface,
               const char* method, GVariant* args) {
  GDBusConnection* conn = connect(address);
  if (!conn) {
    // A floating argument that never reaches the call is sunk and released here, so the caller's
    // g_variant_new does not leak.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  // The timeout is 25 s times kSlow, in milliseconds.
  GVariant* reply =
      g_dbus_connection_call_sync(conn, name, path, iface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kSlow * 25000, nullptr, nullptr);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return reply;
}

}  // namespace

std::optional<Child> Child::spawn(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, const std::string& log) {
  // An inherited entry is dropped when an entry in `env` has the same name up to and including
  // '='. So "PYTHONPATH=" makes the variable empty, not unset, and "PATH=/y" replaces an inherited
  // "PATH=/x".
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& add : env) {
      if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    }
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Copied so that data() gives writable strings; argp and envp point into these vectors and must
  // outlive the fork.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Resolved here: the child may only make async-signal-safe calls.
  std::string program = args[0];
  // A bare name is looked up in PATH, or in /usr/bin:/bin when PATH is unset, and the first
  // executable match wins. If nothing matches, the name stays bare, execve fails and the child
  // exits with 127.
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + args[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      start = end + 1;
    }
  }
  const std::string out = log.empty() ? "/dev/null" : log;
  // Taken before fork, so the child can tell whether its parent died before the death signal was
  // armed.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  // A failed fork gives nothing.
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // The service ends with the test program, even when that is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended between fork and prctl has left the child with another parent; the
    // signal would never come, so the child quits.
    if (getppid() != parent) _exit(1);
    // Both stdout and stderr are appended to the log. If it cannot be opened, the child keeps the
    // test's own streams.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execve(program.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  return Child(pid);
}

// The process already held is stopped first. The source is left with -1, so stopping it later does
// nothing.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool Child::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG gives 0 only while the child is still alive. A child that has ended is reaped by this
  // call, and later calls get -1, so it still counts as not running.
  return waitpid(pid_, &status, WNOHANG) == 0;
}

void Child::stop() {
  if (pid_ <= 0) return;
  // The child is asked to end and reaped within 3 s times kSlow; if it has not ended, it is killed
  // and then waited for without a limit.
  kill(pid_, SIGTERM);
  int status = 0;
  const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, 3000ms);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Marks the child as gone, so a second stop returns at once.
  pid_ = -1;
}

std::optional<PrivateBus> PrivateBus::start(const std::string& dir) {
  PrivateBus bus;
  const std::string socket = dir + "/bus";
  // The socket lives in the test's directory, so each test gets its own bus.
  bus.address_ = "unix:path=" + socket;
  auto daemon = Child::spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus.address_}, {},
      dir + "/dbus.log");
  if (!daemon) return std::nullopt;
  bus.daemon_ = std::move(*daemon);
  // The bus is taken as up once the daemon answers GetId.
  const bool up = wait_until(
      [&] {
        GVariant* reply = call(bus.address_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
      },
      30s);
  if (!up) return std::nullopt;
  return bus;
}

bool PrivateBus::start_portal(const std::string& parameters_json) {
  // PYTHONPATH is emptied for the mock, and the child gets the private bus address.
  auto portal = Child::spawn({"/usr/bin/python3", "-m", "dbusmock", "--template",
                              portal_template_path(), "-p", parameters_json},
                             {"DBUS_SESSION_BUS_ADDRESS=" + address_, "PYTHONPATH="}, "/dev/null");
  if (!portal) return false;
  // Moving in a new portal stops any portal started before it.
  portal_ = std::move(*portal);
  // The portal counts as up once something owns org.freedesktop.portal.Desktop. A failed
  // NameHasOwner call leaves `owned` false, so polling simply goes on.
  return wait_until(
      [&] {
        GVariant* reply =
            call(address_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", "org.freedesktop.portal.Desktop"));
        gboolean owned = FALSE;
        if (reply) {
          g_variant_get(reply, "(b)", &owned);
          g_variant_unref(reply);
        }
        return owned == TRUE;
      },
      30s);
}

bool PrivateBus::configure_portal(const std::string& parameters_json) {
  GVariant* reply =
      call(address_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
           "org.freedesktop.DBus.Mock", "Configure", g_variant_new("(s)", parameters_json.c_str()));
  if (reply) g_variant_unref(reply);
  // True only when the mock sent a reply, so a missing or stopped portal gives false.
  return reply != nullptr;
}

// Each call the mock recorded, as its method name and its arguments printed with their types and
// joined by ", ". The timestamp is dropped, and any failure gives an empty list.
std::vector<std::pair<std::string, std::string>> PrivateBus::portal_calls() {
  std::vector<std::pair<std::string, std::string>> calls;
  GVariant* reply =
      call(address_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
           "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
  if (!reply) return calls;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(tsav))", &iter);
  guint64 stamp = 0;
  const char* name = nullptr;
  GVariantIter* args = nullptr;
  while (g_variant_iter_next(iter, "(t&sav)", &stamp, &name, &args)) {
    std::string printed;
    GVariant* arg = nullptr;
    while ((arg = g_variant_iter_next_value(args))) {
      GVariant* inner = g_variant_get_variant(arg);
      gchar* text = g_variant_print(inner, TRUE);
      if (!printed.empty()) printed += ", ";
      printed += text;
      g_free(text);
      g_variant_unref(inner);
      g_variant_unref(arg);
    }
    g_variant_iter_free(args);
    // `name` is borrowed from the reply and copied here, before the reply is released.
    calls.emplace_back(name, printed);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return calls;
}

// Only calls with at least two arguments count; the second is the options dictionary, wrapped in a
// variant.
std::vector<std::string> PrivateBus::select_sources_options() {
  std::vector<std::string> options;
  GVariant* reply =
      call(address_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
           "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "SelectSources"));
  if (!reply) return options;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(tav))", &iter);
  guint64 stamp = 0;
  GVariantIter* args = nullptr;
  while (g_variant_iter_next(iter, "(tav)", &stamp, &args)) {
    GVariant* session = g_variant_iter_next_value(args);
    GVariant* dict = g_variant_iter_next_value(args);
    if (session && dict) {
      GVariant* inner = g_variant_get_variant(dict);
      // Sorted by key, so that the printed form does not depend on order.
      std::vector<std::string> keys;
      GVariantIter entries;
      g_variant_iter_init(&entries, inner);
      const char* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&entries, "{&sv}", &key, &value)) {
        gchar* text = g_variant_print(value, TRUE);
        keys.push_back(std::string(key) + "=" + text);
        g_free(text);
        g_variant_unref(value);
      }
      std::sort(keys.begin(), keys.end());
      std::string printed;
      // Entries come out as key=value joined by spaces, e.g. "multiple=false persist_mode=uint32
      // 0".
      for (const auto& k : keys) printed += (printed.empty() ? "" : " ") + k;
      options.push_back(printed);
      g_variant_unref(inner);
    }
    if (session) g_variant_unref(session);
    if (dict) g_variant_unref(dict);
    g_variant_iter_free(args);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return options;
}

std::optional<PrivatePipeWire> PrivatePipeWire::start(const std::string& dir,
                                                      const std::string& bus_address) {
  PrivatePipeWire pw;
  // Empty values override PIPEWIRE_REMOTE, DISPLAY and WAYLAND_DISPLAY from the outer environment,
  // so the children only see the private runtime directory.
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir,
                                        "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
                                        "PIPEWIRE_REMOTE=", "DISPLAY=", "WAYLAND_DISPLAY="};
  auto pipewire = Child::spawn({"pipewire"}, env, dir + "/pipewire.log");
  if (!pipewire) return std::nullopt;
  pw.pipewire_ = std::move(*pipewire);
  // The socket appears once the daemon listens; wireplumber and the screen are started only after
  // that.
  if (!wait_until([&] { return std::filesystem::exists(dir + "/pipewire-0"); }, 30s)) {
    return std::nullopt;
  }
  auto wireplumber = Child::spawn({"wireplumber"}, env, dir + "/wireplumber.log");
  if (!wireplumber) return std::nullopt;
  pw.wireplumber_ = std::move(*wireplumber);
  // A live 320x240 RGBA test picture at 30 frames per second, offered by pipewiresink as a
  // Video/Source node named fakescreen.
  auto screen = Child::spawn(
      {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
       "video/x-raw,format=RGBA,width=320,height=240,framerate=30/1", "!", "pipewiresink",
       "mode=provide", "stream-properties=props,media.class=Video/Source,node.name=fakescreen"},
      env, dir + "/screen.log");
  if (!screen) return std::nullopt;
  pw.screen_ = std::move(*screen);
  const std::string list =
      "XDG_RUNTIME_DIR=" + shell_quote(dir) + " PIPEWIRE_REMOTE= pw-cli ls Node 2>/dev/null";
  const bool found = wait_until(
      [&] {
        std::string out = capture(list);
        std::optional<std::uint32_t> id;
        std::size_t pos = 0;
        // A line holding both "id " and "type " starts an object and gives its id, and a later
        // fakescreen node.name claims the last id seen. For example, "id 36, type
        // PipeWire:Interface:Node" followed by node.name = "fakescreen" gives node 36, since
        // strtoul stops at the comma.
        while (pos < out.size()) {
          std::size_t end = out.find('\n', pos);
          if (end == std::string::npos) end = out.size();
          const std::string line = out.substr(pos, end - pos);
          pos = end + 1;
          if (auto at = line.find("id ");
              at != std::string::npos && line.find("type ") != std::string::npos) {
            id = static_cast<std::uint32_t>(std::strtoul(line.c_str() + at + 3, nullptr, 10));
          } else if (line.find("node.name = \"fakescreen\"") != std::string::npos && id) {
            pw.node_ = *id;
            return true;
          }
        }
        return false;
      },
      45s);
  if (!found) return std::nullopt;
  // The session manager links a capture to the screen; until it is up (its
  // "default" metadata is published) a capture started now may never be
  // linked.
  const std::string metadata =
      "XDG_RUNTIME_DIR=" + shell_quote(dir) + " PIPEWIRE_REMOTE= pw-cli ls Metadata 2>/dev/null";
  const bool managed = wait_until(
      [&] {
        // The metadata is looked for only while wireplumber is alive; a manager that has died is
        // waited out to the limit.
        return pw.wireplumber_.running() &&
               capture(metadata).find("metadata.name = \"default\"") != std::string::npos;
      },
      30s);
  if (!managed) return std::nullopt;
  return pw;
}

// The path is fixed when the program is built, by the ZARN_PORTAL_TEMPLATE macro.
std::string portal_template_path() {
  return ZARN_PORTAL_TEMPLATE;
}

}  // namespace chat::testing
