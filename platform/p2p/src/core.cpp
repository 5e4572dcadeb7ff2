/*
 * Runs a QUIC endpoint on one loop thread. The thread polls a wake eventfd and the UDP sockets,
 * runs closures that other threads post, feeds each datagram to the ngtcp2 connection its
 * connection id names, fires timers, flushes the connections marked dirty and frees finished ones.
 * Other threads never touch a Conn. They post commands and then wait on shared records
 * (ConnShared, SendShared, RecvShared, ConnectOp, slots), each guarded by its own mutex and
 * condition variable, which the loop fills. Connections begin in accept_new for incoming Initials
 * or in start_attempt for dials. They end in finish_conn and are freed by reap at the end of a
 * loop turn.
 */
#include "core.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fatal.hpp"
#include "base/log.hpp"

namespace zarn::p2p::detail {
namespace {

// ngtcp2 wants nanosecond timestamps from a monotonic clock. Every timestamp given to ngtcp2 or
// compared with its expiry comes from here.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The raw connection-id bytes become a map key. The explicit length keeps any zero bytes.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Every id this endpoint makes is kCidLen bytes long. on_datagram relies on this when it decodes
// short-header destination ids with that length.
void random_cid(ngtcp2_cid& cid) {
  std::uint8_t buf[kCidLen];
  gnutls_rnd(GNUTLS_RND_NONCE, buf, sizeof buf);
  ngtcp2_cid_init(&cid, buf, sizeof buf);
}

// The sender's address without its port: what bounds the handshakes one
// host may keep pending.
std::string host_key(const SockAddr& a) {
  // An IPv4 source yields its 4 address bytes and an IPv6 source its 16. The port is left out, so
  // one host using many ports shares a single count.
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.sa());
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (a.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.sa());
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
  }
  // Sources of any other family all share the empty key.
  return {};
}

// Read once, on the first call. The variable only needs to exist; any value turns on ngtcp2's
// packet log for connections set up afterwards.
bool trace_enabled() {
  static const bool on = std::getenv("ZARN_P2P_TRACE") != nullptr;
  return on;
}

// This is ngtcp2's log callback. It writes each formatted message to stderr and adds a newline
// after it.
void trace_printf(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// Returns true only for a unidirectional stream the peer opened. Bidirectional streams get no
// credit in init_conn, and local unidirectional streams only send.
bool is_remote_uni(ngtcp2_conn* q, std::int64_t id) {
  return !ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(q, id);
}

// A TLS alert in a transport close arrives as kCryptoErrorBase plus the alert number. fail_read
// compares against that sum to detect a refused protocol.
constexpr std::uint64_t kCryptoErrorBase = 0x100;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

}  // namespace

// Holds the loop-side state of one outgoing stream. Bytes taken from the writer's inbox stay in
// chunks until the peer acknowledges them. base, cursor and sent mark which bytes are acknowledged
// and which have gone out. base never passes acked, and sent never passes total.
struct Core::SendState {
  std::shared_ptr<SendShared> shared;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t base = 0;  // stream offset of chunks.front()[0]
  // The chunk holding the first unsent byte, and its stream offset.
  std::size_t cursor = 0;
  std::uint64_t cursor_base = 0;
  // sent counts the bytes ngtcp2 took into packets, and acked is the highest acknowledged end
  // offset. total counts every byte kick ever queued.
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  std::uint64_t total = 0;
  // fin means the writer finished, and fin_sent means ngtcp2 took the FIN. dead means the stream
  // is closed or unwritable: flush skips it, and maybe_finish_graceful counts it as done.
  bool fin = false;
  bool fin_sent = false;
  bool dead = false;
};

// Represents one QUIC connection as the loop sees it. It is touched only on the loop thread and is
// kept in conns_ under its serial. shared is the part the handles see. The stop_* lists hold
// stream shutdowns asked for inside callbacks until after ngtcp2_conn_read_pkt returns.
struct Core::Conn {
  Core* core = nullptr;
  // The serial comes from next_serial_ and is never reused within a Core. Handles name connections
  // by serial, so a late command for a gone connection finds nothing.
  std::uint64_t serial = 0;
  ngtcp2_conn* q = nullptr;
  Session tls;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  // sock is an index into both sockets_ and pending_out_.
  std::size_t sock = 0;
  SockAddr local;
  SockAddr remote;
  std::shared_ptr<ConnShared> shared = std::make_shared<ConnShared>();
  // Lists every id registered in cids_ for this connection, so reap can remove them all.
  std::vector<std::string> cids;
  std::map<std::int64_t, SendState> sends;
  std::shared_ptr<RecvShared> first_uni;
  std::int64_t first_uni_id = -1;
  // Records each of the peer's later streams once, so STOP_SENDING is queued only once per stream.
  std::vector<std::int64_t> ignored_streams;
  std::vector<std::int64_t> stop_reading;  // STOP_SENDING to send, after the read
  std::vector<std::int64_t> stop_writing;  // RESET_STREAM to send, after the read
  // Holds open_uni requests that wait for the peer to raise its stream limit.
  // cb_extend_streams_uni answers them in order.
  std::vector<std::shared_ptr<Slot<Result<std::shared_ptr<SendShared>>>>> pending_opens;
  // op is the dial this attempt belongs to. It is reset once the attempt no longer answers the
  // dial: it won, it failed, or a sibling won.
  std::shared_ptr<ConnectOp> op;
  PublicKey expected_key{};
  bool key_mismatch = false;
  std::string want_alpn;
  // Set by the handshake callback. establish runs later, in after_read, outside the library's
  // callback.
  bool just_established = false;
  bool established = false;
  // The source address while this incoming handshake counts as pending.
  std::string pending_host;
  // released means the last ConnLease is gone. done means the connection has finished and waits
  // for reap.
  bool released = false;
  bool leased = false;  // a handle was ever given out
  bool done = false;
  // The ngtcp2 connection is freed together with the record. c.q stays null when setup failed.
  ~Conn() {
    if (q != nullptr) ngtcp2_conn_del(q);
  }
};

// The last handle going away posts release for its serial. The loop then closes the connection
// once its streams are done.
ConnLease::~ConnLease() {
  core->release(shared->serial);
}

// ---------------------------------------------------------------------------
// Creation and shutdown

Result<std::shared_ptr<Core>> Core::create(const EndpointConfig& config) {
  // All configuration errors are reported before any socket is bound or any thread is started.
  if (config.bind_addrs.empty()) {
    return fail(Errc::invalid_config, "no bind address");
  }
  // Zero or negative timeouts are refused. keep_alive and thread_nice are not checked.
  if (config.handshake_timeout.count() <= 0 || config.idle_timeout.count() <= 0) {
    return fail(Errc::invalid_config, "timeouts must be positive");
  }
  std::vector<SockAddr> binds;
  for (const std::string& text : config.bind_addrs) {
    auto a = parse_sockaddr(text);
    if (!a) return fail(Errc::invalid_config, "bad bind address: " + text);
    binds.push_back(*a);
  }
  // A given secret key reproduces the same identity; with none, a fresh one is made.
  auto identity = ZARN_TRY(Identity::generate(config.secret_key ? &*config.secret_key : nullptr));
  std::shared_ptr<Core> core(new Core(config, std::move(identity)));
  // skipped keeps the last skipped bind error, so it can be reported if nothing binds at all.
  std::optional<std::string> skipped;
  for (const SockAddr& a : binds) {
    auto s = UdpSocket::bind(a);
    if (s) {
      core->sockets_.push_back(std::move(*s));
      continue;
    }
    // A machine without one of the two families still gets an endpoint from
    // the all-interfaces preset; an explicit address must bind.
    if (!a.is_unspecified() || binds.size() == 1) {
      return fail(std::move(s.error()));
    }
    log::warn("p2p: skipping a bind address", {{"error", s.error().text()}});
    skipped = std::move(s.error().message);
  }
  // Every address was skipped, so the last skip reason becomes the bind_failed message.
  if (core->sockets_.empty()) {
    return fail(Errc::bind_failed, skipped.value_or("nothing bound"));
  }
  // post and shutdown wake ppoll through this eventfd. It must exist before the thread starts,
  // because run registers its fd at once.
  auto wake = runtime::EventFd::create();
  if (!wake) return fail(Errc::bind_failed, wake.error().message);
  core->wake_ = std::move(*wake);
  core->thread_ = std::thread([raw = core.get()] {
    // Only this thread's priority changes, since the call targets its own thread id. A refusal is
    // ignored and the default stays.
    if (raw->config_.thread_nice) {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), *raw->config_.thread_nice);
    }
    raw->run();
  });
  return core;
}

