/*
 * Implements the program-facing handles over the shared Core. Endpoint owns a Core and shuts it
 * down on close, and Connecting waits on a ConnectOp whose result the loop fills in. Connection,
 * SendStream and RecvStream each hold a ConnLease and trade data with the loop through the
 * mutex-guarded ConnShared, SendShared and RecvShared records. They post kick, credit or drop
 * calls to the core only when the record's flag shows none is already posted. Router gathers
 * protocol handlers, attaches to the core's incoming queue on spawn, and runs an acceptor thread
 * that gives each accepted connection its own worker thread.
 */
#include "p2p/endpoint.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <thread>

#include "base/error.hpp"
#include "core.hpp"

namespace zarn::p2p {

using detail::Core;

std::string_view errc_name(Errc code) {
  switch (code) {
    case Errc::invalid_config:
      return "invalid_config";
    case Errc::bind_failed:
      return "bind_failed";
    case Errc::tls_failed:
      return "tls_failed";
    case Errc::no_usable_address:
      return "no_usable_address";
    case Errc::handshake_timeout:
      return "handshake_timeout";
    case Errc::handshake_failed:
      return "handshake_failed";
    case Errc::peer_key_mismatch:
      return "peer_key_mismatch";
    case Errc::alpn_refused:
      return "alpn_refused";
    case Errc::connection_closed:
      return "connection_closed";
    case Errc::idle_timeout:
      return "idle_timeout";
    case Errc::stream_reset:
      return "stream_reset";
    case Errc::end_of_stream:
      return "end_of_stream";
    case Errc::stream_unavailable:
      return "stream_unavailable";
    case Errc::endpoint_closed:
      return "endpoint_closed";
    case Errc::invalid_ticket:
      return "invalid_ticket";
  }
  // A value outside the listed enumerators, such as one cast from an integer, falls out of the
  // switch and is named "unknown".
  return "unknown";
}

EndpointConfig EndpointConfig::loopback() {
  EndpointConfig c;
  // Port 0 lets the kernel pick a free port; addr() reports the one chosen.
  c.bind_addrs = {"127.0.0.1:0"};
  return c;
}

// ---------------------------------------------------------------------------
// Endpoint

Result<Endpoint> Endpoint::bind(const EndpointConfig& config) {
  auto core = ZARN_TRY(Core::create(config));
  return Endpoint(std::move(core));
}

Endpoint::Endpoint(Endpoint&&) noexcept = default;

Endpoint& Endpoint::operator=(Endpoint&& o) noexcept {
  if (this != &o) {
    // The current core is shut down before the other's is taken, so assigning over a live endpoint
    // stops its loop instead of leaving it running.
    close();
    core_ = std::move(o.core_);
  }
  return *this;
}

Endpoint::~Endpoint() {
  close();
}

void Endpoint::close() {
  // Safe to repeat: after the reset core_ is null, so a second close, or the destructor after
  // close, does nothing.
  if (core_) core_->shutdown();
  core_.reset();
}

const std::string& Endpoint::id() const {
  // A closed endpoint returns a reference to a static empty string, so the returned reference
  // stays valid after the core is gone.
  static const std::string kNone;
  return core_ ? core_->id() : kNone;
}

std::array<std::uint8_t, 64> Endpoint::secret_key() const {
  return core_ ? core_->secret_key() : std::array<std::uint8_t, 64>{};
}

EndpointAddr Endpoint::addr() const {
  return core_ ? core_->addr() : EndpointAddr{};
}

Connecting Endpoint::connect(const EndpointAddr& addr, std::string_view alpn) {
  if (!core_) {
    // Even a closed endpoint returns a Connecting, with the result already set, so wait() returns
    // endpoint_closed at once instead of blocking.
    auto op = std::make_shared<detail::ConnectOp>();
    op->result.emplace(fail(Errc::endpoint_closed, "endpoint closed"));
    return Connecting(op);
  }
  return core_->connect(addr, alpn);
}

// ---------------------------------------------------------------------------
// Connecting

Result<Connection> Connecting::wait() {
  if (!op_) return fail(Errc::endpoint_closed, "no connection attempt");
  std::unique_lock lock(op_->m);
  op_->cv.wait(lock, [&] { return op_->result.has_value(); });
  // Returns a copy of the stored result, so repeated waits and several waiters all see the same
  // outcome.
  return *op_->result;
}

std::optional<Result<Connection>> Connecting::wait_for(std::chrono::milliseconds timeout) {
  if (!op_) return fail(Errc::endpoint_closed, "no connection attempt");
  std::unique_lock lock(op_->m);
  if (!op_->cv.wait_for(lock, timeout, [&] { return op_->result.has_value(); })) {
    // A timeout returns no value and leaves the attempt running; a later wait can still collect
    // it.
    return std::nullopt;
  }
  return *op_->result;
}

bool Connecting::ready() const {
  // Without an operation, wait() returns at once, so this counts as ready.
  if (!op_) return true;
  std::lock_guard lock(op_->m);
  return op_->result.has_value();
}

// ---------------------------------------------------------------------------
// Connection

namespace {
// Why a connection that is not there is closed; the calls that need one fail with it.
Error no_connection() {
  return Error{Errc::connection_closed, "no connection"};
}
}  // namespace

Result<SendStream> Connection::open_uni() {
  if (!lease_) return fail(no_connection());
  auto s = ZARN_TRY(lease_->core->open_uni(lease_->shared->serial));
  return SendStream(lease_, std::move(s));
}

Result<RecvStream> Connection::accept_uni() {
  if (!lease_) return fail(no_connection());
  detail::ConnShared& sh = *lease_->shared;
  std::unique_lock lock(sh.m);
  // Wakes when the loop delivers the first unidirectional stream or closes the connection; because
  // first_uni is tested before closed, a stream that arrived before the close is still handed out.
  sh.cv.wait(lock, [&] { return sh.first_uni != nullptr || sh.closed.has_value(); });
  if (sh.first_uni == nullptr) return fail(*sh.closed);
  // Only one RecvStream per connection can come from here; the second call fails even though the
  // stream may still be open.
  if (sh.first_uni_taken) {
    return fail(Errc::stream_unavailable, "the first stream of this connection was already taken");
  }
  sh.first_uni_taken = true;
  return RecvStream(lease_, sh.first_uni);
}

void Connection::close(std::uint64_t app_error_code) {
  // The close goes to the loop by serial; a connection without a lease does nothing.
  if (lease_) lease_->core->close_connection(lease_->shared->serial, app_error_code);
}

Error Connection::wait_closed() {
  if (!lease_) return no_connection();
  detail::ConnShared& sh = *lease_->shared;
  std::unique_lock lock(sh.m);
  sh.cv.wait(lock, [&] { return sh.closed.has_value(); });
  return *sh.closed;
}

const std::string& Connection::alpn() const {
  static const std::string kNone;
  return lease_ ? lease_->shared->alpn : kNone;
}

const std::string& Connection::remote_id() const {
  static const std::string kNone;
  return lease_ ? lease_->shared->remote_id : kNone;
}

const std::string& Connection::remote_addr() const {
  static const std::string kNone;
  return lease_ ? lease_->shared->remote_addr : kNone;
}

// ---------------------------------------------------------------------------
// SendStream

SendStream::SendStream(SendStream&&) noexcept = default;

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    lease_ = std::move(o.lease_);
    s_ = std::move(o.s_);
  }
  return *this;
}

