#pragma once

// The call media transport: the one object through which call media leaves
// and enters the application, and its in-process implementation.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/frame.hpp"

namespace chat {

// Another member of the call, as the media pump announces it.
struct MediaParticipant {
  std::string user;       // user id
  std::uint8_t flag = 0;  // always 0 as built by the application
  bool operator==(const MediaParticipant&) const = default;
};

// Another member of the current call with the ticket it published.
struct CallMember {
  std::string user;
  std::string ticket;
  bool operator==(const CallMember&) const = default;
};

// Takes received microphone frames on the thread that received them, so
// that call audio reaches its playback without waiting for the UI thread.
class ReceivedAudioSink {
 public:
  virtual ~ReceivedAudioSink() = default;
  // One received frame of an admitted sender; must not wait.
  virtual void take(MediaFrame frame) = 0;
};

// The call media transport. Every operation runs on the UI thread and none
// of them waits, except send_frame, which the microphone's thread calls too
// (never two sends at once: the call orders them under one lock).
class MediaTransport {
 public:
  virtual ~MediaTransport() = default;

  // True when the transport reaches other machines.
  virtual bool is_networked() const = 0;
  // The ticket by which others reach this participant.
  virtual std::string local_ticket() const = 0;
  // True when the peer is now connected or being connected.
  virtual bool connect(std::string_view ticket) = 0;
  virtual void publish_kind(MediaKind kind) = 0;
  virtual void unpublish_kind(MediaKind kind) = 0;
  virtual void add_participant(MediaParticipant participant) = 0;
  // Takes the frame; true when it was accepted for delivery.
  virtual bool send_frame(MediaFrame frame) = 0;
  // At most MEDIA_DRAIN_LIMIT received frames, oldest first.
  virtual std::vector<MediaFrame> drain_received() = 0;
  // The other members of the current call (none outside a call). A
  // networked transport hears only them, each only under its own name, and
  // lets go of everybody else. The loopback hears only this process.
  virtual void set_call_members(std::span<const CallMember> members) { (void)members; }
  // The senders whose camera or screen frames were lost on arrival since
  // the last call (each once): their pictures wait for a key frame.
  virtual std::vector<std::string> take_video_losses() { return {}; }
  // Called from the transport's own threads whenever a received frame
  // becomes ready to drain, so that the UI thread can take it at once
  // instead of at its next sync. It must not wait. A transport whose frames
  // only appear through the UI thread's own calls never calls it.
  virtual void set_receive_wake(std::function<void()> wake) { (void)wake; }
  // From now on, received microphone frames go to `sink` on the transport's
  // own threads instead of drain_received (none: they are drained again).
  // A transport whose frames only appear through drain_received ignores it.
  virtual void set_audio_sink(std::shared_ptr<ReceivedAudioSink> sink) { (void)sink; }
};

inline constexpr std::size_t MEDIA_QUEUE_CAPACITY = 128;
inline constexpr std::size_t MEDIA_DRAIN_LIMIT = 64;

// What the callers announced: the kinds published (distinct, in the order
// first published) and the participants added (distinct, in order). Nothing
// reads them back to decide anything; they are kept for inspection.
class MediaAnnouncements {
 public:
  void publish_kind(MediaKind kind);
  void unpublish_kind(MediaKind kind);
  void add_participant(MediaParticipant participant);

  const std::vector<MediaKind>& published_kinds() const { return published_kinds_; }
  const std::vector<MediaParticipant>& participants() const { return participants_; }

 private:
  std::vector<MediaKind> published_kinds_;
  std::vector<MediaParticipant> participants_;
};

// Keeps every frame inside the process: what is sent comes back from
// drain_received. Used when the peer-to-peer transport does not start, and
// in screenshot mode.
class LoopbackMediaTransport final : public MediaTransport {
 public:
  static constexpr std::string_view TICKET = "sim://local";

  LoopbackMediaTransport() = default;

  bool is_networked() const override { return false; }
  std::string local_ticket() const override { return std::string(TICKET); }
  // Every ticket is accepted; nothing else happens.
  bool connect(std::string_view /*ticket*/) override { return true; }
  void publish_kind(MediaKind kind) override { announced_.publish_kind(kind); }
  void unpublish_kind(MediaKind kind) override { announced_.unpublish_kind(kind); }
  void add_participant(MediaParticipant participant) override {
    announced_.add_participant(std::move(participant));
  }
  // Queues a valid frame while fewer than 128 wait; otherwise drops it.
  bool send_frame(MediaFrame frame) override;
  std::vector<MediaFrame> drain_received() override;

  const std::vector<MediaKind>& published_kinds() const { return announced_.published_kinds(); }
  const std::vector<MediaParticipant>& participants() const { return announced_.participants(); }
  std::size_t queued() const;

 private:
  MediaAnnouncements announced_;
  mutable std::mutex mutex_;  // send_frame runs on the microphone's thread too
  std::deque<MediaFrame> local_queue_;
};

}  // namespace chat