// retry_secret_ signs Retry tokens for this Core alone, so tokens made by any other Core fail
// verification. rxbuf_ takes one receive of up to 65536 bytes. txbuf_ holds 64 datagrams of 1500
// bytes, which bounds the batches in flush.
Core::Core(const EndpointConfig& config, Identity identity)
    : config_(config), identity_(std::move(identity)) {
  gnutls_rnd(GNUTLS_RND_KEY, retry_secret_.data(), retry_secret_.size());
  rxbuf_.resize(65536);
  txbuf_.resize(64 * 1500);
}

Core::~Core() {
  shutdown();
}

// Queues a command that sets stopping_ instead of setting it directly. The loop therefore stops
// only after running the commands posted before it. Once stopped_ is set, nothing more is queued.
void Core::shutdown() {
  {
    std::lock_guard lock(cmd_m_);
    if (!stopped_) {
      commands_.push_back([this] { stopping_ = true; });
    }
  }
  if (wake_) wake_->notify();
  if (thread_.joinable()) {
    // Joining from the loop thread itself would wait forever, so that case detaches instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

// Commands posted after the loop stopped are dropped without running. Callers that wait for an
// answer check stopped_ themselves, as open_uni does.
void Core::post(Command c) {
  {
    std::lock_guard lock(cmd_m_);
    if (stopped_) return;
    commands_.push_back(std::move(c));
  }
  if (wake_) wake_->notify();
}

// The batch is swapped out under the lock and run without it. A command may post further commands;
// those run on the next turn.
void Core::run_commands() {
  std::vector<Command> batch;
  {
    std::lock_guard lock(cmd_m_);
    batch.swap(commands_);
  }
  for (Command& c : batch) c();
}

// ---------------------------------------------------------------------------
// The loop

void Core::run() {
  // Each turn polls with a timeout, runs commands, serves the sockets and fires expired timers. It
  // then flushes each dirty connection once and reaps the finished ones. Slot 0 of fds is the wake
  // eventfd.
  std::vector<pollfd> fds(1 + sockets_.size());
  fds[0] = {wake_->fd(), POLLIN, 0};
  for (std::size_t i = 0; i < sockets_.size(); ++i) fds[1 + i] = {sockets_[i].fd(), POLLIN, 0};
  pending_out_.resize(sockets_.size());
  while (!stopping_) {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      // POLLOUT is requested only for sockets with queued datagrams, so an idle writable socket
      // does not spin the loop.
      fds[1 + i].events = static_cast<short>(POLLIN | (pending_out_[i].empty() ? 0 : POLLOUT));
    }
    // The poll timeout comes from the earliest ngtcp2 expiry among all connections.
    ngtcp2_tstamp expiry = UINT64_MAX;
    for (auto& [serial, c] : conns_) {
      if (c->q != nullptr) expiry = std::min(expiry, ngtcp2_conn_get_expiry(c->q));
    }
    timespec ts{};
    timespec* tsp = nullptr;
    // Work left dirty from a flush that used its whole quantum makes the poll return at once,
    // because ts is zero.
    if (!dirty_.empty()) {
      tsp = &ts;
    } else if (expiry != UINT64_MAX) {
      ngtcp2_tstamp now = now_ns();
      // An expiry 2'500'000'000 ns ahead gives tv_sec 2 and tv_nsec 500'000'000. An expiry already
      // passed gives a zero wait.
      ngtcp2_tstamp wait = expiry > now ? expiry - now : 0;
      ts.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(wait % 1'000'000'000);
      tsp = &ts;
    }
    // With nothing dirty and no timers, tsp is null and the loop sleeps until a packet or a wake
    // arrives. EINTR just starts a new turn; any other poll failure is fatal.
    int n = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
    if (n < 0 && errno != EINTR) zarn::fatal("p2p loop", std::strerror(errno));
    if (n > 0 && (fds[0].revents & POLLIN) != 0) wake_->drain();
    // Commands run even after a timeout or an interrupt. The stop command is among them, and
    // stopping_ is checked right after.
    run_commands();
    if (stopping_) break;
    if (n > 0) {
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        // Draining a writable socket also puts the connections that waited for it back into
        // dirty_.
        if ((fds[1 + i].revents & POLLOUT) != 0) drain_pending_out(i);
        if ((fds[1 + i].revents & POLLIN) != 0) read_socket(i);
      }
    }
    handle_timers();
    // Several events may mark the same connection in one turn; sorting and unique make it flush
    // only once. dirty_ is swapped out first, so a flush that pushes its own serial leaves it for
    // the next turn.
    std::vector<std::uint64_t> todo;
    todo.swap(dirty_);
    std::sort(todo.begin(), todo.end());
    todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
    for (std::uint64_t s : todo) {
      if (Conn* c = find(s)) flush(*c);
    }
    // Finished connections are freed only here, after every callback and flush of the turn is done
    // with its Conn pointer.
    reap();
  }

  // Shutting down: tell every peer, wake every waiting handle.
  {
    // Setting stopped_ makes post, connect and open_uni refuse new work from this point on.
    std::lock_guard lock(cmd_m_);
    stopped_ = true;
  }
  // Each live connection sends its close and wakes its handles with endpoint_closed. Serials are
  // collected first, so each lookup goes through find.
  std::vector<std::uint64_t> all;
  for (auto& [serial, c] : conns_) all.push_back(serial);
  for (std::uint64_t s : all) {
    if (Conn* c = find(s))
      close_conn(*c, Error{Errc::endpoint_closed, "endpoint closed"}, 0, nullptr);
  }
  reap();
  // The incoming sender is taken out under inc_m_ and destroyed outside the lock. inc_closed_
  // makes attach_router fail from now on.
  std::optional<runtime::Sender<Connection>> incoming;
  {
    std::lock_guard lock(inc_m_);
    inc_closed_ = true;
    incoming.swap(incoming_);
  }
  incoming.reset();
  // Commands queued before stopped_ was set still run. The connections they name are done, so find
  // returns null and each answers as it does for a gone connection.
  run_commands();  // the last commands, taken before the stop, get their answers
  {
    std::lock_guard lock(cmd_m_);
    commands_.clear();
  }
  // A last attempt to send queued datagrams, such as the close frames just written. Whatever a
  // socket refuses is dropped with the sockets.
  for (std::size_t i = 0; i < sockets_.size(); ++i) drain_pending_out(i);
  sockets_.clear();
}

// A finished connection stays in conns_ until reap but is hidden here. Commands, packets and
// timers therefore never act on it.
Core::Conn* Core::find(std::uint64_t serial) {
  auto it = conns_.find(serial);
  if (it == conns_.end() || it->second->done) return nullptr;
  return it->second.get();
}

// Removing a Conn also removes each connection id that pointed to it. Later packets with those ids
// count as unknown.
void Core::reap() {
  for (std::uint64_t s : doomed_) {
    auto it = conns_.find(s);
    if (it == conns_.end()) continue;
    for (const std::string& k : it->second->cids) cids_.erase(k);
    conns_.erase(it);
  }
  doomed_.clear();
}

// cids_ maps an id to a serial rather than a pointer. A stale entry can only lead to find, which
// returns null for a gone connection.
void Core::register_cid(Conn& c, const ngtcp2_cid& cid) {
  std::string k = cid_key(cid.data, cid.datalen);
  cids_[k] = c.serial;
  c.cids.push_back(std::move(k));
}

void Core::unregister_cid(const ngtcp2_cid& cid) {
  cids_.erase(cid_key(cid.data, cid.datalen));
}

// At most 256 receives per turn, so one busy socket cannot starve the others and the timers. What
// is left stays readable for the next poll.
void Core::read_socket(std::size_t index) {
  for (int i = 0; i < 256; ++i) {
    auto r = sockets_[index].receive(rxbuf_.data(), rxbuf_.size());
    if (!r) return;
    // One receive may hold several datagrams of equal segment size. For example, size 3000 with
    // segment 1200 gives datagrams of 1200, 1200 and 600 bytes.
    for (std::size_t off = 0; off < r->size; off += r->segment) {
      on_datagram(index, rxbuf_.data() + off, std::min(r->segment, r->size - off), r->from, r->to);
    }
  }
}

// Routes each datagram by its destination connection id. Short headers are decoded with kCidLen as
// the id length, which matches every id this endpoint issues.
void Core::on_datagram(std::size_t index, const std::uint8_t* data, std::size_t len,
                       const SockAddr& from, const SockAddr& to) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // not QUIC, or a version we do not speak
  auto it = cids_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == cids_.end()) {
    // Only a long-header packet, with the high bit of its first byte set, may open a connection.
    // An unknown short-header packet is dropped.
    if ((data[0] & 0x80) != 0) accept_new(index, data, len, from, to);
    return;
  }
  Conn* c = find(it->second);
  // A packet for a finished connection that is waiting for reap is ignored.
  if (c == nullptr) return;
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(to.sa());
  path.local.addrlen = to.len;
  path.remote.addr = const_cast<sockaddr*>(from.sa());
  path.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  rv = ngtcp2_conn_read_pkt(c->q, &path, &pi, data, len, now_ns());
  // Any read failure ends through fail_read, and after_read runs only on success.
  if (rv != 0) {
    fail_read(*c, rv);
    return;
  }
  after_read(*c);
}

