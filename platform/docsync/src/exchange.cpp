#include "docsync/exchange.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "blob_transfers.hpp"
#include "docsync/blob_wire.hpp"
#include "docsync/wire.hpp"
#include "runtime/channel.hpp"
#include "safewrite/safewrite.hpp"
#include "stable_ports.hpp"

namespace zarn::docsync {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Frames handed to a connection's writer and not yet written, shared with it.
struct Outbox {
  std::atomic<std::size_t> bytes{0};
  // Set while the caller holds back frames for want of room; the writer
  // then says when there is room again.
  std::atomic<bool> starved{false};
};

// How long an ending exchange waits for its last frames to be acknowledged;
// one that ends while another copy's history still comes in waits less (the
// program is leaving mid catch-up, and what is left goes on the next
// connection).
constexpr auto kFlushLimit = 1500ms;
constexpr auto kCatchingUpFlushLimit = 200ms;
// A frame of many changes (part of a history) that came this recently counts
// as a history still coming in: its next frame may not have been read yet.
constexpr auto kReceivingFor = 1000ms;

// One connection as the caller's thread sees it.
struct Session {
  std::uint64_t id = 0;
  p2p::Connection conn;
  std::string peer;
  runtime::Sender<Bytes> out;  // used by the caller's thread only
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::string user;  // what the peer told

  // The caller's thread only.
  bool active = false;     // this copy's heads were sent: it takes part
  bool answered = false;   // the peer's heads were answered; it gets every change from `next` on
  std::size_t next = 0;    // the next change of the document to consider sending
  std::vector<bool> has;   // by change index: what the peer's heads said it holds
  std::deque<Bytes> held;  // frames made that did not fit the writer's queue yet
};

struct Inbound {
  enum class Kind : std::uint8_t {
    opened,
    heads,
    changes,
    room,
    closed,
    user,
    blob_named
  } kind = Kind::opened;
  std::shared_ptr<Session> session;
  std::vector<crdt::ChangeHash> heads;
  // Read on the connection's thread, so that the caller's only merges them.
  std::vector<crdt::ReadChange> changes;
  std::string text;  // the user told, or the blob to look up
};

// The exchange's blob transfers as the process-wide blob source; it outlives
// the exchange harmlessly.
class Source final : public zdoc::blobstore::BlobSource {
 public:
  explicit Source(std::weak_ptr<BlobTransfers> t) : t_(std::move(t)) {}
  zdoc::blobstore::BlobState want(std::string_view id) override {
    auto t = t_.lock();
    return t ? t->want(id) : zdoc::blobstore::unavailable;
  }
  std::uint64_t arrivals() const override {
    auto t = t_.lock();
    return t ? t->arrivals() : 0;
  }

 private:
  std::weak_ptr<BlobTransfers> t_;
};

std::unexpected<Error> endpoint_failure(std::string message) {
  return fail(Errc::endpoint, std::move(message));
}

// Frames queued for one connection beyond this wait in the document until
// the peer reads: a copy that never reads costs no more than this.
constexpr std::size_t kSendBound = 8u << 20;
// A frame's bytes are taken as they arrive, this many at a time.
constexpr std::size_t kReadChunk = 64u << 10;
// Changes one peer may leave waiting for dependencies it has not sent.
constexpr std::size_t kMaxWaiting = 10'000;
constexpr std::size_t kMaxWaitingBytes = 64u << 20;
// How long one poll takes arrivals, and then makes frames to send, before it
// lets the caller's frame go on; what is left is done on the next poll.
constexpr auto kPollBudget = std::chrono::milliseconds(8);
// A frame's changes are merged a slice at a time, so that one frame of a
// long history does not hold the caller past the budget: the slice grows
// while slices merge well within it and shrinks when one takes longer, never
// below kMinSlice (a frame of that many changes is merged whole).
constexpr std::size_t kMinSlice = 16;
constexpr std::size_t kMaxSlice = 4096;
constexpr auto kSendBudget = std::chrono::milliseconds(8);
// Frames made for sending hold about this much (or one larger change), so
// that making one fits the budget.
constexpr std::size_t kSendFrameBytes = 1u << 20;

}  // namespace

