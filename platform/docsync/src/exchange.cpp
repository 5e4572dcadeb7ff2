#include "docsync/exchange.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "docsync/wire.hpp"
#include "runtime/channel.hpp"
#include "safewrite/safewrite.hpp"

namespace zarn::docsync {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One connection as the caller's thread sees it.
struct Session {
  std::uint64_t id = 0;
  p2p::Connection conn;
  std::string peer;
  runtime::Sender<Bytes> out;  // used by the caller's thread only
};

struct Inbound {
  enum class Kind : std::uint8_t { opened, heads, changes, closed } kind = Kind::opened;
  std::shared_ptr<Session> session;
  std::vector<crdt::ChangeHash> heads;
  std::vector<crdt::EncodedChange> changes;
};

// The port named by the ticket file of an earlier start, if any.
// Read without blocking: anything but a regular file there is refused (and
// replaced by the new ticket).
std::optional<std::uint16_t> previous_port(const std::filesystem::path& dir) {
  if (dir.empty()) return std::nullopt;
  auto bytes = zarn::read_regular_file(dir / kTicketFile, 64 * 1024);
  if (!bytes) {
    if (bytes.error().code == zarn::FileErrc::not_regular) {
      log::error("the exchange ticket " + bytes.error().text() + "; a new ticket replaces it");
    }
    return std::nullopt;
  }
  std::string text(bytes->begin(), bytes->end());
  text = text.substr(0, text.find('\n'));
  auto t = p2p::parse_ticket(text);
  if (!t) return std::nullopt;
  for (const auto& a : t->addrs) {
    if (const auto* ip = std::get_if<p2p::IpAddr>(&a)) {
      const auto colon = ip->addr.rfind(':');
      if (colon == std::string::npos) continue;
      const int port = std::atoi(ip->addr.c_str() + colon + 1);
      if (port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
    }
  }
  return std::nullopt;
}

std::string short_id(std::string_view id) {
  return std::string(id.substr(0, 12));
}

std::unexpected<Error> endpoint_failure(std::string message) {
  return std::unexpected(Error{Errc::endpoint, std::move(message)});
}

}  // namespace

struct Exchange::Impl {
  Settings settings;
  std::optional<p2p::Endpoint> endpoint;
  std::optional<p2p::Router> router;
  std::string ticket;
  std::set<std::string> allowed;

  runtime::Sender<Inbound> inbound_tx;
  runtime::Receiver<Inbound> inbound_rx;

  std::atomic<bool> stopping{false};
  std::mutex stop_m;
  std::condition_variable stop_cv;
  std::atomic<std::uint64_t> next_id{1};
  // One thread dials every listed copy (see dial_all); a connection that
  // ends wakes it (guarded by stop_m).
  std::jthread dial_thread;
  bool dial_wake = false;

  // The connections running, by peer (guarded by stop_m). Two copies that
  // list each other keep one connection between them.
  struct Link {
    std::uint64_t id = 0;
    p2p::Connection conn;
    bool dialled = false;  // by this copy
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::string, std::vector<Link>> links;
  // Keys of refused copies already said in the log (guarded by stop_m);
  // forgotten past a bound.
  std::set<std::string> refused;

  bool first_refusal(const std::string& id) {
    std::lock_guard lock(stop_m);
    if (refused.size() >= 1024) refused.clear();
    return refused.insert(id).second;
  }

  // The caller's thread only.
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;  // heads sent
  std::size_t sent = 0;  // changes of the document already sent
  std::uint64_t doc_serial = 0;

  bool deliver(Inbound item) {
    while (!stopping.load()) {
      auto r = inbound_tx.send_for(std::move(item), 100ms);
      if (r) return true;
      if (r.error().is_closed()) return false;
      item = std::move(r.error().item);
    }
    return false;
  }

  // Takes a new connection into `links`; false when it is the one to let go.
  // A copy dials a peer only while no connection to it runs, but two copies
  // may dial each other at once: then both keep the connection that the
  // smaller id dialled. A connection from a peer that already has one older
  // than any dial could race with is the peer come back (restarted, its old
  // connection not yet timed out here): the new one replaces it.
  bool admit(const p2p::Connection& conn, std::uint64_t id, bool dialled) {
    constexpr auto kRaceWindow = std::chrono::seconds(10);
    const auto now = std::chrono::steady_clock::now();
    const std::string peer = conn.remote_id();
    const std::string me = endpoint->id();
    std::lock_guard lock(stop_m);
    if (stopping.load()) return false;
    auto& running = links[peer];
    const std::string dialler = dialled ? me : peer;
    for (auto it = running.begin(); it != running.end();) {
      const std::string old_dialler = it->dialled ? me : peer;
      const bool racing = old_dialler != dialler && now - it->since < kRaceWindow;
      if (racing && old_dialler < dialler) return false;
      it->conn.close(5);
      it = running.erase(it);
    }
    running.push_back({id, conn, dialled, now});
    return true;
  }