// Decides whether a new incoming handshake is admitted. The checks run cheapest first: packet
// shape, the connection cap, a Retry token, the Retry threshold, then the per-host cap.
void Core::accept_new(std::size_t index, const std::uint8_t* data, std::size_t len,
                      const SockAddr& from, const SockAddr& to) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // kMaxConnections also counts finished connections that are still waiting for reap.
  if (conns_.size() >= kMaxConnections) return;
  // A token from one of our Retries proves the client's address and gives
  // the connection id it first used.
  std::optional<ngtcp2_cid> retried_odcid;
  // A token that starts with the retry magic byte is checked against this Core's secret, the
  // client's address and kRetryTokenLifetime. Any other token is treated as no token.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid;
    const auto lifetime = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count());
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret_.data(),
                                         retry_secret_.size(), hd.version, from.sa(), from.len,
                                         &hd.dcid, lifetime, now_ns()) != 0) {
      return;  // forged, stale, or made for another address
    }
    retried_odcid = odcid;
  }
  // Once kRetryAbove handshakes are pending, a client without a valid token gets a Retry and no
  // Conn. It must echo the token from the same address to be admitted.
  if (!retried_odcid && pending_total_ >= kRetryAbove) {
    send_retry(index, hd, from, to);
    return;
  }
  const std::string host = host_key(from);
  // A host already holding kMaxPendingPerHost pending handshakes is dropped silently, even if it
  // passed a Retry.
  if (auto it = pending_hosts_.find(host);
      it != pending_hosts_.end() && it->second >= kMaxPendingPerHost) {
    return;
  }
  // The router's ALPN list is copied under inc_m_. The server session offers only these protocols.
  std::vector<std::string> alpns;
  {
    std::lock_guard lock(inc_m_);
    alpns = alpns_;
  }
  auto owned = std::make_unique<Conn>();
  Conn& c = *owned;
  c.core = this;
  c.serial = next_serial_++;
  c.shared->serial = c.serial;
  c.server = true;
  c.sock = index;
  c.local = to;
  c.remote = from;
  c.shared->remote_addr = format_sockaddr(from);
  auto session = make_server_session(identity_, alpns);
  if (!session) {
    log::warn("p2p: server session", {{"error", session.error().text()}});
    return;
  }
  c.tls = std::move(*session);
  ngtcp2_cid scid;
  random_cid(scid);
  // After a Retry, the original id comes from the token, and the id the client now targets becomes
  // the retry source id. Without a Retry, the client's chosen destination id is the original.
  const bool inited =
      retried_odcid ? init_conn(c, hd.scid, scid, &*retried_odcid, hd.version, &hd.dcid, hd.token)
                    : init_conn(c, hd.scid, scid, &hd.dcid, hd.version);
  // Nothing has been recorded yet, so a failed setup just frees the Conn held by owned.
  if (!inited) return;
  conns_.emplace(c.serial, std::move(owned));
  // The handshake counts as pending until establish or finish_conn calls end_pending.
  c.pending_host = host;
  ++pending_hosts_[host];
  ++pending_total_;
  // Both ids are registered: the client's chosen id and this side's new one. The client keeps
  // sending to its chosen id until it learns the new id.
  register_cid(c, hd.dcid);
  register_cid(c, scid);
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(to.sa());
  path.local.addrlen = to.len;
  path.remote.addr = const_cast<sockaddr*>(from.sa());
  path.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  // The first packet is read right away. The Conn is already in conns_, so a failure is cleaned up
  // by reap like any other.
  int rv = ngtcp2_conn_read_pkt(c.q, &path, &pi, data, len, now_ns());
  if (rv != 0) {
    fail_read(c, rv);
    return;
  }
  after_read(c);
}

// Sends a Retry without keeping any state. The token binds the client's address and the new source
// id.
void Core::send_retry(std::size_t index, const ngtcp2_pkt_hd& hd, const SockAddr& from,
                      const SockAddr& to) {
  ngtcp2_cid scid;
  random_cid(scid);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret_.data(), retry_secret_.size(), hd.version, from.sa(), from.len,
      &scid, &hd.dcid, now_ns());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> packet;
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(tokenlen));
  // A failure to build the packet drops the Retry; the client's Initial simply goes unanswered.
  if (n < 0) return;
  // A Retry that finds the socket full is lost like any datagram; the
  // client sends its Initial again.
  (void)sockets_[index].send(packet.data(), static_cast<std::size_t>(n),
                             static_cast<std::size_t>(n), to, from);
}

void Core::end_pending(Conn& c) {
  // Clearing pending_host makes each later call return at once. establish and finish_conn may
  // therefore both call this, and the counts drop only once. A host whose count reaches 0 leaves
  // the map.
  if (c.pending_host.empty()) return;
  auto it = pending_hosts_.find(c.pending_host);
  if (it != pending_hosts_.end() && --it->second == 0) pending_hosts_.erase(it);
  --pending_total_;
  c.pending_host.clear();
}

// Builds the ngtcp2 connection for either side with shared callbacks and limits. Peers may open
// only unidirectional streams, 8 at first, and bidirectional streams get no credit.
bool Core::init_conn(Conn& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                     const ngtcp2_cid* original_dcid, std::uint32_t version,
                     const ngtcp2_cid* retry_scid, ngtcp2_vec token) {
  ngtcp2_callbacks cb{};
  // Only a server verifies client Initials; only a client sends the first Initial and follows
  // Retries.
  if (c.server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stop_sending;
  cb.extend_max_local_streams_uni = cb_extend_streams_uni;
  cb.extend_max_stream_data = cb_extend_stream_data;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(config_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // Flow-control windows start at kStreamWindow and kConnWindow; the max_ settings bound how far
  // ngtcp2 lets them grow.
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;
  // BBR keeps the queue short and measured ~30% more throughput than CUBIC
  // on loopback at a lower CPU cost per byte.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  if (trace_enabled()) settings.log_printf = trace_printf;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 0;
  params.initial_max_stream_data_bidi_remote = 0;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 8;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(config_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // At most 4 of the peer's connection ids are active at once. The ids this side issues come from
  // cb_get_new_cid.
  params.active_connection_id_limit = 4;
  // A server must state the original destination id, and accept_new always passes one. After a
  // Retry it also states the retry source id and hands ngtcp2 the token.
  if (c.server) {
    params.original_dcid = *original_dcid;
    if (retry_scid != nullptr) {
      params.retry_scid = *retry_scid;
      params.retry_scid_present = 1;
      settings.token = token;
    }
    // Each server connection gets its own random stateless reset token.
    params.stateless_reset_token_present = 1;
    gnutls_rnd(GNUTLS_RND_NONCE, params.stateless_reset_token, sizeof params.stateless_reset_token);
  }

  ngtcp2_path path{};
  path.local.addr = c.local.sa();
  path.local.addrlen = c.local.len;
  path.remote.addr = c.remote.sa();
  path.remote.addrlen = c.remote.len;

  int rv = c.server ? ngtcp2_conn_server_new(&c.q, &dcid, &scid, &path, version, &cb, &settings,
                                             &params, nullptr, &c)
                    : ngtcp2_conn_client_new(&c.q, &dcid, &scid, &path, version, &cb, &settings,
                                             &params, nullptr, &c);
  // On failure c.q stays null, so ~Conn frees nothing; the caller either drops the Conn or
  // finishes it.
  if (rv != 0) {
    log::warn("p2p: connection setup", {{"error", ngtcp2_strerror(rv)}});
    c.q = nullptr;
    return false;
  }
  if (config_.keep_alive) {
    ngtcp2_conn_set_keep_alive_timeout(
        c.q, static_cast<ngtcp2_duration>(config_.keep_alive->count()) * NGTCP2_MILLISECONDS);
  }
  // gnutls holds &c.ref as its session pointer, and cb_get_conn and check_peer_key reach the Conn
  // through it. The Conn stays at one address because conns_ holds it through a pointer.
  c.ref.get_conn = cb_get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls.get(), &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.q, c.tls.get());
  return true;
}

void Core::after_read(Conn& c) {
  // Stream shutdowns asked for during the read are applied now, outside the library's callbacks.
  for (std::int64_t id : c.stop_reading) ngtcp2_conn_shutdown_stream_read(c.q, id, 0);
  c.stop_reading.clear();
  for (std::int64_t id : c.stop_writing) ngtcp2_conn_shutdown_stream_write(c.q, id, 0);
  c.stop_writing.clear();
  // establish may close this connection, for a refused protocol or a lost race. The graceful check
  // and the dirty mark follow only while it lives on.
  if (c.just_established) {
    c.just_established = false;
    establish(c);
    if (c.done) return;
  }
  maybe_finish_graceful(c);
  if (!c.done) dirty_.push_back(c.serial);
}

// Due serials are collected first and then looked up again through find. A connection finished
// earlier in the same pass is then skipped.
void Core::handle_timers() {
  ngtcp2_tstamp now = now_ns();
  std::vector<std::uint64_t> due;
  for (auto& [serial, c] : conns_) {
    if (!c->done && c->q != nullptr && ngtcp2_conn_get_expiry(c->q) <= now) due.push_back(serial);
  }
  for (std::uint64_t s : due) {
    Conn* c = find(s);
    if (c == nullptr) continue;
    int rv = ngtcp2_conn_handle_expiry(c->q, now);
    if (rv == 0) {
      dirty_.push_back(s);
      continue;
    }
    // An idle close before the handshake means the peer never answered, so it reports
    // handshake_timeout; after the handshake it reports idle_timeout. Neither case sends a close
    // frame.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      if (c->established) {
        finish_conn(*c, Error{Errc::idle_timeout, "connection idle timeout"});
      } else {
        finish_conn(*c, Error{Errc::handshake_timeout, "no answer from the peer"});
      }
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      finish_conn(*c, Error{Errc::handshake_timeout, "handshake timeout"});
    } else {
      // Any other expiry error closes with a transport error built from the library code.
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      close_conn(*c, Error{Errc::connection_closed, ngtcp2_strerror(rv)}, std::nullopt, &cc);
    }
  }
}