struct Exchange::Impl {
  Settings settings;
  std::optional<p2p::Endpoint> endpoint;
  std::optional<p2p::Router> router;
  std::string ticket;
  std::set<std::string> allowed;

  runtime::Sender<Inbound> inbound_tx;
  runtime::Receiver<Inbound> inbound_rx;
  std::shared_ptr<BlobTransfers> blobs;

  std::atomic<bool> stopping{false};
  std::mutex stop_m;
  std::condition_variable stop_cv;
  std::atomic<std::uint64_t> next_id{1};
  std::size_t flushed = 0;  // writers done on the way out (guarded by stop_m)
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
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::uint64_t doc_serial = 0;
  // Whether the document's history decodes (known once asked): a copy whose
  // history does not decode gives nothing out, rather than part of it.
  std::optional<bool> serving;
  // Where waiting changes came from, per peer (the document counts them).
  std::map<std::string, std::uint64_t> origins;
  // A frame of changes being merged a slice per poll: the changes before
  // `merged_to` are in the document.
  std::optional<Inbound> merging;
  std::size_t merged_to = 0;
  // When a frame of more than kMinSlice changes last came.
  std::chrono::steady_clock::time_point last_history;
  std::size_t slice = kMinSlice;
  std::function<void()> wake;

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
    if (!settings.user.empty()) {
      Bytes user = encode_user(settings.user);
      (void)send_to(*s, user);
    }

