#pragma once

// The call media transport of a live run: a peer-to-peer QUIC endpoint, one
// connection to each other participant (a full mesh), each carrying one
// unidirectional stream of length-prefixed media frames.
//
// Threads. The UI thread uses the transport only through the operations of
// MediaTransport and never waits in them: it offers frames to bounded queues
// and takes received frames from one. Behind the queues:
//   - one writer thread per connected peer (owned by the transport, joined
//     when it is dropped) waits for the handshake, then for frames of its
//     queue, and writes them to the peer's stream; a slow peer only fills
//     its own queue;
//   - the endpoint's router runs one handler per incoming connection on
//     threads of its own; each reads frames and offers them to `incoming`;
//   - the transport's runtime (2 workers) binds the endpoint at start.
// The writers get threads of their own rather than runtime tasks because
// each one waits for the whole life of its connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "media/transport.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace chat {

// The application protocol of media connections.
inline constexpr std::string_view MEDIA_ALPN = "zarn-chat-media/0";

// What the receiving side shares with the transport: the endpoint ids it
// may accept media from, and counters for diagnostics and tests.
class MediaReceiveState {
 public:
  // Media is taken only from endpoints this transport was asked to connect
  // to, that is from the other participants of the call: anybody else who
  // reaches the socket could otherwise speak in the call under any name.
  void allow(std::string endpoint_id);
  bool allowed(std::string_view endpoint_id) const;
  // Waits up to `grace` for the endpoint to be allowed. Both sides of a call
  // connect when they see each other's ticket, so one side's connection may
  // arrive a moment before this side is asked to connect back; it is held
  // that long rather than dropped with the frames it carries. Gives false at
  // once after close().
  bool wait_allowed(std::string_view endpoint_id, std::chrono::milliseconds grace) const;
  // Ends every wait (the transport is going away).
  void close();

  std::atomic<std::uint64_t> streams{0};              // media streams accepted
  std::atomic<std::uint64_t> connections_refused{0};  // from endpoints not allowed
  std::atomic<std::uint64_t> frames_decoded{0};       // frames read off the streams
  std::atomic<std::uint64_t> frames_dropped{0};       // of those, dropped: incoming was full

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::unordered_set<std::string> allowed_;
  bool closed_ = false;
};

// How long a connection from an endpoint not (yet) among the participants is
// held before it is dropped.
inline constexpr std::chrono::milliseconds MEDIA_ADMISSION_GRACE{3000};

// Accepts media connections from allowed endpoints: reads the first
// unidirectional stream of each and offers its frames to the transport's
// incoming queue without waiting. Other connections are dropped at once.
class MediaProtocol final : public zarn::p2p::ProtocolHandler {
 public:
  MediaProtocol(zarn::runtime::Sender<MediaFrame> incoming,
                std::shared_ptr<MediaReceiveState> state)
      : incoming_(std::move(incoming)), state_(std::move(state)) {}

  void accept(zarn::p2p::Connection connection) override;
  std::string debug_text() const override { return "MediaProtocol"; }

 private:
  zarn::runtime::Sender<MediaFrame> incoming_;
  std::shared_ptr<MediaReceiveState> state_;
};

// A bound endpoint with its router running and its ticket written.
struct BoundMediaEndpoint {
  zarn::p2p::Endpoint endpoint;
  zarn::p2p::Router router;
  std::string ticket;
};

// Binds an endpoint (a new key each time, so a new ticket), starts its router
// with MediaProtocol on MEDIA_ALPN and writes the endpoint's address as the
// ticket. Errors are plain texts.
std::expected<BoundMediaEndpoint, std::string> bind_media_endpoint(
    zarn::runtime::Sender<MediaFrame> incoming, std::shared_ptr<MediaReceiveState> state,
    const zarn::p2p::EndpointConfig& config);

class PeerMediaTransport final : public MediaTransport {
  struct Passkey {};

 public:
  // Builds the runtime, binds the endpoint (the calling thread waits) and
  // gives the running transport, or why it could not start.
  static std::expected<std::unique_ptr<PeerMediaTransport>, std::string> start(
      const zarn::p2p::EndpointConfig& config);

  PeerMediaTransport(Passkey, zarn::runtime::Runtime runtime, BoundMediaEndpoint bound,
                     zarn::runtime::Receiver<MediaFrame> incoming,
                     std::shared_ptr<MediaReceiveState> state);
  PeerMediaTransport(const PeerMediaTransport&) = delete;
  PeerMediaTransport& operator=(const PeerMediaTransport&) = delete;
  // Closes every queue and connection, stops the endpoint and joins the
  // writer threads and the runtime.
  ~PeerMediaTransport() override;

  bool is_networked() const override { return true; }
  std::string local_ticket() const override { return ticket_; }
  // False for the local ticket and for text that is not an endpoint address;
  // true when the peer was already connected or a connection is now started.
  // From then on the peer's own media connections are accepted too.
  bool connect(std::string_view ticket) override;
  void publish_kind(MediaKind kind) override { announced_.publish_kind(kind); }
  void unpublish_kind(MediaKind kind) override { announced_.unpublish_kind(kind); }
  void add_participant(MediaParticipant participant) override {
    announced_.add_participant(std::move(participant));
  }
  // Encodes the frame once and offers it to every peer's queue: a full queue
  // misses this frame, a closed one (its writer ended) is removed. True when
  // at least one peer took it.
  bool send_frame(MediaFrame frame) override;
  std::vector<MediaFrame> drain_received() override;

  const std::vector<MediaKind>& published_kinds() const { return announced_.published_kinds(); }
  const std::vector<MediaParticipant>& participants() const { return announced_.participants(); }
  std::size_t peer_count() const { return peer_queues_.size(); }
  bool has_peer(std::string_view ticket) const;
  // Writer threads started so far (one per successful new connect).
  std::uint64_t writers_started() const { return writers_started_; }
  const MediaReceiveState& receive_state() const { return *state_; }

 private:
  // The bytes of one frame as it goes on the stream (length prefix
  // included), shared by every peer's queue.
  using EncodedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

  struct Writer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap_writers();

  std::string ticket_;
  MediaAnnouncements announced_;
  std::optional<zarn::runtime::Runtime> runtime_;
  std::optional<zarn::p2p::Endpoint> endpoint_;
  std::optional<zarn::p2p::Router> router_;
  zarn::runtime::Receiver<MediaFrame> incoming_;
  std::shared_ptr<MediaReceiveState> state_;
  std::unordered_map<std::string, zarn::runtime::Sender<EncodedFrame>> peer_queues_;
  std::vector<Writer> writers_;
  std::uint64_t writers_started_ = 0;
};

// True when DBUS_SESSION_BUS_ADDRESS or WAYLAND_DISPLAY is set (an empty
// value counts as set): a desktop session, where calls go over the network.
bool media_desktop_session();

// The endpoint configuration of a live run: every interface, unless
// ZARN_CHAT_MEDIA_BIND names the socket addresses to bind, comma-separated
// (for example "127.0.0.1:0" to keep a test run on loopback).
zarn::p2p::EndpointConfig media_endpoint_config_from_env();

// The transport ChatApp starts with: the peer-to-peer transport in a desktop
// session when its endpoint binds, the loopback transport otherwise. Nothing
// is shown to the user; the call simply stays local. The calling thread
// waits while the endpoint binds.
std::unique_ptr<MediaTransport> start_media_transport();
// The same with the endpoint configuration given by the caller.
std::unique_ptr<MediaTransport> start_media_transport(const zarn::p2p::EndpointConfig& config);

}  // namespace chat