  void release(const std::string& peer, std::uint64_t id) {
    std::lock_guard lock(stop_m);
    auto it = links.find(peer);
    if (it == links.end()) return;
    std::erase_if(it->second, [&](const Link& l) { return l.id == id; });
    if (it->second.empty()) links.erase(it);
    dial_wake = true;
    stop_cv.notify_all();
  }

  // Runs one connection until it ends; on the thread that made or accepted it.
  void run(p2p::Connection conn, bool dialled) {
    const std::uint64_t id = next_id++;
    if (!admit(conn, id, dialled)) {
      conn.close(5);
      return;
    }
    run_admitted(conn, id);
    release(conn.remote_id(), id);
  }

  void run_admitted(p2p::Connection conn, std::uint64_t id) {
    auto [tx, rx] = runtime::channel<Bytes>(256);
    auto s = std::make_shared<Session>();
    s->id = id;
    s->conn = conn;
    s->peer = conn.remote_id();
    s->out = std::move(tx);

    auto send = conn.open_uni();
    if (!send) return;
    std::jthread writer(
        [stream = std::move(*send), rx = std::move(rx), c = conn](std::stop_token st) mutable {
          if (!stream.write_all(kHello)) return;
          while (!st.stop_requested()) {
            auto item = rx.recv_for(50ms);
            if (!item) {
              if (item.error() == runtime::RecvError::closed) break;
              continue;
            }
            if (!stream.write_all(*item)) {
              c.close(2);
              break;
            }
          }
        });
    if (!deliver(Inbound{Inbound::Kind::opened, s, {}, {}})) return;
    read_loop(conn, s);
    deliver(Inbound{Inbound::Kind::closed, s, {}, {}});
    writer.request_stop();
  }

  void read_loop(p2p::Connection& conn, const std::shared_ptr<Session>& s) {
    auto in = conn.accept_uni();
    if (!in) return;
    const auto drop = [&](const std::string& why) {
      log::warn("document exchange with " + short_id(s->peer) + " dropped: " + why);
      conn.close(1);
    };
    std::array<std::uint8_t, 4> hello{};
    if (auto r = in->read_exact(hello); !r) return;
    if (hello[0] != kHello[0] || hello[1] != kHello[1] || hello[2] != kHello[2]) {
      return drop("not the document exchange");
    }
    if (hello[3] != kProtocolVersion) {
      return drop("protocol version " + std::to_string(hello[3]) + " is not known here");
    }
    while (!stopping.load()) {
      std::array<std::uint8_t, kFrameHeader> header{};
      std::size_t got = 0;
      if (auto r = in->read_exact(header, &got); !r) {
        if (r.error().code == p2p::Errc::end_of_stream && got != 0) drop("truncated frame");
        return;
      }
      auto h = read_header(header);
      if (!h) return drop(h.error().text());
      Bytes body(h->second);
      if (auto r = in->read_exact(body); !r) {
        if (r.error().code == p2p::Errc::end_of_stream) drop("truncated frame");
        return;
      }
      auto m = decode_body(h->first, body);
      if (!m) return drop(m.error().text());
      Inbound item{Inbound::Kind::changes, s, {}, {}};
      if (auto* hm = std::get_if<HeadsMsg>(&*m)) {
        item.kind = Inbound::Kind::heads;
        item.heads = std::move(hm->heads);
      } else {
        item.changes = std::move(std::get<ChangesMsg>(*m).changes);
      }
      if (!deliver(std::move(item))) return;
    }
  }

  // One listed copy as the dialler sees it.
  struct Target {
    p2p::EndpointAddr addr;
    std::chrono::milliseconds wait{};
    std::chrono::steady_clock::time_point due{};
    std::optional<p2p::Connecting> pending;  // a dial waiting for its handshake
    std::optional<std::jthread> running;     // the connection this copy dialled, running
    std::shared_ptr<std::atomic<bool>> ended;
  };