SendStream::~SendStream() {
  release();
}

void SendStream::release() {
  if (s_) {
    bool kick = false;
    {
      std::lock_guard lock(s_->m);
      // Dropping a stream without finish() ends it with a FIN rather than leaving it open; a
      // stream that already failed is left alone. If a kick is already posted, that kick sees the
      // new fin, so no second one is sent.
      if (!s_->fin && !s_->error) {
        s_->fin = true;
        kick = !s_->kick_posted;
        s_->kick_posted = true;
      }
    }
    if (kick) lease_->core->kick(lease_->shared->serial, s_);
  }
  s_.reset();
  lease_.reset();
}

std::int64_t SendStream::id() const {
  return s_ ? s_->id : -1;
}

Result<void> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  if (!s_) return fail(Errc::stream_unavailable, "no stream");
  detail::SendShared& s = *s_;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    bool kick = false;
    {
      std::unique_lock lock(s.m);
      // Hysteresis: a writer that reached 8 MiB unacknowledged sleeps until it drops to 4 MiB
      // (kSendResume), not just below the limit, so it wakes once per large batch of
      // acknowledgements instead of for each one. writer_waiting tells the loop someone needs a
      // notify.
      if (s.unacked >= detail::kSendBufferLimit) {
        s.writer_waiting = true;
        s.cv.wait(lock,
                  [&] { return s.error.has_value() || s.fin || s.unacked <= detail::kSendResume; });
        s.writer_waiting = false;
      }
      if (s.error) return fail(*s.error);
      // Once finish() or release() has run, every later write fails, even one that was waiting for
      // room.
      if (s.fin) return fail(Errc::stream_unavailable, "stream already finished");
      std::size_t room = detail::kSendBufferLimit - s.unacked;
      // Worked example: with unacked at 8,300,000 and 1 MiB left to write, room is 8,388,608 -
      // 8,300,000 = 88,608, so n is 88,608; unacked then equals the limit and the next pass waits.
      std::size_t n = std::min({bytes.size() - pos, detail::kSendChunk, room});
      auto first = bytes.begin() + static_cast<std::ptrdiff_t>(pos);
      auto last = first + static_cast<std::ptrdiff_t>(n);
      // Small writes share chunks; the loop has not taken the inbox yet.
      if (!s.inbox.empty() && s.inbox.back().capacity() - s.inbox.back().size() >= n) {
        s.inbox.back().insert(s.inbox.back().end(), first, last);
      } else {
        // A fresh chunk holds at least kSendSmall (64 KiB), so a 100-byte write leaves room for
        // the next few hundred small writes to append to it until the loop takes the inbox;
        // take_buffer reuses an acknowledged chunk when one is large enough.
        s.inbox.push_back(detail::take_buffer(s.spare, std::max(n, detail::kSendSmall)));
        s.inbox.back().insert(s.inbox.back().end(), first, last);
      }
      s.unacked += n;
      pos += n;
      // One kick covers everything queued until the loop clears kick_posted, so a burst of writes
      // posts a single command.
      if (!s.kick_posted) {
        s.kick_posted = true;
        kick = true;
      }
    }
    if (kick) lease_->core->kick(lease_->shared->serial, s_);
  }
  return {};
}

