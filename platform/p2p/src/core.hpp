#pragma once

// The endpoint's core: the loop thread, the sockets and every QUIC connection.
// Everything named "loop-only" is touched by the loop thread alone; the
// *Shared records are the meeting points with the program's threads, each
// guarded by its own mutex.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/channel.hpp"
#include "runtime/event_fd.hpp"
#include "tls.hpp"

namespace zarn::p2p::detail {

// Stream and connection receive windows: several frames of 2 MiB in flight.
inline constexpr std::uint64_t kStreamWindow = 8ull << 20;
inline constexpr std::uint64_t kConnWindow = 16ull << 20;
inline constexpr std::uint64_t kMaxStreamWindow = 16ull << 20;
inline constexpr std::uint64_t kMaxConnWindow = 32ull << 20;
// A writer waits while this many of its bytes are unacknowledged, and goes
// on once no more than kSendResume are.
inline constexpr std::size_t kSendBufferLimit = 8u << 20;
inline constexpr std::size_t kSendResume = kSendBufferLimit / 2;
// Buffers kept for reuse per stream, so that a busy stream does not keep
// asking the allocator (and the kernel) for fresh memory.
inline constexpr std::size_t kSpareChunks = 16;

// Takes a spare buffer of at least `capacity` bytes, or makes one.
inline std::vector<std::uint8_t> take_buffer(std::vector<std::vector<std::uint8_t>>& spare,
                                             std::size_t capacity) {
  while (!spare.empty()) {
    std::vector<std::uint8_t> b = std::move(spare.back());
    spare.pop_back();
    if (b.capacity() >= capacity) {
      b.clear();
      return b;
    }
  }
  std::vector<std::uint8_t> b;
  b.reserve(capacity);
  return b;
}

// A reader waiting for more bytes is woken once this many (or the rest of
// its request) are here.
inline constexpr std::size_t kRecvWake = 256u << 10;
// Size of the pieces a write is cut into on its way to the loop.
inline constexpr std::size_t kSendChunk = 256u << 10;
// Writes smaller than this are gathered into shared chunks of this size.
inline constexpr std::size_t kSendSmall = 64u << 10;
// A reader returns credit to the peer after consuming this much.
inline constexpr std::uint64_t kCreditStep = 512u << 10;
static_assert(kCreditStep * 4 <= kStreamWindow, "credit must return long before the window closes");
inline constexpr std::size_t kCidLen = 18;
// Connections that finished the handshake but wait for the router.
inline constexpr std::size_t kMaxPendingIncoming = 64;
inline constexpr std::size_t kMaxConnections = 1024;
// Handshakes that have not finished: above this many in all, a new client
// must first prove its address with a Retry token; from one source address
// no more than kMaxPendingPerHost are kept, so that one sender cannot fill
// the table and shut everyone else out.
inline constexpr std::size_t kRetryAbove = 32;
inline constexpr std::size_t kMaxPendingPerHost = 64;
// How long a Retry token is good for.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};

template <class T>
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    {
      std::lock_guard lock(m);
      if (value) return;
      value.emplace(std::move(v));
    }
    cv.notify_all();
  }
  T take() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return value.has_value(); });
    return std::move(*value);
  }
};

struct SendShared {
  std::mutex m;
  std::condition_variable cv;
  std::int64_t id = -1;
  std::deque<std::vector<std::uint8_t>> inbox;   // written, not yet taken by the loop
  std::vector<std::vector<std::uint8_t>> spare;  // acknowledged chunks, for reuse
  std::size_t unacked = 0;                       // written and not yet acknowledged
  bool fin = false;                              // finish() was called
  bool done = false;                             // everything, the end included, acknowledged
  bool kick_posted = false;
  bool writer_waiting = false;
  std::optional<Error> error;
};