  // Dials every listed copy from one thread, each with its own back-off:
  // a copy is dialled while no connection to it runs (also not while its own
  // dial to this copy runs), every copy's dial waiting for its handshake at
  // once, as a copy away must not hold up one that is there. A connection
  // made runs on a thread of its own for as long as it lasts; once it ends,
  // the copy is dialled again after the first back-off step.
  void dial_all(std::vector<p2p::EndpointAddr> addrs, std::stop_token st) {
    using Clock = std::chrono::steady_clock;
    std::vector<Target> targets;
    const auto start = Clock::now();
    for (auto& a : addrs) {
      targets.push_back(Target{std::move(a), settings.first_retry, start, {}, {}, {}});
    }
    const auto stopped = [&] { return st.stop_requested() || stopping.load(); };
    while (!stopped()) {
      const auto now = Clock::now();
      auto next = now + 1s;
      for (auto& t : targets) {
        if (t.running) {
          if (!t.ended->load()) continue;
          t.running.reset();  // joins the thread, which has returned
          t.wait = settings.first_retry;
          t.due = now + t.wait;
        }
        if (t.pending) {
          if (!t.pending->ready()) {
            next = std::min(next, now + 20ms);
            continue;
          }
          auto r = t.pending->wait();
          t.pending.reset();
          if (r) {
            t.ended = std::make_shared<std::atomic<bool>>(false);
            t.running.emplace([this, conn = std::move(*r), ended = t.ended]() mutable {
              run(conn, true);
              conn.close();
              ended->store(true);
              std::lock_guard lock(stop_m);
              dial_wake = true;
              stop_cv.notify_all();
            });
            continue;
          }
          t.due = now + t.wait;
          t.wait = std::min(t.wait * 2, settings.max_retry);
        }
        if (now < t.due) {
          next = std::min(next, std::max(t.due, now + 20ms));
          continue;
        }
        {
          std::lock_guard lock(stop_m);
          if (links.contains(t.addr.id)) {
            next = std::min(next, now + 200ms);
            continue;
          }
        }
        t.pending = endpoint->connect(t.addr, kAlpn);
        next = std::min(next, now + 20ms);
      }
      std::unique_lock lock(stop_m);
      stop_cv.wait_until(lock, next, [&] { return stopping.load() || dial_wake; });
      dial_wake = false;
    }
    // The connections still running end with the endpoint's: their threads
    // are joined as `targets` goes.
  }

  void send_to(Session& s, Bytes frame) {
    auto r = s.out.try_send(std::move(frame));
    if (!r && r.error().is_full()) {
      log::warn("document exchange with " + short_id(s.peer) + " dropped: it is not keeping up");
      s.conn.close(3);
    }
  }

  void send_changes(Session& s, std::span<const crdt::EncodedChange> changes) {
    for (auto& f : encode_changes(changes)) send_to(s, std::move(f));
  }

