#pragma once

// The peer-to-peer QUIC endpoint.
//
// An Endpoint owns its UDP sockets and one event-loop thread that runs every
// QUIC connection of the endpoint; nothing else touches the QUIC state. The
// rest of the program talks to it only through the thread-safe handles below
// (Connecting, Connection, SendStream, RecvStream, Router), whose blocking
// calls wait on the loop's answers. Dropping the Endpoint closes its
// connections, wakes every waiting handle with an error and joins the loop.
//
//   auto ep = Endpoint::bind();                       // new key, sockets, loop
//   std::string ticket = *write_ticket(ep->addr());   // what peers dial
//   Router router(*ep);
//   router.accept("zarn-chat-media/0", handler).spawn();  // handler->accept(conn)
//                                                         //   conn.accept_uni()->read_exact(n)
//   auto conn = ep->connect(*parse_ticket(other), "zarn-chat-media/0").wait();
//   auto out = conn->open_uni();  out->write_all(bytes);  out->finish();
//
// The waiting calls (Connecting::wait, open_uni, accept_uni, write_all,
// read_exact) block their thread; keep them off the UI thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/error.hpp"

namespace zarn::p2p {

namespace detail {
class Core;
struct ConnShared;
struct ConnLease;
struct SendShared;
struct RecvShared;
struct ConnectOp;
struct RouterState;
}  // namespace detail

struct EndpointConfig {
  // Socket addresses to bind, one UDP socket each ("0.0.0.0:0", "[::1]:5000").
  // The default binds all interfaces of both families on a free port.
  std::vector<std::string> bind_addrs{"0.0.0.0:0", "[::]:0"};
  // Relay URLs to advertise in the address; they are not dialled.
  std::vector<std::string> relays;
  // The endpoint's key (32 private then 32 public bytes, as
  // Endpoint::secret_key gives it); none: a fresh key. A kept key keeps the
  // endpoint id, and so the ticket, across restarts.
  std::optional<std::array<std::uint8_t, 64>> secret_key;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  // Probes sent after this long without traffic, so that an idle connection
  // stays up and a peer that vanished is noticed by the idle timeout; none:
  // no probes.
  std::optional<std::chrono::milliseconds> keep_alive;
  // The nice value the endpoint's network thread asks for as it starts, for
  // traffic that must not wait for the processor (call media); best effort:
  // refused (no privilege), the thread runs at the default. None: default.
  std::optional<int> thread_nice;

  // Loopback only (127.0.0.1, a free port): what tests and benchmarks use.
  static EndpointConfig loopback();
};

class Connection;

// The pending result of Endpoint::connect.
class Connecting {
 public:
  Connecting() = default;
  // Blocks until the handshake completes or fails.
  Result<Connection> wait();
  // Waits at most `timeout`; nothing when the attempt is still running.
  std::optional<Result<Connection>> wait_for(std::chrono::milliseconds timeout);
  bool ready() const;

 private:
  friend class detail::Core;
  friend class Endpoint;
  explicit Connecting(std::shared_ptr<detail::ConnectOp> op) : op_(std::move(op)) {}
  std::shared_ptr<detail::ConnectOp> op_;
};

// The sending half of a unidirectional stream. Writes copy the bytes into the
// endpoint; a write waits while too many bytes are still unacknowledged, so a
// slow peer slows the writer down instead of growing memory. Dropping an
// unfinished stream finishes it.
class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  Result<void> write_all(std::span<const std::uint8_t> bytes);
  // Ends the stream after the bytes written so far; further writes fail.
  Result<void> finish();
  // Blocks until the peer has acknowledged everything written and the end of
  // the stream, or the stream or connection failed.
  Result<void> wait_acknowledged();
  std::int64_t id() const;

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnLease> lease, std::shared_ptr<detail::SendShared> s)
      : lease_(std::move(lease)), s_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::ConnLease> lease_;
  std::shared_ptr<detail::SendShared> s_;
};