struct RecvShared {
  std::mutex m;
  std::condition_variable cv;
  std::int64_t id = -1;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::vector<std::vector<std::uint8_t>> spare;  // consumed chunks, for reuse
  std::size_t front_offset = 0;
  std::size_t buffered = 0;
  bool eof = false;  // the peer finished the stream and every byte arrived
  std::optional<Error> error;
  std::size_t want = 0;          // bytes the waiting reader needs, 0 when none waits
  std::uint64_t unreported = 0;  // consumed bytes not yet given back as credit
  bool credit_posted = false;
  bool dropped = false;  // the program let go of the stream
};

struct ConnShared {
  std::uint64_t serial = 0;
  std::string alpn;
  std::string remote_id;
  std::string remote_addr;
  std::mutex m;
  std::condition_variable cv;
  std::optional<Error> closed;
  std::shared_ptr<RecvShared> first_uni;
  bool first_uni_taken = false;
};

// Held by every handle of one connection; its end tells the loop the program
// let go of the connection.
struct ConnLease {
  std::shared_ptr<Core> core;
  std::shared_ptr<ConnShared> shared;
  ConnLease(std::shared_ptr<Core> c, std::shared_ptr<ConnShared> s)
      : core(std::move(c)), shared(std::move(s)) {}
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  ~ConnLease();
};

struct ConnectOp {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<Connection>> result;
  // loop-only
  std::vector<std::uint64_t> attempts;
  int pending = 0;
  std::optional<Error> best_error;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  static Result<std::shared_ptr<Core>> create(const EndpointConfig& config);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void shutdown();
  const std::string& id() const { return identity_.id(); }
  std::array<std::uint8_t, 64> secret_key() const { return identity_.secret_key(); }
  EndpointAddr addr() const;
  Connecting connect(const EndpointAddr& addr, std::string_view alpn);

  // Router support: accepted connections of the given protocols arrive on
  // the returned queue; when it is full, or nobody receives, they are closed.
  Result<runtime::Receiver<Connection>> attach_router(std::vector<std::string> alpns);
  void detach_router();

  // Calls from handles, any thread.
  Result<std::shared_ptr<SendShared>> open_uni(std::uint64_t serial);
  void release(std::uint64_t serial);
  void close_connection(std::uint64_t serial, std::uint64_t app_error_code);
  void kick(std::uint64_t serial, std::shared_ptr<SendShared> s);
  void credit(std::uint64_t serial, std::shared_ptr<RecvShared> r);
  void drop_recv(std::uint64_t serial, std::shared_ptr<RecvShared> r);

  struct Conn;

 private:
  struct SendState;
  using Command = std::function<void()>;