    auto send = conn.open_uni();
    if (!send) return;
    std::jthread writer([this, s, stream = std::move(*send), rx = std::move(rx),
                         c = conn](std::stop_token st) mutable {
      if (!stream.write_all(kHello)) return;
      while (!st.stop_requested()) {
        // Woken by a frame, by the queue's closing or by the stop request
        // of the connection's end.
        auto item = rx.recv(st);
        if (!item) {
          if (item.error() == runtime::RecvError::closed) {
            // The exchange is ending: what was queued is out, and the
            // peer's acknowledgement is awaited (see ~Exchange).
            if (stream.finish()) (void)stream.wait_acknowledged();
            std::lock_guard lock(stop_m);
            ++flushed;
            stop_cv.notify_all();
            break;
          }
          continue;
        }
        if (!stream.write_all(*item)) {
          c.close(2);
          break;
        }
        s->outbox->bytes -= item->size();
        if (s->outbox->starved.exchange(false)) {
          (void)inbound_tx.try_send(Inbound{Inbound::Kind::room, s, {}, {}, {}});
        }
      }
    });
    // Blob frames share the connection's queue and count against its bound
    // like the document's, so the writer's tally stays true. The blob side
    // knows the copy before the exchange counts it as connected, so a blob
    // asked for from then on is asked of it.
    blobs->opened(
        id, s->peer,
        [out = s->out, outbox = s->outbox](Bytes frame) mutable {
          // Only a full queue is a copy not keeping up; one that
          // is ending takes nothing more and that is no fault.
          return queue_frame(out, *outbox, frame) != runtime::SendStatus::full;
        },
        conn);
    if (!deliver(Inbound{Inbound::Kind::opened, s, {}, {}, {}})) {
      blobs->closed(id);
      return;
    }
    read_loop(conn, s);
    blobs->closed(id);
    deliver(Inbound{Inbound::Kind::closed, s, {}, {}, {}});
    writer.request_stop();
  }

  void read_loop(p2p::Connection& conn, const std::shared_ptr<Session>& s) {
    auto in = conn.accept_uni();
    if (!in) return;
    const auto drop = [&](const std::string& why) {
      log::warn("document exchange with " + short_peer_id(s->peer) + " dropped: " + why);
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
      // Memory is taken as the bytes come, not on the header's word.
      Bytes body;
      while (body.size() < h->second) {
        const std::size_t at = body.size();
        body.resize(at + std::min(kReadChunk, h->second - at));
        if (auto r = in->read_exact(std::span(body).subspan(at)); !r) {
          if (r.error().code == p2p::Errc::end_of_stream) drop("truncated frame");
          return;
        }
      }
      if (is_side_frame(h->first)) {
        if (!side_frame(s, h->first, body, drop)) return;
        continue;
      }
      auto m = decode_body(h->first, body);
      if (!m) return drop(m.error().text());
      Inbound item{Inbound::Kind::changes, s, {}, {}, {}};
      if (auto* hm = std::get_if<HeadsMsg>(&*m)) {
        item.kind = Inbound::Kind::heads;
        item.heads = std::move(hm->heads);
      } else {
        auto& encoded = std::get<ChangesMsg>(*m).changes;
        item.changes.reserve(encoded.size());
        for (auto& c : encoded) {
          auto read = crdt::ReadChange::read(std::move(c.bytes));
          if (!read) return drop("a change does not read: " + read.error().text());
          item.changes.push_back(std::move(*read));
        }
      }
      if (!deliver(std::move(item))) return;
    }
  }

  // A blob or user frame; false when the connection ends.
  template <class Drop>
  bool side_frame(const std::shared_ptr<Session>& s, FrameKind kind, const Bytes& body,
                  const Drop& drop) {
    auto m = decode_side(kind, body);
    if (!m) {
      drop(m.error().text());
      return false;
    }
    if (auto* u = std::get_if<UserMsg>(&*m)) {
      return deliver(Inbound{Inbound::Kind::user, s, {}, {}, std::move(u->user)});
    }
    auto r = blobs->on_frame(s->id, *m);
    if (!r) {
      drop(r.error().text());
      return false;
    }
    if (r->ask_named) {
      return deliver(Inbound{Inbound::Kind::blob_named, s, {}, {}, std::move(*r->ask_named)});
    }
    return true;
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

  // Hands a frame to a connection's writer, counting it in its outbox until
  // it is written. On failure the frame is left in place and the status says
  // whether the queue was full or the connection is ending.
  static std::optional<runtime::SendStatus> queue_frame(runtime::Sender<Bytes>& out, Outbox& outbox,
                                                        Bytes& frame) {
    const std::size_t size = frame.size();
    outbox.bytes += size;
    auto r = out.try_send(std::move(frame));
    if (r) return std::nullopt;
    outbox.bytes -= size;
    frame = std::move(r.error().item);
    return r.error().status;
  }
  // False when the connection's queue is full or it is ending.
  static bool send_to(Session& s, Bytes& frame) { return !queue_frame(s.out, *s.outbox, frame); }

  // Sends the peer what it lacks, from `next` on, while the connection has
  // room (the writer wakes the caller when it has again) and the poll has
  // time; false when there is more to send than time to make it.
  static bool pump(Session& s, const crdt::Document& doc,
                   std::chrono::steady_clock::time_point until) {
    if (!s.answered) return true;
    const std::size_t count = doc.change_count();
    for (;;) {
      if (std::chrono::steady_clock::now() >= until) return s.held.empty() && s.next >= count;
      if (s.outbox->bytes.load() >= kSendBound) {
        s.outbox->starved = true;
        // The writer may have emptied the queue just before the flag was set.
        if (s.outbox->bytes.load() >= kSendBound) return true;
        s.outbox->starved = false;
      }
      if (s.held.empty()) {
        std::vector<crdt::EncodedChange> batch;
        std::size_t bytes = 0;
        for (; s.next < count && bytes < kSendFrameBytes; ++s.next) {
          if (s.next < s.has.size() && s.has[s.next]) continue;
          batch.push_back(doc.change_at(s.next));
          bytes += batch.back().bytes.size() + 36;
        }
        if (batch.empty()) {
          s.has.clear();
          return true;
        }
        for (auto& f : encode_changes(batch)) s.held.push_back(std::move(f));
      }
      if (!send_to(s, s.held.front())) {
        s.outbox->starved = true;
        return true;
      }
      s.held.pop_front();
    }
  }

  void drop_session(const std::shared_ptr<Session>& s, const std::string& why) {
    log::warn("document exchange with " + short_peer_id(s->peer) + " dropped: " + why);
    s->conn.close(1);
    sessions.erase(s->id);
  }

  // Whether this copy may give changes out: its whole history must decode.
  bool may_serve(const crdt::Document& doc) {
    if (!serving) {
      auto ok = doc.check_history();
      serving = ok.has_value();
      if (!ok) {
        log::error(
            "the document exchange gives nothing to other copies: the document's saved "
            "history does not read (" +
            ok.error().text() + ")");
      }
    }
    return *serving;
  }

  // Takes up `doc` when it is not the one last seen, and commits its
  // pending operations.
  void follow(crdt::Document& doc);

  std::uint64_t origin_of(const std::string& peer) {
    auto [it, fresh] = origins.try_emplace(peer, origins.size() + 1);
    return it->second;
  }

  // Takes one arrival; true when the document took changes.
  bool take(Inbound& item, crdt::Document& doc) {
    auto& s = item.session;
    switch (item.kind) {
      case Inbound::Kind::opened:
        sessions[s->id] = s;
        if (may_serve(doc)) {
          auto heads = encode_heads(doc.committed_heads());
          s->active = send_to(*s, heads);
        }
        return false;
      case Inbound::Kind::closed:
        sessions.erase(s->id);
        return false;
      case Inbound::Kind::room:
        return false;
      case Inbound::Kind::heads:
        // Answered once per connection: afterwards the peer gets every new
        // change anyway, so another heads frame asks for nothing new.
        if (!sessions.contains(s->id) || !s->active || s->answered) return false;
        s->has = doc.ancestry(item.heads);
        s->next = 0;
        s->answered = true;
        return false;
      case Inbound::Kind::changes:
        // Merged from the next poll's slices on (see merge_slice).
        if (item.changes.size() > kMinSlice) last_history = std::chrono::steady_clock::now();
        merging = std::move(item);
        merged_to = 0;
        return false;
      case Inbound::Kind::user:
        s->user = std::move(item.text);
        return false;
      case Inbound::Kind::blob_named: {
        const bool named = settings.blob_named && settings.blob_named(doc, item.text);
        blobs->answer(s->id, item.text, named);
        return false;
      }
    }
    return false;
  }

  // Merges the next slice of the frame being merged; true when the document
  // took changes. A slice is merged whole or not at all: a change that the
  // document refuses drops the connection and the rest of its frame, and
  // the slices merged before it stay (each of their changes is whole and
  // checked on its own).
  bool merge_slice(crdt::Document& doc) {
    const auto started = std::chrono::steady_clock::now();
    auto& all = merging->changes;
    const std::size_t n = std::min(slice, all.size() - merged_to);
    const std::span<crdt::ReadChange> part(all.data() + merged_to, n);
    merged_to += n;
    const bool took = take_changes(merging->session, part, doc);
    if (merged_to >= all.size() || !sessions.contains(merging->session->id)) merging.reset();
    const auto took_time = std::chrono::steady_clock::now() - started;
    if (took_time < kPollBudget / 8 && n == slice) {
      slice = std::min(slice * 2, kMaxSlice);
    } else if (took_time > kPollBudget / 2) {
      slice = std::max(slice / 2, kMinSlice);
    }
    return took;
  }

  bool take_changes(const std::shared_ptr<Session>& s, std::span<crdt::ReadChange> changes,
                    crdt::Document& doc) {
    if (!sessions.contains(s->id)) return false;  // dropped already
    const std::size_t before = doc.change_count();
    const std::size_t waiting = doc.waiting_changes();
    const std::uint64_t origin = origin_of(s->peer);
    if (auto r = doc.apply_read(changes, origin); !r) {
      drop_session(s, "a change was refused: " + r.error().text());
      return false;
    }
    const std::size_t after = doc.change_count();
    // What came from the peer is not sent back to it: when all that was new
    // is its own (nothing that waited came loose) and it was up to date.
    if (s->next == before && doc.waiting_changes() >= waiting) s->next = after;
    const auto load = doc.waiting_from(origin);
    if (load.changes > kMaxWaiting || load.bytes > kMaxWaitingBytes) {
      drop_session(s, "it sent " + std::to_string(load.changes) + " changes (" +
                          std::to_string(load.bytes) + " bytes) whose dependencies it never sent");
      doc.forget_waiting(origin);
    }
    return after > before;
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
  // Idle connections are kept up by probes, and a copy that vanished (killed,
  // its machine gone) is let go within seconds: who is reachable shows as
  // presence.
  if (!s.endpoint.keep_alive) s.endpoint.keep_alive = kKeepAlive;
  s.endpoint.idle_timeout = std::min(s.endpoint.idle_timeout, kIdleTimeout);
  // The ports of the last start are taken again where they are free, so
  // that the ticket written then stays good.
  auto ep =
      bind_keeping_ports(s.endpoint, s.data_dir.empty() ? s.data_dir : s.data_dir / kTicketFile);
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
  impl->blobs = std::make_shared<BlobTransfers>(s.blobs, s.max_blob_bytes);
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
                  short_peer_id(conn.remote_id()));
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
  // The last changes (a call left on the way out) reach the connected copies
  // first: each writer sends what is queued once its queue closes, and the
  // peers' acknowledgements are awaited a bounded while.
  const auto flush_limit = receiving() ? kCatchingUpFlushLimit : kFlushLimit;
  impl_->blobs->stop();
  std::size_t writers = 0;
  for (auto& [id, s] : impl_->sessions) {
    s->out = {};
    ++writers;
  }
  {
    std::unique_lock lock(impl_->stop_m);
    impl_->stop_cv.wait_for(lock, flush_limit, [&] { return impl_->flushed >= writers; });
  }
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
  impl_->wake = wake;
  impl_->inbound_rx.set_wake_hook(std::move(wake));
}