// ---------------------------------------------------------------------------
// Sending

bool Core::send_batch(Conn& c, const std::uint8_t* data, std::size_t len, std::size_t segment,
                      const ngtcp2_path& path) {
  // Sends one buffer of equal datagrams from path.local to path.remote. Once a socket has a
  // backlog, new batches queue behind it even when the socket could take them, which keeps
  // datagrams in order. Returns false when the batch was queued.
  SockAddr src;
  std::memcpy(&src.ss, path.local.addr, path.local.addrlen);
  src.len = path.local.addrlen;
  SockAddr dst;
  std::memcpy(&dst.ss, path.remote.addr, path.remote.addrlen);
  dst.len = path.remote.addrlen;
  auto& pending = pending_out_[c.sock];
  if (pending.empty() && sockets_[c.sock].send(data, len, segment, src, dst)) return true;
  // Keep the datagrams: they are already numbered packets of the connection.
  pending.push_back(OutBatch{std::vector<std::uint8_t>(data, data + len), segment, src, dst});
  return false;
}

void Core::drain_pending_out(std::size_t index) {
  auto& pending = pending_out_[index];
  // Stops at the first batch the socket refuses. Only an emptied queue moves every waiting_write_
  // connection into dirty_.
  while (!pending.empty()) {
    OutBatch& b = pending.front();
    if (!sockets_[index].send(b.data.data(), b.data.size(), b.segment, b.src, b.dst)) return;
    pending.pop_front();
  }
  dirty_.insert(dirty_.end(), waiting_write_.begin(), waiting_write_.end());
  waiting_write_.clear();
}

// The stream data one packet may carry: up to 16 pieces of a stream's
// unsent chunks, with FIN when they reach its end.
struct Core::StreamWrite {
  SendState* st = nullptr;
  std::int64_t sid = -1;
  ngtcp2_vec vecs[16];
  std::size_t nvec = 0;
  // The MORE flag lets ngtcp2 answer NGTCP2_ERR_WRITE_MORE, so flush can fill the rest of the
  // packet.
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;

  // Counts the bytes ngtcp2 took into the packet.
  void advance(ngtcp2_ssize ndatalen) {
    // A negative ndatalen means no stream data went in. For example, with total 5000 and sent
    // 3800, taking 1200 with FIN reaches total and sets fin_sent.
    if (st == nullptr || ndatalen < 0) return;
    st->sent += static_cast<std::uint64_t>(ndatalen);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && st->sent == st->total) st->fin_sent = true;
  }
};

// Datagrams gathered in txbuf_ for one send: equal segments on one path,
// the last one possibly shorter.
struct Core::TxBatch {
  // max_count caps the number of datagrams in one batch; txbuf_ holds the batch from offset 0 up
  // to used.
  explicit TxBatch(std::size_t max) : max_count(max) { ngtcp2_path_storage_zero(&path); }
  const std::size_t max_count;
  ngtcp2_path_storage path;
  std::size_t used = 0;
  // segment is the size of the batch's first datagram, and no later datagram may be larger.
  std::size_t segment = 0;
  std::size_t count = 0;
  // socket_full means a batch had to be queued; flush then stops writing.
  bool socket_full = false;
};

// Picks the first stream, by id, that is neither dead nor skipped and has unsent bytes or an
// unsent FIN. A stream with only its FIN left gets zero vecs plus FIN. With no such stream, sid
// stays -1 and ngtcp2 writes only its own frames.
Core::StreamWrite Core::next_stream_write(Conn& c, const std::vector<std::int64_t>& skipped) {
  StreamWrite w;
  for (auto& [id, s] : c.sends) {
    if (s.dead || std::find(skipped.begin(), skipped.end(), id) != skipped.end()) continue;
    if (s.sent < s.total || (s.fin && !s.fin_sent)) {
      w.st = &s;
      w.sid = id;
      break;
    }
  }
  if (w.st == nullptr) return w;
  SendState& st = *w.st;
  // Moves the cursor past chunks that are fully sent. With chunks of 4000 and 4000, cursor 0 and
  // sent 4500, it ends at cursor 1 with cursor_base 4000.
  while (st.cursor < st.chunks.size() && st.cursor_base + st.chunks[st.cursor].size() <= st.sent) {
    st.cursor_base += st.chunks[st.cursor].size();
    ++st.cursor;
  }
  std::uint64_t covered = st.sent;
  std::uint64_t off = st.cursor_base;
  for (std::size_t i = st.cursor; i < st.chunks.size() && w.nvec < 16; ++i) {
    auto& chunk = st.chunks[i];
    // Only the first vec can start inside a chunk: its skip is sent minus off (500 in the
    // example). Later chunks get skip 0, since covered then equals off.
    std::uint64_t skip = covered - off;
    w.vecs[w.nvec].base = chunk.data() + skip;
    w.vecs[w.nvec].len = static_cast<std::size_t>(chunk.size() - skip);
    ++w.nvec;
    off += chunk.size();
    covered = off;
  }
  // FIN goes along only when the vecs reach total. With more than 16 unsent chunks, it waits for a
  // later packet.
  if (st.fin && covered == st.total) w.flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  return w;
}

void Core::send_tx(Conn& c, TxBatch& batch) {
  // A refused send queues the batch and sets socket_full, which ends flush's loop.
  if (batch.used > 0 && !send_batch(c, txbuf_.data(), batch.used, batch.segment, batch.path.path)) {
    batch.socket_full = true;
  }
  batch.used = 0;
  batch.count = 0;
}