  Core(const EndpointConfig& config, Identity identity);
  void post(Command c);
  void run();
  void run_commands();
  void read_socket(std::size_t index);
  void on_datagram(std::size_t index, const std::uint8_t* data, std::size_t len,
                   const SockAddr& from, const SockAddr& to);
  void accept_new(std::size_t index, const std::uint8_t* data, std::size_t len,
                  const SockAddr& from, const SockAddr& to);
  // Answers a client Initial with a Retry carrying a token for its address.
  void send_retry(std::size_t index, const ngtcp2_pkt_hd& hd, const SockAddr& from,
                  const SockAddr& to);
  // The connection no longer counts as a pending handshake.
  void end_pending(Conn& c);
  void start_attempt(const std::shared_ptr<ConnectOp>& op, std::size_t sock, const SockAddr& remote,
                     const PublicKey& key, const std::string& id, const std::string& alpn);
  // A server connection whose client answered a Retry passes the Retry's
  // source connection id and the token it came back with.
  bool init_conn(Conn& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                 const ngtcp2_cid* original_dcid, std::uint32_t version,
                 const ngtcp2_cid* retry_scid = nullptr, ngtcp2_vec token = {});
  void after_read(Conn& c);
  void handle_timers();
  // Writes what the connection has to send, up to its send quantum, in
  // batches of datagrams.
  void flush(Conn& c);
  struct StreamWrite;
  struct TxBatch;
  // The next stream with data (or a FIN) to send, skipping `skipped`, and
  // its unsent bytes; no stream when only control frames are due.
  StreamWrite next_stream_write(Conn& c, const std::vector<std::int64_t>& skipped);
  // Takes a packet written at the end of the batch; a packet that cannot join
  // it (another path, or larger than its segments) starts the next one.
  void add_packet(Conn& c, TxBatch& batch, const std::uint8_t* out, std::size_t n,
                  const ngtcp2_path& path);
  // Sends the batch gathered so far and starts an empty one.
  void send_tx(Conn& c, TxBatch& batch);
  // Closes the connection on an error ngtcp2 gave while writing.
  void fail_write(Conn& c, int rv);
  // Sends (or queues behind earlier datagrams the socket had no room for);
  // false when the socket is now full.
  bool send_batch(Conn& c, const std::uint8_t* data, std::size_t len, std::size_t segment,
                  const ngtcp2_path& path);
  void drain_pending_out(std::size_t index);
  void fail_read(Conn& c, int rv);
  void close_conn(Conn& c, Error error, std::optional<std::uint64_t> app_code,
                  const ngtcp2_connection_close_error* ccerr);
  void finish_conn(Conn& c, const Error& error);
  void maybe_finish_graceful(Conn& c);
  void establish(Conn& c);
  void resolve_attempt_failure(Conn& c, Error error);
  Conn* find(std::uint64_t serial);
  void register_cid(Conn& c, const ngtcp2_cid& cid);
  void unregister_cid(const ngtcp2_cid& cid);
  void reap();

  // ngtcp2 callbacks
  static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                 std::uint64_t offset, const std::uint8_t* data,
                                 std::size_t datalen, void* user_data, void* stream_user_data);
  static int cb_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                      std::uint64_t datalen, void* user_data, void* stream_user_data);
  static int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                             std::uint64_t app_error_code, void* user_data, void* stream_user_data);
  static int cb_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t final_size,
                             std::uint64_t app_error_code, void* user_data, void* stream_user_data);
  static int cb_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code,
                             void* user_data, void* stream_user_data);
  static int cb_handshake_completed(ngtcp2_conn*, void* user_data);
  static int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                            void* user_data);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);
  static int cb_extend_streams_uni(ngtcp2_conn*, std::uint64_t max_streams, void* user_data);
  static int cb_extend_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t max_data,
                                   void* user_data, void* stream_user_data);
  static void cb_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref);

  EndpointConfig config_;
  Identity identity_;
  std::vector<UdpSocket> sockets_;
  std::optional<runtime::EventFd> wake_;  // set before the loop starts
  std::thread thread_;

  std::mutex cmd_m_;
  std::vector<Command> commands_;
  bool stopped_ = false;  // no more commands are taken

  std::mutex inc_m_;
  std::optional<runtime::Sender<Connection>> incoming_;
  bool inc_closed_ = false;
  std::vector<std::string> alpns_;

  // Keys the Retry tokens of this endpoint.
  std::array<std::uint8_t, 32> retry_secret_{};

  // loop-only
  std::uint64_t next_serial_ = 1;
  // Incoming handshakes not finished, in all and by source address.
  std::size_t pending_total_ = 0;
  std::unordered_map<std::string, std::size_t> pending_hosts_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, std::uint64_t> cids_;
  std::vector<std::uint64_t> dirty_;
  std::vector<std::uint64_t> doomed_;
  std::vector<std::uint8_t> rxbuf_;
  std::vector<std::uint8_t> txbuf_;
  bool stopping_ = false;
  struct OutBatch {
    std::vector<std::uint8_t> data;
    std::size_t segment;
    SockAddr src;
    SockAddr dst;
  };
  // Per socket: datagrams waiting for room in the socket buffer, and the
  // connections waiting to write after them.
  std::vector<std::deque<OutBatch>> pending_out_;
  std::vector<std::uint64_t> waiting_write_;
};

}  // namespace zarn::p2p::detail