std::size_t Exchange::connected() const {
  std::size_t n = 0;
  for (const auto& [id, s] : impl_->sessions) n += s->active;
  return n;
}

std::vector<std::string> Exchange::reachable_users() const {
  std::set<std::string> users;
  for (const auto& [id, s] : impl_->sessions) {
    if (!s->user.empty()) users.insert(s->user);
  }
  return {users.begin(), users.end()};
}

std::shared_ptr<zdoc::blobstore::BlobSource> Exchange::blob_source() const {
  return std::make_shared<Source>(impl_->blobs);
}

void Exchange::Impl::follow(crdt::Document& doc) {
  if (doc.serial() != doc_serial) {
    // Another document: everything it holds is new to the connections.
    doc_serial = doc.serial();
    serving.reset();
    for (auto& [id, s] : sessions) {
      s->next = 0;
      s->has.clear();
    }
  }
  if (doc.pending_ops() != 0) doc.commit();
}

void Exchange::send(crdt::Document& doc) {
  Impl& m = *impl_;
  m.follow(doc);
  const auto until = std::chrono::steady_clock::now() + kSendBudget;
  bool more = false;
  for (auto& [id, s] : m.sessions) {
    if (!m.pump(*s, doc, until)) more = true;
  }
  // What is left goes out on the next poll; the caller is woken for it.
  if (more && m.wake) m.wake();
}

bool Exchange::catching_up() const {
  return impl_->merging || impl_->inbound_rx.size() > 0;
}

bool Exchange::receiving() const {
  return catching_up() || std::chrono::steady_clock::now() - impl_->last_history < kReceivingFor;
}

bool Exchange::poll(crdt::Document& doc) {
  Impl& m = *impl_;
  m.follow(doc);
  bool changed = false;
  const auto until = std::chrono::steady_clock::now() + kPollBudget;
  while (std::chrono::steady_clock::now() < until) {
    if (m.merging) {
      if (m.merge_slice(doc)) changed = true;
      continue;
    }
    auto item = m.inbound_rx.try_recv();
    if (!item) break;
    if (m.take(*item, doc)) changed = true;
  }
  bool more = m.merging || m.inbound_rx.size() > 0;
  const auto send_until = std::chrono::steady_clock::now() + kSendBudget;
  for (auto& [id, s] : m.sessions) {
    if (!m.pump(*s, doc, send_until)) more = true;
  }
  // What is left is done on the next poll; the caller is woken for it.
  if (more && m.wake) m.wake();
  return changed;
}

}  // namespace zarn::docsync