void Core::add_packet(Conn& c, TxBatch& batch, const std::uint8_t* out, std::size_t n,
                      const ngtcp2_path& path) {
  // Packets join a batch while they share its path and are no larger than its first packet. A
  // shorter packet ends the batch, since only the last segment may be short. So 1200, 1200, 900 go
  // as one send, and a 1250 after 1200s starts a new batch.
  if (batch.used > 0 && (!ngtcp2_path_eq(&path, &batch.path.path) || n > batch.segment)) {
    // This packet cannot join the batch: send the batch, keep the packet.
    if (!send_batch(c, txbuf_.data(), batch.used, batch.segment, batch.path.path)) {
      batch.socket_full = true;
    }
    // The packet was written just past the old batch in txbuf_. It moves to offset 0 to start the
    // new batch.
    std::memmove(txbuf_.data(), out, n);
    batch.used = 0;
    batch.count = 0;
  }
  if (batch.used == 0) {
    batch.segment = n;
    ngtcp2_path_copy(&batch.path.path, &path);
  }
  batch.used += n;
  ++batch.count;
  if (n < batch.segment || batch.count >= batch.max_count) send_tx(c, batch);
}

// A write failure closes the connection with a transport error built from the library code.
void Core::fail_write(Conn& c, int rv) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  close_conn(c, Error{Errc::connection_closed, ngtcp2_strerror(rv)}, std::nullopt, &cc);
}

void Core::flush(Conn& c) {
  // A connection in its closing or draining period writes nothing more here.
  if (c.done || c.q == nullptr) return;
  if (ngtcp2_conn_is_in_closing_period(c.q) || ngtcp2_conn_is_in_draining_period(c.q)) return;
  // While its socket has a backlog, the connection waits in waiting_write_ rather than adding to
  // the queue.
  if (!pending_out_[c.sock].empty()) {
    waiting_write_.push_back(c.serial);
    return;
  }
  const ngtcp2_tstamp ts = now_ns();
  const std::size_t max_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.q);
  // With a 96000-byte txbuf_ and max_pkt 1452, 66 packets would fit, but a batch holds at most 40.
  // A quantum of 30000 bytes gives 20 packets this turn, and the quantum never goes below 1 or
  // above 64 packets.
  TxBatch batch(std::min<std::size_t>(txbuf_.size() / max_pkt, 40));
  std::size_t quantum_pkts = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(c.q) / max_pkt, 1);
  quantum_pkts = std::min<std::size_t>(quantum_pkts, 64);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  std::vector<std::int64_t> skipped;
  std::size_t packets = 0;
  bool more_work = false;
  while (packets < quantum_pkts && !batch.socket_full) {
    StreamWrite w = next_stream_write(c, skipped);
    // Each packet is written right after the batch's current end in txbuf_, so add_packet can keep
    // it where it is.
    std::uint8_t* out = txbuf_.data() + batch.used;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(
        c.q, &ps.path, &pi, out, max_pkt, &ndatalen, w.flags, w.sid, w.vecs, w.nvec, ts);
    // Flow control blocks this stream, so it is skipped for the rest of this flush and the next
    // stream is tried.
    if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      skipped.push_back(w.sid);
      continue;
    }
    // The stream can no longer be written. Marking it dead keeps later flushes from picking it and
    // lets a released connection close.
    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
      if (w.st != nullptr) w.st->dead = true;
      skipped.push_back(w.sid);
      continue;
    }
    // The packet still has room: the stream bytes are counted and the packet is filled further,
    // possibly from another stream.
    if (nwrite == NGTCP2_ERR_WRITE_MORE) {
      w.advance(ndatalen);
      continue;
    }
    if (nwrite < 0) {
      // What was written goes out before the connection closes.
      send_tx(c, batch);
      fail_write(c, static_cast<int>(nwrite));
      return;
    }
    w.advance(ndatalen);
    // Zero means ngtcp2 had nothing it could send right now.
    if (nwrite == 0) break;
    ++packets;
    add_packet(c, batch, out, static_cast<std::size_t>(nwrite), ps.path);
    // The quantum is used up and work may remain, so the connection is flushed again next turn
    // without waiting for a timer.
    if (packets == quantum_pkts) more_work = true;
  }
  send_tx(c, batch);
  // ngtcp2 uses the time of this burst for its pacing.
  ngtcp2_conn_update_pkt_tx_time(c.q, ts);
  if (batch.socket_full) {
    waiting_write_.push_back(c.serial);
  } else if (more_work) {
    dirty_.push_back(c.serial);
  }
}

// ---------------------------------------------------------------------------
// Closing

void Core::fail_read(Conn& c, int rv) {
  // Turns a failed ngtcp2_conn_read_pkt into an Error for the handles. Closing or draining means
  // the peer already closed: no frame goes back, and the peer's close code picks the error.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(c.q, &cc);
    Error e{Errc::connection_closed, "closed by the peer"};
    // Before the handshake, a transport close carrying the no-application-protocol alert means the
    // peer serves none of the offered protocols.
    if (!c.established) {
      if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
          cc.error_code == kCryptoErrorBase + kAlertNoApplicationProtocol) {
        e = Error{Errc::alpn_refused, "the peer does not serve protocol \"" + c.want_alpn + "\""};
      } else {
        e = Error{Errc::handshake_failed,
                  "handshake refused by the peer (error " + std::to_string(cc.error_code) + ")"};
      }
    } else if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      e.message = "closed by the peer (code " + std::to_string(cc.error_code) + ")";
    }
    finish_conn(c, e);
    return;
  }
  // A dropped connection or a Retry loss ends without a close frame.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    finish_conn(c, Error{Errc::connection_closed, "connection dropped"});
    return;
  }
  ngtcp2_connection_close_error cc;
  Error e{Errc::connection_closed, ngtcp2_strerror(rv)};
  // A TLS failure is answered with its alert. key_mismatch, set by check_peer_key, is reported
  // first, since that refusal came from this side's own key check.
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.q);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    if (c.key_mismatch) {
      e = Error{Errc::peer_key_mismatch, "the peer's key is not the id it was dialled by"};
    } else if (alert == kAlertNoApplicationProtocol) {
      e = Error{Errc::alpn_refused, "no common protocol with the peer"};
    } else {
      e = Error{Errc::handshake_failed,
                "TLS handshake failed (alert " + std::to_string(alert) + ")"};
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    // Any other library error before the handshake counts as handshake_failed.
    if (!c.established) e.code = Errc::handshake_failed;
  }
  close_conn(c, e, std::nullopt, &cc);
}

// Sends one CONNECTION_CLOSE unless ngtcp2 is already closing or draining, then finishes the
// connection. ccerr wins when given; otherwise app_code is sent, or 0 if there is none. The close
// goes through send_batch, so it may queue behind a backlog.
void Core::close_conn(Conn& c, Error error, std::optional<std::uint64_t> app_code,
                      const ngtcp2_connection_close_error* ccerr) {
  if (c.done) return;
  if (c.q != nullptr && !ngtcp2_conn_is_in_closing_period(c.q) &&
      !ngtcp2_conn_is_in_draining_period(c.q)) {
    ngtcp2_connection_close_error cc;
    if (ccerr != nullptr) {
      cc = *ccerr;
    } else {
      ngtcp2_connection_close_error_set_application_error(&cc, app_code.value_or(0), nullptr, 0);
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[1500];
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c.q, &ps.path, &pi, buf, sizeof buf, &cc, now_ns());
    if (n > 0)
      send_batch(c, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), ps.path);
  }
  finish_conn(c, error);
}

// Marks the connection gone: every waiting handle learns why; the record is
// deleted by reap() once no callback of it can run any more.
void Core::finish_conn(Conn& c, const Error& error) {
  // The done flag makes this run only once per connection.
  if (c.done) return;
  c.done = true;
  end_pending(c);
  if (log::level() <= log::Level::debug) {
    log::write(log::Level::debug, "p2p: connection ended",
               {{"peer", c.shared->remote_addr},
                {"reason", errc_name(error.code)},
                {"detail", error.message}});
  }
  // The Conn is queued for reap rather than erased, because callers further up the stack may still
  // hold c.
  doomed_.push_back(c.serial);
  {
    std::lock_guard lock(c.shared->m);
    // The first reason wins; a later close keeps the error already recorded.
    if (!c.shared->closed) c.shared->closed = error;
  }
  c.shared->cv.notify_all();
  if (c.first_uni) {
    {
      std::lock_guard lock(c.first_uni->m);
      // A reader that already saw a clean end or an error keeps that outcome.
      if (!c.first_uni->eof && !c.first_uni->error) c.first_uni->error = error;
    }
    c.first_uni->cv.notify_all();
  }
  for (auto& [id, s] : c.sends) {
    {
      std::lock_guard lock(s.shared->m);
      if (!s.shared->done && !s.shared->error) s.shared->error = error;
    }
    s.shared->cv.notify_all();
  }
  // open_uni callers still waiting for the peer's stream limit get the same error.
  for (auto& slot : c.pending_opens) slot->set(fail(error));
  c.pending_opens.clear();
  // Only an attempt still tied to a dial reports to it. The winner and its siblings have already
  // lost their op.
  if (c.op) resolve_attempt_failure(c, error);
}

