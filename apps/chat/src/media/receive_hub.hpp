#pragma once

// The receiving side of the peer-to-peer media transport: who may be heard,
// and the connections that carry what they send.
//
// Admission follows the call. The UI thread tells the hub which endpoint ids
// belong to the other members of the current call (the ids of their tickets)
// and under which user names each may speak. A frame is used only when its
// sender name is a member whose ticket's endpoint id is the connection's
// authenticated id; any other frame ends that connection. An endpoint that
// stops being a member (its participant left, or published a new ticket)
// has its connections closed.
//
// Live media would rather be lost than late: a reader that finds the
// received-frame queue full makes room at once by dropping the oldest frame
// waiting there, and never waits, so delay cannot build up in the
// connection behind it. A sender whose camera or screen frame was dropped is
// noted, so that the UI thread can ask it for a key frame.
//
// Microphone frames of admitted senders go straight from the reader to the
// audio sink when there is one (the call's audio thread), so that call
// audio never waits for the UI thread.
//
// Router threads never wait here. An incoming connection from a member gets
// a reader thread of its own; one from an endpoint that is not (yet) a member
// is held for a short grace period, because both sides of a call dial when
// they see each other's ticket and the other side's connection may arrive a
// moment before this side learns of it. Held connections are bounded per
// source address and in total, so a stranger cannot keep real participants
// out by opening connections faster than they expire.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "media/frame.hpp"
#include "media/transport.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace chat {

// A frame as a reader hands it to the UI thread, with the authenticated id
// of the endpoint whose connection carried it.
struct ReceivedMediaFrame {
  std::string endpoint;
  MediaFrame frame;
};

// Endpoint id -> the user names its frames may carry (normally one).
using MediaAdmission = std::unordered_map<std::string, std::vector<std::string>>;

// True when `name` may be carried by a connection from `endpoint`.
bool media_sender_admitted(const MediaAdmission& admission, std::string_view endpoint,
                           std::string_view name);

struct MediaAdmissionLimits {
  // How long a connection from an endpoint that is not a member is held.
  std::chrono::milliseconds grace{3000};
  // Held connections from one source address (IP, without the port).
  std::size_t held_per_source = 8;
  // Held connections in all.
  std::size_t held_total = 256;
};

// The source address of a "ip:port" or "[ip6]:port" text: what precedes the
// last colon.
std::string_view media_source_address(std::string_view remote_addr);

// Made with std::make_shared: expiry timers reach it through a weak pointer.
class MediaReceiveHub : public std::enable_shared_from_this<MediaReceiveHub> {
 public:
  MediaReceiveHub(zarn::runtime::Sender<ReceivedMediaFrame> incoming, zarn::runtime::Handle timers,
                  MediaAdmissionLimits limits = {});
  MediaReceiveHub(const MediaReceiveHub&) = delete;
  MediaReceiveHub& operator=(const MediaReceiveHub&) = delete;
  ~MediaReceiveHub();

  // A router thread hands over an incoming media connection; returns at once.
  void offer(zarn::p2p::Connection connection);

  // The UI thread sets the members of the current call. Readers of endpoints
  // no longer admitted are closed; held connections of newly admitted
  // endpoints are read from now on.
  void admit(MediaAdmission admission);

  bool sender_admitted(std::string_view endpoint, std::string_view name) const;

  // Where readers hand admitted microphone frames from now on, instead of
  // queueing them for the UI thread (none: queued again).
  void set_audio_sink(std::shared_ptr<ReceivedAudioSink> sink);

  // Closes every connection, ends every reader and joins it. Later offers
  // are closed at once.
  void close();

  std::size_t held() const;
  std::size_t readers() const;

  // The senders whose camera or screen frames were dropped since the last
  // call, each once.
  std::vector<std::string> take_video_losses();

  std::atomic<std::uint64_t> streams{0};              // media streams read
  std::atomic<std::uint64_t> connections_held{0};     // held on arrival
  std::atomic<std::uint64_t> connections_refused{0};  // closed: expired, or over the bound
  std::atomic<std::uint64_t> connections_forged{0};   // closed: a frame under another name
  std::atomic<std::uint64_t> frames_decoded{0};       // frames read off the streams
  std::atomic<std::uint64_t> frames_dropped{0};       // of those, dropped: incoming was full
  std::atomic<std::uint64_t> audio_to_sink{0};        // microphone frames given to the sink

 private:
  struct Held {
    std::uint64_t id = 0;
    zarn::p2p::Connection connection;
    std::string endpoint;
    std::string source;
  };
  struct Reader {
    std::uint64_t id = 0;
    std::string endpoint;
    zarn::p2p::Connection connection;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Starts a reader for the connection; the caller holds mutex_. Any earlier
  // reader of the same endpoint is closed (a peer's newest connection is the
  // one its writer uses). Connections to close are appended to `closing`.
  void start_reader_locked(zarn::p2p::Connection connection, std::string endpoint,
                           std::vector<zarn::p2p::Connection>& closing);
  // Moves finished readers to `finished` for joining outside the lock.
  void reap_locked(std::vector<std::thread>& finished);
  void read(zarn::p2p::Connection connection, const std::string& endpoint);
  void expire(std::uint64_t held_id);
  // Counts a frame lost to a full queue and notes a lost video frame's sender.
  void note_dropped(const MediaFrame& frame);

  zarn::runtime::Sender<ReceivedMediaFrame> incoming_;
  zarn::runtime::Handle timers_;
  MediaAdmissionLimits limits_;

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  MediaAdmission admission_;
  std::shared_ptr<ReceivedAudioSink> audio_sink_;
  std::list<Held> held_;
  std::list<Reader> readers_;
  std::vector<std::string> video_losses_;
};

}  // namespace chat