Result<void> SendStream::finish() {
  if (!s_) return fail(Errc::stream_unavailable, "no stream");
  bool kick = false;
  {
    std::lock_guard lock(s_->m);
    if (s_->error) return fail(*s_->error);
    // Repeating finish() succeeds without posting again; a failed stream reports its error
    // instead.
    if (s_->fin) return {};
    s_->fin = true;
    if (!s_->kick_posted) {
      s_->kick_posted = true;
      kick = true;
    }
  }
  if (kick) lease_->core->kick(lease_->shared->serial, s_);
  return {};
}

Result<void> SendStream::wait_acknowledged() {
  if (!s_) return fail(Errc::stream_unavailable, "no stream");
  std::unique_lock lock(s_->m);
  // done covers the end of the stream as well, so a writer that never calls finish() returns from
  // here only on an error.
  s_->cv.wait(lock, [&] { return s_->done || s_->error.has_value(); });
  if (s_->done) return {};
  return fail(*s_->error);
}

// ---------------------------------------------------------------------------
// RecvStream

RecvStream::RecvStream(RecvStream&&) noexcept = default;

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    lease_ = std::move(o.lease_);
    s_ = std::move(o.s_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  release();
}

void RecvStream::release() {
  // Tells the loop the program no longer reads this stream; the lease goes last, after the call
  // that needs its core.
  if (s_) lease_->core->drop_recv(lease_->shared->serial, s_);
  s_.reset();
  lease_.reset();
}