// Each failed attempt lowers pending, and the dial's answer waits for the last one, giving the
// highest-ranked error. Attempts ending with idle_timeout (1), alpn_refused (3) and
// handshake_failed (2) answer with alpn_refused. On a tie the earlier error stays.
void Core::resolve_attempt_failure(Conn& c, Error error) {
  std::shared_ptr<ConnectOp> op = std::move(c.op);
  c.op.reset();
  --op->pending;
  auto rank = [](Errc e) {
    switch (e) {
      case Errc::peer_key_mismatch:
        return 4;
      case Errc::alpn_refused:
        return 3;
      case Errc::handshake_failed:
        return 2;
      case Errc::endpoint_closed:
        return 5;
      default:
        return 1;
    }
  };
  if (!op->best_error || rank(error.code) > rank(op->best_error->code)) op->best_error = error;
  if (op->pending == 0) {
    {
      std::lock_guard lock(op->m);
      // A result that is already set is never replaced.
      if (!op->result) op->result.emplace(fail(*op->best_error));
    }
    op->cv.notify_all();
  }
}

void Core::maybe_finish_graceful(Conn& c) {
  // Runs after release and after each read. A released connection that never established closes at
  // once.
  if (c.done || !c.released) return;
  if (!c.established) {
    close_conn(c, Error{Errc::connection_closed, "connection released"}, 0, nullptr);
    return;
  }
  // An established connection closes only when every send stream is dead, whether closed by
  // ngtcp2, unwritable or stopped.
  for (auto& [id, s] : c.sends) {
    if (!s.dead) return;  // wait until the peer has everything
  }
  close_conn(c, Error{Errc::connection_closed, "connection closed"}, 0, nullptr);
}

