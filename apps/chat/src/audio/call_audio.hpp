#pragma once

// The call's received audio, played on a thread of its own. Microphone
// frames come from the transport's readers as they arrive (or from the pump,
// for frames it drained itself); the audio thread drops those of anybody who
// is not a member of the call, runs them through the call's duplicate filter,
// drops them while the local user is deafened and pushes the rest into their
// sender's playback at once. A busy UI thread thus adds nothing to what is
// heard.
//
// The UI thread keeps owning the call: it says who the members are, whether
// the user is deafened and which senders to forget (they left), and reads
// back which senders have a playback. Changes it makes reach the audio
// thread before any frame handled after them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "media/frame.hpp"
#include "media/receiving.hpp"
#include "media/transport.hpp"

namespace chat {

class CallAudio {
 public:
  // Frames waiting for the audio thread; beyond this the oldest is dropped
  // (late audio is worse than lost audio).
  static constexpr std::size_t INBOX = 64;

  // `filter` is the call's duplicate filter, which must outlive this object.
  explicit CallAudio(DuplicateFilter& filter);
  CallAudio(const CallAudio&) = delete;
  CallAudio& operator=(const CallAudio&) = delete;
  // Stops the thread; every playback ends its stream and stops.
  ~CallAudio();

  // What the transport's readers hand received microphone frames to.
  std::shared_ptr<ReceivedAudioSink> sink() const { return inbox_; }
  // Any thread: one received microphone frame; never waits for the audio
  // thread.
  void take(MediaFrame frame) { inbox_->take(std::move(frame)); }

  // UI thread: the other members of the call (only they are heard) and
  // whether the local user is deafened.
  void set_members(const std::set<std::string, std::less<>>& users);
  void set_deafened(bool deafened);
  // UI thread: ends the sender's playback and forgets its sequences.
  void forget(std::string_view sender);

  // Whether the sender has a playback now, and how many there are.
  bool playing(std::string_view sender) const;
  std::size_t playbacks() const;
  // Microphone frames dropped because the inbox was full.
  std::uint64_t dropped() const;

  // For measurements: called on the audio thread after each frame was
  // pushed into its playback (pts_ms: its place on the playback's time line;
  // nothing when the playback dropped it).
  using PushObserver = std::function<void(
      const MediaFrame& frame, std::optional<std::uint64_t> pts_ms, const AudioPlayback& playback)>;
  void set_push_observer(PushObserver observer);

 private:
  struct Inbox final : ReceivedAudioSink {
    void take(MediaFrame frame) override;

    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<MediaFrame> frames;
    std::vector<std::string> forgets;
    std::set<std::string, std::less<>> members;
    bool deafened = false;
    bool closed = false;
    std::uint64_t dropped = 0;
    PushObserver observer;
    // Senders with a playback, as the audio thread last left them.
    std::set<std::string, std::less<>> playing;
  };

  void run();

  DuplicateFilter& filter_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::thread thread_;
};

}  // namespace chat