// The receiving half of a unidirectional stream.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  // Fills `out` completely, or fails: Errc::end_of_stream when the stream
  // finished first (a clean end), any other code for a reset or a lost
  // connection. `bytes_read`, when given, tells how many bytes were filled.
  Result<void> read_exact(std::span<std::uint8_t> out, std::size_t* bytes_read = nullptr);
  Result<std::vector<std::uint8_t>> read_exact(std::size_t n);
  std::int64_t id() const;

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnLease> lease, std::shared_ptr<detail::RecvShared> s)
      : lease_(std::move(lease)), s_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::ConnLease> lease_;
  std::shared_ptr<detail::RecvShared> s_;
};

// A QUIC connection. Copies share the connection; when the last copy and the
// last stream of it are gone, the endpoint closes it gracefully once the
// peer has acknowledged everything sent.
class Connection {
 public:
  Connection() = default;

  // Opens a unidirectional stream to the peer.
  Result<SendStream> open_uni();
  // Waits for the peer's first unidirectional stream. Only that stream is
  // delivered; later streams of the connection are never read, and a second
  // call fails with Errc::stream_unavailable.
  Result<RecvStream> accept_uni();
  // Closes the connection now with an application error code; unsent and
  // unacknowledged data is dropped.
  void close(std::uint64_t app_error_code = 0);
  // Blocks until the connection is gone, giving the reason.
  Error wait_closed();

  const std::string& alpn() const;
  // The peer's endpoint id, proved in the handshake: the one dialled, or on
  // an accepted connection the one the dialling endpoint presented.
  const std::string& remote_id() const;
  // The peer's socket address as "ip:port" or "[ip6]:port".
  const std::string& remote_addr() const;
  bool valid() const { return lease_ != nullptr; }

 private:
  friend class detail::Core;
  friend struct detail::RouterState;
  explicit Connection(std::shared_ptr<detail::ConnLease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<detail::ConnLease> lease_;
};

class Endpoint {
 public:
  // Makes a new Ed25519 key and certificate, binds the sockets and starts the
  // loop thread.
  static Result<Endpoint> bind(const EndpointConfig& config = {});

  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();

  // The endpoint id: 64 lowercase hex digits of the Ed25519 public key.
  const std::string& id() const;
  // The key, to keep it for the next start (see EndpointConfig::secret_key).
  std::array<std::uint8_t, 64> secret_key() const;
  // The current address: the id, an "Ip" entry per usable local address of
  // each socket, then the configured relays.
  EndpointAddr addr() const;

  // Dials the "Ip" entries of `addr` (all at once; the first handshake that
  // completes wins) for the protocol `alpn`. The peer's certificate key must
  // equal addr.id.
  Connecting connect(const EndpointAddr& addr, std::string_view alpn);

  // Closes every connection and stops the loop thread; the same as dropping.
  void close();

 private:
  friend class Router;
  explicit Endpoint(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

// Called for each accepted connection of its protocol, on a thread of the
// router's own; the connection stays open until the handler has returned and
// dropped every copy of it.
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  virtual void accept(Connection connection) = 0;
  virtual std::string debug_text() const { return "ProtocolHandler"; }
};

// Hands each incoming connection to the handler registered for its ALPN;
// connections asking for another protocol are refused in the handshake.
// Dropping the router stops accepting, closes the connections it handed out
// and joins the handler threads.
class Router {
 public:
  explicit Router(Endpoint& endpoint);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  Router& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
  Router& accept(std::string alpn, std::function<void(Connection)> handler);
  // Starts accepting. Fails when another router already runs on the endpoint,
  // an ALPN is empty or longer than 255 bytes, or the endpoint is closed.
  Result<void> spawn();

 private:
  std::shared_ptr<detail::RouterState> state_;
};

// Upper bound of handler threads one router runs at once; more incoming
// connections are closed.
inline constexpr std::size_t kMaxHandlerThreads = 64;

}  // namespace zarn::p2p