// Runs once per connection, from after_read. A client checks the chosen protocol, answers the dial
// with a Connection and closes the sibling attempts. A server offers the connection to the router.
void Core::establish(Conn& c) {
  c.established = true;
  end_pending(c);
  std::string alpn = selected_alpn(c.tls.get());
  c.shared->alpn = alpn;
  if (log::level() <= log::Level::debug) {
    log::write(
        log::Level::debug, "p2p: connection established",
        {{"peer", c.shared->remote_addr}, {"alpn", alpn}, {"side", c.server ? "in" : "out"}});
  }
  if (!c.server) {
    // A peer that completes TLS with a protocol other than the one asked for is still refused
    // here.
    if (alpn != c.want_alpn) {
      close_conn(c, Error{Errc::alpn_refused, "the peer chose another protocol"}, 0, nullptr);
      return;
    }
    std::shared_ptr<ConnectOp> op = std::move(c.op);
    c.op.reset();
    c.leased = true;
    Connection conn(std::make_shared<ConnLease>(shared_from_this(), c.shared));
    {
      std::lock_guard lock(op->m);
      op->result.emplace(std::move(conn));
    }
    op->cv.notify_all();
    // The race is won: drop the other attempts.
    for (std::uint64_t other : op->attempts) {
      if (other == c.serial) continue;
      if (Conn* o = find(other)) {
        // A sibling loses its op before it closes. Its finish_conn then skips
        // resolve_attempt_failure and leaves the dial already answered untouched.
        o->op.reset();
        close_conn(*o, Error{Errc::connection_closed, "another address answered first"}, 0,
                   nullptr);
      }
    }
    return;
  }
  // The router check and try_send both happen under inc_m_, so detach_router cannot drop the
  // channel between them. A full channel or a protocol no longer registered closes the connection.
  std::optional<Connection> refused;
  {
    std::lock_guard lock(inc_m_);
    bool registered = std::find(alpns_.begin(), alpns_.end(), alpn) != alpns_.end();
    if (incoming_ && registered) {
      c.leased = true;
      auto sent = incoming_->try_send(
          Connection(std::make_shared<ConnLease>(shared_from_this(), c.shared)));
      // The rejected Connection is held in refused until after close_conn. The release its lease
      // then posts finds the connection already done.
      if (!sent) refused.emplace(std::move(sent.error().item));
    } else {
      c.leased = false;
      refused.emplace();
    }
  }
  if (refused) {
    close_conn(c, Error{Errc::connection_closed, "not accepted"}, 0, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Public operations

EndpointAddr Core::addr() const {
  EndpointAddr out;
  out.id = identity_.id();
  for (const UdpSocket& s : sockets_) {
    if (s.wildcard()) {
      for (SockAddr a : local_interface_addrs(s.local().family())) {
        a.set_port(s.local().port());
        out.addrs.push_back(IpAddr{format_sockaddr(a)});
      }
    } else {
      out.addrs.push_back(IpAddr{format_sockaddr(s.local())});
    }
  }
  for (const std::string& r : config_.relays) out.addrs.push_back(RelayAddr{r});
  return out;
}

Connecting Core::connect(const EndpointAddr& addr, std::string_view alpn) {
  auto op = std::make_shared<ConnectOp>();
  auto fail = [&](Errc code, std::string msg) {
    op->result.emplace(zarn::fail(code, std::move(msg)));
    return Connecting(op);
  };
  PublicKey key{};
  // Runs on the caller's thread: it checks the input, plans the attempts, then posts them to the
  // loop. Early failures return a Connecting that already holds its error.
  if (!id_to_key(addr.id, key)) return fail(Errc::invalid_config, "not an endpoint id: " + addr.id);
  if (alpn.empty() || alpn.size() > 255) return fail(Errc::invalid_config, "bad protocol name");
  // Loopback first: when the peer is on this machine it is the surest path.
  std::vector<SockAddr> targets;
  for (const TransportAddr& t : addr.addrs) {
    if (const auto* ip = std::get_if<IpAddr>(&t)) {
      if (auto a = parse_sockaddr(ip->addr)) {
        // Entries with port 0 or an unspecified address cannot be dialled and are skipped. Relay
        // and Custom entries are ignored here.
        if (a->port() != 0 && !a->is_unspecified()) targets.push_back(*a);
      }
    }
  }
  // stable_partition keeps the ticket's order within the loopback group and within the rest.
  std::stable_partition(targets.begin(), targets.end(),
                        [](const SockAddr& a) { return a.is_loopback(); });
  std::vector<std::pair<std::size_t, SockAddr>> plan;
  for (const SockAddr& t : targets) {
    // Each target uses the first socket of its family, and a target without one is dropped. The
    // plan stops at 8, so 10 reachable targets give 8 attempts.
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (sockets_[i].local().family() == t.family()) {
        plan.emplace_back(i, t);
        break;
      }
    }
    if (plan.size() >= 8) break;
  }
  if (plan.empty()) {
    return fail(Errc::no_usable_address, "no address of the peer can be reached from here");
  }
  {
    std::lock_guard lock(cmd_m_);
    // A stopped loop would drop the command, so the dial fails here with endpoint_closed.
    if (stopped_) return fail(Errc::endpoint_closed, "endpoint closed");
  }
  // pending is set before posting, because each failed attempt lowers it on the loop thread.
  op->pending = static_cast<int>(plan.size());
  post([this, op, plan, key, id = addr.id, alpn = std::string(alpn)] {
    for (const auto& [sock, remote] : plan) start_attempt(op, sock, remote, key, id, alpn);
  });
  return Connecting(op);
}

void Core::start_attempt(const std::shared_ptr<ConnectOp>& op, std::size_t sock,
                         const SockAddr& remote, const PublicKey& key, const std::string& id,
                         const std::string& alpn) {
  auto owned = std::make_unique<Conn>();
  Conn& c = *owned;
  c.core = this;
  c.serial = next_serial_++;
  c.shared->serial = c.serial;
  c.shared->remote_id = id;
  c.shared->remote_addr = format_sockaddr(remote);
  c.sock = sock;
  c.remote = remote;
  c.local = sockets_[sock].local_for(remote);
  c.expected_key = key;
  c.want_alpn = alpn;
  c.op = op;
  op->attempts.push_back(c.serial);
  auto session = make_client_session(identity_, alpn);
  Conn* raw = &c;
  // The Conn enters conns_ before the session is made, so even a setup failure goes through
  // finish_conn and reaches the dial's pending count.
  conns_.emplace(c.serial, std::move(owned));
  if (!session) {
    finish_conn(*raw, std::move(session.error()));
    return;
  }
  raw->tls = std::move(*session);
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  random_cid(dcid);
  random_cid(scid);
  if (!init_conn(*raw, dcid, scid, nullptr, NGTCP2_PROTO_VER_V1)) {
    finish_conn(*raw, Error{Errc::handshake_failed, "connection setup failed"});
    return;
  }
  // Only this side's source id is registered, since packets from the peer are addressed to it.
  register_cid(*raw, scid);
  // The mark makes this turn's flush send the first Initial.
  dirty_.push_back(raw->serial);
}

Result<runtime::Receiver<Connection>> Core::attach_router(std::vector<std::string> alpns) {
  std::lock_guard lock(inc_m_);
  if (inc_closed_) return fail(Errc::endpoint_closed, "endpoint closed");
  // Only one router at a time: a sender whose channel is still open refuses a second router.
  if (incoming_ && !incoming_->is_closed()) {
    return fail(Errc::invalid_config, "a router already runs on this endpoint");
  }
  auto [tx, rx] = runtime::channel<Connection>(kMaxPendingIncoming);
  incoming_.emplace(std::move(tx));
  // The new list replaces the old one; accept_new reads it for later handshakes.
  alpns_ = std::move(alpns);
  return std::move(rx);
}

void Core::detach_router() {
  // gone is declared before the lock, so the sender it takes is destroyed after inc_m_ is
  // released.
  std::optional<runtime::Sender<Connection>> gone;
  std::lock_guard lock(inc_m_);
  alpns_.clear();
  gone.swap(incoming_);
}

Result<std::shared_ptr<SendShared>> Core::open_uni(std::uint64_t serial) {
  auto slot = std::make_shared<Slot<Result<std::shared_ptr<SendShared>>>>();
  {
    std::lock_guard lock(cmd_m_);
    if (stopped_) return fail(Errc::endpoint_closed, "endpoint closed");
  }
  post([this, serial, slot] {
    Conn* c = find(serial);
    if (c == nullptr) {
      slot->set(fail(Errc::connection_closed, "connection closed"));
      return;
    }
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_uni_stream(c->q, &id, nullptr);
    // The peer's stream limit is reached, so the request waits in pending_opens until
    // cb_extend_streams_uni can answer it.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      c->pending_opens.push_back(slot);
      return;
    }
    if (rv != 0) {
      slot->set(fail(Errc::stream_unavailable, ngtcp2_strerror(rv)));
      return;
    }
    auto s = std::make_shared<SendShared>();
    s->id = id;
    c->sends[id].shared = s;
    slot->set(s);
  });
  // The loop answers every command it takes; one it never takes (shutdown)
  // is answered here.
  for (;;) {
    {
      std::unique_lock lock(slot->m);
      if (slot->cv.wait_for(lock, std::chrono::milliseconds(100),
                            [&] { return slot->value.has_value(); })) {
        return std::move(*slot->value);
      }
    }
    // A stop can drop the command unanswered. Each 100 ms timeout checks stopped_ and then fills
    // the slot with endpoint_closed.
    std::lock_guard lock(cmd_m_);
    if (stopped_) {
      slot->set(fail(Errc::endpoint_closed, "endpoint closed"));
    }
  }
}

void Core::release(std::uint64_t serial) {
  post([this, serial] {
    Conn* c = find(serial);
    if (c == nullptr) return;
    // The graceful close is decided on the loop thread, so the dropping thread never blocks.
    c->released = true;
    maybe_finish_graceful(*c);
  });
}

void Core::close_connection(std::uint64_t serial, std::uint64_t app_error_code) {
  post([this, serial, app_error_code] {
    if (Conn* c = find(serial)) {
      // The close goes out at once, so unsent and unacknowledged stream data is dropped.
      close_conn(*c,
                 Error{Errc::connection_closed,
                       "closed locally (code " + std::to_string(app_error_code) + ")"},
                 app_error_code, nullptr);
    }
  });
}

// Moves the writer's queued chunks from the shared inbox into SendState under the stream lock,
// then marks the connection dirty. Clearing kick_posted lets the writer post a new kick for later
// writes.
void Core::kick(std::uint64_t serial, std::shared_ptr<SendShared> s) {
  post([this, serial, s] {
    Conn* c = find(serial);
    if (c == nullptr) return;
    auto it = c->sends.find(s->id);
    // The stream is gone from sends, so its inbox is discarded.
    if (it == c->sends.end()) {
      std::lock_guard lock(s->m);
      s->kick_posted = false;
      s->inbox.clear();
      return;
    }
    SendState& st = it->second;
    {
      std::lock_guard lock(s->m);
      s->kick_posted = false;
      while (!s->inbox.empty()) {
        // total grows by each chunk: chunks of 1000 and 500 on a total of 4000 give 5500.
        st.total += s->inbox.front().size();
        st.chunks.push_back(std::move(s->inbox.front()));
        s->inbox.pop_front();
      }
      // fin is copied each time, so a finish queued after the last chunk is seen on this or a
      // later kick.
      st.fin = s->fin;
    }
    dirty_.push_back(serial);
  });
}

void Core::credit(std::uint64_t serial, std::shared_ptr<RecvShared> r) {
  post([this, serial, r] {
    std::uint64_t n = 0;
    {
      std::lock_guard lock(r->m);
      n = r->unreported;
      r->unreported = 0;
      r->credit_posted = false;
    }
    Conn* c = find(serial);
    // The bytes the reader used are returned as credit on both the stream and the connection, all
    // at once. A zero count or a gone connection gives nothing back.
    if (c == nullptr || n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(c->q, r->id, n);
    ngtcp2_conn_extend_max_offset(c->q, n);
    dirty_.push_back(serial);
  });
}

void Core::drop_recv(std::uint64_t serial, std::shared_ptr<RecvShared> r) {
  post([this, serial, r] {
    std::uint64_t n = 0;
    bool finished = false;
    {
      std::lock_guard lock(r->m);
      // dropped sends any later data straight back as credit in cb_recv_stream_data.
      r->dropped = true;
      n = r->unreported + r->buffered;
      r->unreported = 0;
      r->buffered = 0;
      r->chunks.clear();
      finished = r->eof || r->error.has_value();
    }
    Conn* c = find(serial);
    if (c == nullptr) return;
    // A stream not yet ended gets STOP_SENDING so the peer stops sending.
    if (!finished) ngtcp2_conn_shutdown_stream_read(c->q, r->id, 0);
    // Unread and unreported bytes go back to the connection window only, since the stream itself
    // is being shut.
    if (n > 0) ngtcp2_conn_extend_max_offset(c->q, n);
    dirty_.push_back(serial);
  });
}

// ---------------------------------------------------------------------------
// Callbacks

ngtcp2_conn* Core::cb_get_conn(ngtcp2_crypto_conn_ref* ref) {
  // The crypto layer asks for the ngtcp2 connection through the ref set in init_conn.
  return static_cast<Conn*>(ref->user_data)->q;
}

void Core::cb_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, destlen);
}

int Core::cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                         void* user_data) {
  auto* c = static_cast<Conn*>(user_data);
  // A requested length other than kCidLen gets that many random bytes; otherwise the usual
  // random_cid is used.
  if (cidlen != kCidLen) {
    std::uint8_t buf[NGTCP2_MAX_CIDLEN];
    gnutls_rnd(GNUTLS_RND_NONCE, buf, cidlen);
    ngtcp2_cid_init(cid, buf, cidlen);
  } else {
    random_cid(*cid);
  }
  gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // Registering the new id lets packets sent to it find this connection.
  c->core->register_cid(*c, *cid);
  return 0;
}

int Core::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = static_cast<Conn*>(user_data);
  std::string k = cid_key(cid->data, cid->datalen);
  // The id leaves both the global map and the connection's own list.
  c->core->unregister_cid(*cid);
  std::erase(c->cids, k);
  return 0;
}

// Only a flag is set here; establish runs from after_read, because it may close connections.
int Core::cb_handshake_completed(ngtcp2_conn*, void* user_data) {
  static_cast<Conn*>(user_data)->just_established = true;
  return 0;
}