std::int64_t RecvStream::id() const {
  return s_ ? s_->id : -1;
}

Result<void> RecvStream::read_exact(std::span<std::uint8_t> out, std::size_t* bytes_read) {
  // bytes_read reports partial progress even when the call fails, e.g. at end of stream.
  if (bytes_read != nullptr) *bytes_read = 0;
  if (!s_) return fail(Errc::stream_unavailable, "no stream");
  detail::RecvShared& r = *s_;
  std::size_t filled = 0;
  std::unique_lock lock(r.m);
  // Credit goes back in steps: the step is well below the window, so the
  // peer always has room while the reader keeps up.
  auto give_credit = [&] {
    if (r.credit_posted || r.unreported < detail::kCreditStep) return;
    r.credit_posted = true;
    // r.m is released while posting credit, so the reader does not hold its stream lock across the
    // call into the core.
    lock.unlock();
    lease_->core->credit(lease_->shared->serial, s_);
    lock.lock();
  };
  for (;;) {
    while (filled < out.size() && !r.chunks.empty()) {
      auto& front = r.chunks.front();
      std::size_t n = std::min(out.size() - filled, front.size() - r.front_offset);
      std::memcpy(out.data() + filled, front.data() + r.front_offset, n);
      filled += n;
      r.front_offset += n;
      r.buffered -= n;
      r.unreported += n;
      if (r.front_offset == front.size()) {
        // Consumed chunks are kept for reuse up to kSpareChunks (16); beyond that they are freed.
        if (r.spare.size() < detail::kSpareChunks) r.spare.push_back(std::move(front));
        r.chunks.pop_front();
        r.front_offset = 0;
      }
    }
    if (bytes_read != nullptr) *bytes_read = filled;
    if (filled == out.size()) {
      give_credit();
      return {};
    }
    give_credit();
    // End of stream and errors are reported only once the buffered chunks are drained, so bytes
    // that arrived before a FIN or error are still read; eof is checked before error.
    if (r.chunks.empty() && r.eof) {
      return fail(Errc::end_of_stream, filled == 0
                                           ? "stream finished"
                                           : "stream finished after " + std::to_string(filled) +
                                                 " of " + std::to_string(out.size()) + " bytes");
    }
    if (r.chunks.empty() && r.error) return fail(*r.error);
    // Worked example: a 1 MiB read with nothing buffered sets want to 256 KiB, so the reader is
    // woken after 256 KiB arrives, copies it (returning credit as it goes) and waits again for the
    // rest.
    r.want = std::min(out.size() - filled, detail::kRecvWake);
    r.cv.wait(lock, [&] { return r.buffered >= r.want || r.eof || r.error.has_value(); });
    r.want = 0;
  }
}

// The partial byte count is not reported here; on failure the vector is discarded.
Result<std::vector<std::uint8_t>> RecvStream::read_exact(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  ZARN_TRY(read_exact(std::span<std::uint8_t>(out)));
  return out;
}

// ---------------------------------------------------------------------------
// Router

namespace detail {

// Shared by the Router and its acceptor thread; workers and stopping are guarded by m, handlers
// are fixed once spawned.
struct RouterState {
  std::shared_ptr<Core> core;
  std::vector<std::pair<std::string, std::shared_ptr<ProtocolHandler>>> handlers;
  runtime::Receiver<Connection> incoming;
  std::thread acceptor;
  bool spawned = false;

  struct Worker {
    std::thread thread;
    std::uint64_t serial = 0;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex m;
  std::list<Worker> workers;
  bool stopping = false;

  void reap_finished() {
    std::list<Worker> done;
    {
      std::lock_guard lock(m);
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->finished->load()) {
          // Finished workers are moved out under the lock and joined outside it, so a join never
          // holds up accept_loop or stop.
          done.splice(done.end(), workers, it++);
        } else {
          ++it;
        }
      }
    }
    for (Worker& w : done) w.thread.join();
  }