  void drop_session(const std::shared_ptr<Session>& s, const std::string& why) {
    log::warn("document exchange with " + short_id(s->peer) + " dropped: " + why);
    s->conn.close(1);
    sessions.erase(s->id);
  }
};

Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Exchange>> Exchange::start(Settings settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  auto& s = impl->settings;
  if (!s.data_dir.empty()) {
    auto key = ZARN_TRY(load_or_create_key(s.data_dir));
    s.endpoint.secret_key = key;
  }
  // The port of the last start is taken again where it is free, so that the
  // ticket written then stays good.
  p2p::Result<p2p::Endpoint> ep = std::unexpected(p2p::Error{});
  if (auto port = previous_port(s.data_dir)) {
    p2p::EndpointConfig same = s.endpoint;
    for (auto& a : same.bind_addrs) {
      if (a.ends_with(":0")) a = a.substr(0, a.size() - 1) + std::to_string(*port);
    }
    ep = p2p::Endpoint::bind(same);
  }
  if (!ep) ep = p2p::Endpoint::bind(s.endpoint);
  if (!ep) return endpoint_failure("document exchange: " + ep.error().message);
  impl->endpoint.emplace(std::move(*ep));
  auto t = p2p::write_ticket(impl->endpoint->addr());
  if (!t) return endpoint_failure("document exchange ticket: " + t.error().text());
  impl->ticket = *t;
  if (!s.data_dir.empty()) {
    if (auto w = zarn_safewrite::write_creating_parent(s.data_dir / kTicketFile, *t + "\n"); !w) {
      log::warn("could not write the exchange ticket: " + w.error().message);
    }
  }
  for (const auto& p : s.peers) impl->allowed.insert(p.id);
  auto [tx, rx] = runtime::channel<Inbound>(64);
  impl->inbound_tx = std::move(tx);
  impl->inbound_rx = std::move(rx);

  Impl* self = impl.get();
  impl->router.emplace(*impl->endpoint);
  impl->router->accept(std::string(kAlpn), [self](p2p::Connection conn) {
    // A copy's key is known only once the handshake is done: it is
    // refused then, before any stream, and said once per key.
    if (!self->allowed.contains(conn.remote_id())) {
      conn.close(4);
      if (self->first_refusal(conn.remote_id())) {
        log::warn("document exchange refused a copy not listed in ZARN_CHAT_PEERS: " +
                  short_id(conn.remote_id()));
      }
      return;
    }
    self->run(conn, false);
    conn.close();
  });
  if (auto r = impl->router->spawn(); !r) {
    return endpoint_failure("document exchange: " + r.error().message);
  }
  std::vector<p2p::EndpointAddr> dialled;
  for (const auto& p : s.peers) {
    if (p.id != impl->endpoint->id()) dialled.push_back(p);
  }
  if (!dialled.empty()) {
    impl->dial_thread = std::jthread([self, d = std::move(dialled)](std::stop_token st) mutable {
      self->dial_all(std::move(d), st);
    });
  }
  return std::unique_ptr<Exchange>(new Exchange(std::move(impl)));
}

Exchange::~Exchange() {
  // Every connection is closed (and no new one admitted) so that the threads
  // running them return; the endpoint goes only after the dialers and the
  // router's handlers have been joined, since they call into it.
  {
    std::lock_guard lock(impl_->stop_m);
    impl_->stopping = true;
    for (auto& [peer, running] : impl_->links) {
      for (auto& link : running) link.conn.close();
    }
  }
  impl_->stop_cv.notify_all();
  impl_->inbound_rx.close();
  for (auto& [id, s] : impl_->sessions) s->conn.close();
  impl_->sessions.clear();
  if (impl_->dial_thread.joinable()) {
    impl_->dial_thread.request_stop();
    impl_->dial_thread.join();
  }
  impl_->router.reset();
  impl_->endpoint->close();
}

const std::string& Exchange::ticket() const {
  return impl_->ticket;
}

void Exchange::set_wake(std::function<void()> wake) {
  impl_->inbound_rx.set_wake_hook(std::move(wake));
}

std::size_t Exchange::connected() const {
  return impl_->sessions.size();
}

bool Exchange::poll(crdt::Document& doc) {
  Impl& m = *impl_;
  if (doc.serial() != m.doc_serial) {
    // Another document: everything it holds is new to the connections.
    m.doc_serial = doc.serial();
    m.sent = 0;
  }
  if (doc.pending_ops() != 0) doc.commit();
  if (doc.change_count() > m.sent) {
    auto fresh = doc.changes_from(m.sent);
    m.sent = doc.change_count();
    for (auto& [id, s] : m.sessions) m.send_changes(*s, fresh);
  }
  bool changed = false;
  for (;;) {
    auto item = m.inbound_rx.try_recv();
    if (!item) break;
    auto& s = item->session;
    switch (item->kind) {
      case Inbound::Kind::opened: {
        const auto heads = doc.committed_heads();
        m.send_to(*s, encode_heads(heads));
        m.sessions[s->id] = s;
        break;
      }
      case Inbound::Kind::closed:
        m.sessions.erase(s->id);
        break;
      case Inbound::Kind::heads:
        if (m.sessions.contains(s->id)) m.send_changes(*s, doc.changes_since(item->heads));
        break;
      case Inbound::Kind::changes: {
        if (!m.sessions.contains(s->id)) break;  // dropped already
        const std::size_t before = doc.change_count();
        if (auto r = doc.apply_changes(item->changes); !r) {
          m.drop_session(s, "a change was refused: " + r.error().text());
          break;
        }
        if (doc.change_count() > before) {
          changed = true;
          auto fresh = doc.changes_from(before);
          for (auto& [id, other] : m.sessions) {
            if (id != s->id) m.send_changes(*other, fresh);
          }
        }
        m.sent = doc.change_count();
        break;
      }
    }
  }
  return changed;
}

}  // namespace zarn::docsync