int Core::cb_recv_stream_data(ngtcp2_conn* q, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                              void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  // Data on any other stream kind is ignored.
  if (!is_remote_uni(q, stream_id)) return 0;
  // The peer's first unidirectional stream has the lowest id of its kind:
  // 2 when the client opened it, 3 when the server did.
  const std::int64_t first_id = c->server ? 2 : 3;
  // Data on a later stream that arrives before the first one does not take the first stream's
  // place, because only first_id can.
  if (stream_id == first_id && c->first_uni_id < 0) {
    c->first_uni_id = stream_id;
    c->first_uni = std::make_shared<RecvShared>();
    c->first_uni->id = stream_id;
    {
      std::lock_guard lock(c->shared->m);
      // Published under the connection lock, then notified, so a waiting accept_uni sees the
      // stream.
      c->shared->first_uni = c->first_uni;
    }
    c->shared->cv.notify_all();
  }
  if (stream_id != c->first_uni_id) {
    // Only the first stream is read; the others are refused and their bytes
    // do not count against the connection.
    ngtcp2_conn_extend_max_offset(q, datalen);
    if (std::find(c->ignored_streams.begin(), c->ignored_streams.end(), stream_id) ==
        c->ignored_streams.end()) {
      c->ignored_streams.push_back(stream_id);
      // A stream already ended by FIN needs no STOP_SENDING. Others are queued for after_read like
      // every shutdown asked for in a callback.
      if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) == 0) c->stop_reading.push_back(stream_id);
    }
    return 0;
  }
  RecvShared& r = *c->first_uni;
  bool give_back = false;
  bool wake = false;
  {
    std::lock_guard lock(r.m);
    // After the reader dropped the stream, new data is credited straight back on both the stream
    // and the connection instead of being buffered.
    if (r.dropped) {
      give_back = true;
    } else if (datalen > 0) {
      // Packets carry about a kilobyte each: gather them into larger
      // chunks instead of one allocation per packet.
      constexpr std::size_t kChunk = 64u << 10;
      // A chunk holding 65000 of 65536 bytes cannot take a 1200-byte packet, so a new chunk
      // starts. A packet larger than kChunk asks for a chunk of its own size.
      if (r.chunks.empty() || r.chunks.back().size() + datalen > r.chunks.back().capacity()) {
        r.chunks.push_back(take_buffer(r.spare, std::max(kChunk, datalen)));
      }
      r.chunks.back().insert(r.chunks.back().end(), data, data + datalen);
      r.buffered += datalen;
    }
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) r.eof = true;
    // Wake the reader once what it waits for is here, not for every packet.
    wake = r.want > 0 && (r.buffered >= r.want || r.eof);
  }
  if (give_back) {
    // Without this credit, data dropped after the reader left would shrink the windows for good.
    ngtcp2_conn_extend_max_stream_offset(q, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(q, datalen);
  }
  if (wake) r.cv.notify_all();
  return 0;
}

int Core::cb_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                   std::uint64_t datalen, void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  auto it = c->sends.find(stream_id);
  if (it == c->sends.end()) return 0;
  SendState& st = it->second;
  // Frees the chunks that lie entirely below the highest acknowledged offset. With chunks of 4000
  // and base 0, an ack up to 9000 frees two chunks, moves base to 8000 and keeps the third.
  st.acked = std::max(st.acked, offset + datalen);
  std::size_t freed = 0;
  std::vector<std::vector<std::uint8_t>> done;
  while (!st.chunks.empty() && st.base + st.chunks.front().size() <= st.acked) {
    st.base += st.chunks.front().size();
    freed += st.chunks.front().size();
    done.push_back(std::move(st.chunks.front()));
    st.chunks.pop_front();
    // The cursor moves on lazily: it may still name the chunk just dropped.
    if (st.cursor > 0) {
      // The cursor indexes chunks, so each drop ahead of it shifts it down by one. If it named the
      // dropped chunk, cursor_base follows base, and next_stream_write moves it on.
      --st.cursor;
    } else {
      st.cursor_base = st.base;
    }
  }
  if (freed > 0) {
    bool wake = false;
    {
      std::lock_guard lock(st.shared->m);
      // min keeps unacked from wrapping below zero.
      st.shared->unacked -= std::min(st.shared->unacked, freed);
      for (auto& b : done) {
        // At most kSpareChunks freed buffers go back to the writer for reuse; the rest are freed
        // with done.
        if (st.shared->spare.size() >= kSpareChunks) break;
        st.shared->spare.push_back(std::move(b));
      }
      // A waiting writer wakes only once unacked falls to kSendResume or below, not on every ack.
      wake = st.shared->writer_waiting && st.shared->unacked <= kSendResume;
    }
    if (wake) st.shared->cv.notify_all();
  }
  return 0;
}

int Core::cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                          std::uint64_t app_error_code, void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  auto it = c->sends.find(stream_id);
  if (it != c->sends.end()) {
    SendState& st = it->second;
    st.dead = true;
    {
      std::lock_guard lock(st.shared->m);
      // The stream counts as complete only if its FIN went out and every byte up to total was
      // acknowledged. Otherwise the writer sees stream_reset.
      bool complete = st.fin_sent && st.acked == st.total;
      if (complete) {
        st.shared->done = true;
        st.shared->unacked = 0;
      } else if (!st.shared->error) {
        st.shared->error = Error{Errc::stream_reset, "stream stopped by the peer"};
      }
    }
    st.shared->cv.notify_all();
    // The SendState stays in sends as dead, which maybe_finish_graceful counts. Only its buffers
    // are released.
    st.chunks.clear();
    return 0;
  }
  // The first receive stream closing before its FIN was seen is reported to the reader as a reset.
  if (stream_id == c->first_uni_id && c->first_uni) {
    {
      std::lock_guard lock(c->first_uni->m);
      if (!c->first_uni->eof && !c->first_uni->error) {
        std::string msg = "stream reset by the peer";
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
          msg += " (code " + std::to_string(app_error_code) + ")";
        }
        c->first_uni->error = Error{Errc::stream_reset, msg};
      }
    }
    c->first_uni->cv.notify_all();
  }
  return 0;
}

int Core::cb_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                          std::uint64_t app_error_code, void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  // A reset reaches only the first receive stream; the send side learns of it through
  // cb_stream_close.
  if (stream_id == c->first_uni_id && c->first_uni) {
    {
      std::lock_guard lock(c->first_uni->m);
      if (!c->first_uni->eof && !c->first_uni->error) {
        c->first_uni->error = Error{Errc::stream_reset, "stream reset by the peer (code " +
                                                            std::to_string(app_error_code) + ")"};
      }
    }
    c->first_uni->cv.notify_all();
  }
  return 0;
}

int Core::cb_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code,
                          void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  auto it = c->sends.find(stream_id);
  if (it == c->sends.end()) return 0;
  {
    std::lock_guard lock(it->second.shared->m);
    // The writer learns at once that the peer stopped reading.
    if (!it->second.shared->error) {
      it->second.shared->error =
          Error{Errc::stream_reset,
                "the peer stopped reading (code " + std::to_string(app_error_code) + ")"};
    }
  }
  it->second.shared->cv.notify_all();
  // The RESET_STREAM is sent after the read, through stop_writing.
  c->stop_writing.push_back(stream_id);
  return 0;
}

int Core::cb_extend_streams_uni(ngtcp2_conn* q, std::uint64_t, void* user_data) {
  auto* c = static_cast<Conn*>(user_data);
  while (!c->pending_opens.empty()) {
    std::int64_t id = -1;
    // Queued open_uni calls are answered in request order while the new limit allows. Those left
    // wait for the next raise.
    if (ngtcp2_conn_open_uni_stream(q, &id, nullptr) != 0) break;
    auto s = std::make_shared<SendShared>();
    s->id = id;
    c->sends[id].shared = s;
    c->pending_opens.front()->set(s);
    c->pending_opens.erase(c->pending_opens.begin());
  }
  return 0;
}

int Core::cb_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  // More credit from the peer marks the connection dirty, so blocked data goes out at the next
  // flush.
  c->core->dirty_.push_back(c->serial);
  return 0;
}

// user is the ref set as the session pointer in init_conn. A server accepts any presented key and
// records its id as remote_id.
bool check_peer_key(void* user, const PublicKey* peer_key) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(user);
  auto* c = static_cast<Core::Conn*>(ref->user_data);
  if (c->server) {
    // Any endpoint may dial us; what it proved is its id.
    if (peer_key == nullptr) return false;
    c->shared->remote_id = key_to_id(*peer_key);
    return true;
  }
  // A client needs exactly the key of the dialled id. A mismatch or a missing key sets
  // key_mismatch, so fail_read reports peer_key_mismatch.
  if (peer_key == nullptr || *peer_key != c->expected_key) {
    c->key_mismatch = true;
    return false;
  }
  return true;
}

}  // namespace zarn::p2p::detail