  void accept_loop() {
    for (;;) {
      std::optional<Connection> conn = incoming.recv();
      if (!conn) return;
      // Reaping before the limit check keeps finished handlers from counting toward
      // kMaxHandlerThreads.
      reap_finished();
      std::shared_ptr<ProtocolHandler> handler;
      for (auto& [alpn, h] : handlers) {
        // No break: when a protocol was registered twice, the last handler wins.
        if (alpn == conn->alpn()) handler = h;
      }
      std::lock_guard lock(m);
      if (handler == nullptr || stopping || workers.size() >= kMaxHandlerThreads) {
        conn->close();
        continue;
      }
      Worker& w = workers.emplace_back();
      // The serial is kept so stop() can close the connection this worker holds and wake its
      // handler.
      w.serial = conn->lease_->shared->serial;
      // The flag is shared with the thread, so the thread's copy stays valid however the list node
      // moves between lists.
      w.thread = std::thread([handler, c = std::move(*conn), finished = w.finished]() mutable {
        handler->accept(std::move(c));
        finished->store(true);
      });
    }
  }

  void stop() {
    // Order matters: stopping makes the acceptor reject new connections, detaching ends its queue,
    // and joining it before taking the workers means no worker can be added after the swap.
    if (!spawned) return;
    {
      std::lock_guard lock(m);
      stopping = true;
    }
    core->detach_router();
    if (acceptor.joinable()) acceptor.join();
    std::list<Worker> all;
    {
      std::lock_guard lock(m);
      all.swap(workers);
    }
    // Handlers blocked on their connection wake up once it is closed.
    for (Worker& w : all) core->close_connection(w.serial, 0);
    for (Worker& w : all) w.thread.join();
  }
};

}  // namespace detail

namespace {

class FunctionHandler final : public ProtocolHandler {
 public:
  explicit FunctionHandler(std::function<void(Connection)> f) : f_(std::move(f)) {}
  void accept(Connection connection) override { f_(std::move(connection)); }

 private:
  std::function<void(Connection)> f_;
};

}  // namespace

Router::Router(Endpoint& endpoint) : state_(std::make_shared<detail::RouterState>()) {
  // A closed endpoint leaves core null, and spawn() then fails with endpoint_closed.
  state_->core = endpoint.core_;
}

Router::Router(Router&&) noexcept = default;

Router& Router::operator=(Router&& o) noexcept {
  if (this != &o) {
    if (state_) state_->stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

Router::~Router() {
  if (state_) state_->stop();
}

Router& Router::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
  // Handlers added after spawn are ignored without an error.
  if (state_ && !state_->spawned)
    state_->handlers.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}

Router& Router::accept(std::string alpn, std::function<void(Connection)> handler) {
  return accept(std::move(alpn), std::make_shared<FunctionHandler>(std::move(handler)));
}

Result<void> Router::spawn() {
  if (!state_ || !state_->core) {
    return fail(Errc::endpoint_closed, "endpoint closed");
  }
  if (state_->spawned) return fail(Errc::invalid_config, "router already spawned");
  std::vector<std::string> alpns;
  for (auto& [alpn, h] : state_->handlers) {
    // A TLS ALPN protocol name is length-prefixed with one byte, so it must be 1 to 255 bytes
    // long.
    if (alpn.empty() || alpn.size() > 255 || h == nullptr) {
      return fail(Errc::invalid_config, "bad protocol name or handler");
    }
    alpns.push_back(alpn);
  }
  auto attached = ZARN_TRY(state_->core->attach_router(std::move(alpns)));
  state_->incoming = std::move(attached);
  state_->spawned = true;
  // The raw pointer stays valid because stop(), run by the destructor and by move-assignment,
  // joins the acceptor before the state can go away.
  state_->acceptor = std::thread([s = state_.get()] { s->accept_loop(); });
  return {};
}

}  // namespace zarn::p2p
