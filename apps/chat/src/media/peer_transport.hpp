#pragma once

// The call media transport of a live run: a peer-to-peer QUIC endpoint, one
// connection to each other participant (a full mesh), each carrying one
// unidirectional stream of length-prefixed media frames.
//
// Threads. The UI thread uses the transport only through the operations of
// MediaTransport and never waits in them: it offers frames to bounded queues
// and takes received frames from one. The microphone's thread sends too:
// send_frame may run beside the UI thread's operations (the peers' queues
// are guarded by a lock held for a few map operations). Behind the queues:
//   - one writer thread per connected peer (owned by the transport, joined
//     when it is dropped) waits for the handshake, then for frames of its
//     queue, and writes them to the peer's stream; a slow peer only fills
//     its own queue;
//   - the router hands each incoming connection to the receive hub, which
//     reads a member's connection on a reader thread of its own and offers
//     its frames to `incoming` (see receive_hub.hpp);
//   - the transport's runtime (2 workers) binds the endpoint at start and
//     runs the hub's timers.
// The writers get threads of their own rather than runtime tasks because
// each one waits for the whole life of its connection.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "media/receive_hub.hpp"
#include "media/transport.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace chat {

// The application protocol of media connections.
inline constexpr std::string_view MEDIA_ALPN = "zarn-chat-media/0";

// Hands every incoming media connection to the receive hub, which decides
// whether it is read, held or closed; never waits, so no connection keeps
// one of the router's handler threads.
class MediaProtocol final : public zarn::p2p::ProtocolHandler {
 public:
  explicit MediaProtocol(std::shared_ptr<MediaReceiveHub> hub) : hub_(std::move(hub)) {}

  void accept(zarn::p2p::Connection connection) override { hub_->offer(std::move(connection)); }
  std::string debug_text() const override { return "MediaProtocol"; }

 private:
  std::shared_ptr<MediaReceiveHub> hub_;
};

// A bound endpoint with its router running and its ticket written.
struct BoundMediaEndpoint {
  zarn::p2p::Endpoint endpoint;
  zarn::p2p::Router router;
  std::string ticket;
};

// Binds an endpoint (a new key each time, so a new ticket), starts its router
// with MediaProtocol on MEDIA_ALPN and writes the endpoint's address as the
// ticket. Errors keep the endpoint's code; their text says which step failed
// ("bind: ...", "router: ...", "ticket: ...").
zarn::p2p::Result<BoundMediaEndpoint> bind_media_endpoint(std::shared_ptr<MediaReceiveHub> hub,
                                                          const zarn::p2p::EndpointConfig& config);

class PeerMediaTransport final : public MediaTransport {
  struct Passkey {};

 public:
  // Builds the runtime, binds the endpoint (the calling thread waits) and
  // gives the running transport, or why it could not start. A runtime that
  // cannot be had is reported as Errc::bind_failed: no endpoint was bound.
  static zarn::p2p::Result<std::unique_ptr<PeerMediaTransport>> start(
      const zarn::p2p::EndpointConfig& config, MediaAdmissionLimits limits = {});

  PeerMediaTransport(Passkey, zarn::runtime::Runtime runtime, BoundMediaEndpoint bound,
                     zarn::runtime::Receiver<ReceivedMediaFrame> incoming,
                     std::shared_ptr<MediaReceiveHub> hub);
  PeerMediaTransport(const PeerMediaTransport&) = delete;
  PeerMediaTransport& operator=(const PeerMediaTransport&) = delete;
  // Closes every queue and connection, stops the endpoint and joins the
  // writer threads and the runtime.
  ~PeerMediaTransport() override;

  bool is_networked() const override { return true; }
  std::string local_ticket() const override { return ticket_; }
  // False for the local ticket and for text that is not an endpoint address;
  // true when the peer was already connected or a connection is now started.
  // Connecting admits nobody: that follows set_call_members.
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
  // Frames whose sender is, at this moment, a member speaking from its own
  // endpoint; anything else that was still queued is dropped.
  std::vector<MediaFrame> drain_received() override;
  // Admission follows the members: each member's ticket endpoint id may
  // speak under the member's user id. Connections of endpoints that are no
  // longer members are closed, and peers whose ticket is no longer a
  // member's are let go (their writer finishes its stream).
  void set_call_members(std::span<const CallMember> members) override;
  std::vector<std::string> take_video_losses() override { return hub_->take_video_losses(); }
  // Runs on a reader thread after each frame it queues.
  void set_receive_wake(std::function<void()> wake) override {
    incoming_.set_wake_hook(std::move(wake));
  }
  // Readers hand microphone frames to the sink as they read them.
  void set_audio_sink(std::shared_ptr<ReceivedAudioSink> sink) override {
    hub_->set_audio_sink(std::move(sink));
  }

  const std::vector<MediaKind>& published_kinds() const { return announced_.published_kinds(); }
  const std::vector<MediaParticipant>& participants() const { return announced_.participants(); }
  std::size_t peer_count() const;
  bool has_peer(std::string_view ticket) const;
  // Writer threads started so far (one per successful new connect).
  std::uint64_t writers_started() const { return writers_started_; }
  // Copies of frames a peer missed because its queue was full.
  std::uint64_t frames_refused() const { return frames_refused_.load(std::memory_order_relaxed); }
  const MediaReceiveHub& receive_state() const { return *hub_; }

 private:
  // The bytes of one frame as it goes on the stream (length prefix
  // included), shared by every peer's queue.
  using EncodedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

  struct Writer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap_writers();
  // Frames still queued from a sender that `before` admitted and admission
  // no longer does are dropped: kept, they would be drained as soon as it
  // came back, and its new stay would begin with the end of its last one.
  void drop_queued_of_departed(const MediaAdmission& before);

  std::string ticket_;
  MediaAnnouncements announced_;
  std::optional<zarn::runtime::Runtime> runtime_;
  std::optional<zarn::p2p::Endpoint> endpoint_;
  std::optional<zarn::p2p::Router> router_;
  zarn::runtime::Receiver<ReceivedMediaFrame> incoming_;
  // Frames taken off `incoming_` while dropping a departed sender's, to be
  // drained before it.
  std::deque<ReceivedMediaFrame> kept_;
  std::shared_ptr<MediaReceiveHub> hub_;
  std::vector<CallMember> members_;
  MediaAdmission admission_;  // the UI thread's copy of what the hub admits
  // Guards peer_queues_: send_frame runs on the microphone's thread too.
  mutable std::mutex peers_mutex_;
  std::unordered_map<std::string, zarn::runtime::Sender<EncodedFrame>> peer_queues_;
  std::vector<Writer> writers_;
  std::uint64_t writers_started_ = 0;
  std::atomic<std::uint64_t> frames_refused_ = 0;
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
