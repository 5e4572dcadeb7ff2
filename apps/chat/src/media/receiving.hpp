#pragma once

// What the pump does with received frames before they are played or shown:
// its own frames and stale or repeated ones are dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/frame.hpp"

namespace chat {

// The last accepted sequence of each sender and kind.
//
// A frame is accepted when its sequence is above the last one accepted from
// its sender in its kind, or when there is none yet. Sequence 0 at time 0 is
// a sender starting over (it left and joined again): it is accepted and
// forgets the sender's earlier sequences in every kind, since all kinds share
// one counter on the sending side; otherwise the kinds it has not sent yet in
// its new stay would stay silent until their counters caught up.
//
// Safe to use from several threads (the call's audio thread filters
// microphone frames, the UI thread the others): one filter sees every kind,
// so that a sender starting over in one kind starts over in all.
class DuplicateFilter {
 public:
  bool accept(std::string_view sender, MediaKind kind, std::uint64_t sequence,
              MediaTimestamp timestamp);
  bool accept(const MediaFrame& frame) {
    return accept(frame.name, frame.kind, frame.sequence, frame.timestamp);
  }
  std::optional<std::uint64_t> last(std::string_view sender, MediaKind kind) const;
  // Forgets everything of one sender (it left the call): whatever it sends
  // when it comes back is accepted.
  void forget(std::string_view sender) {
    std::lock_guard lock(mutex_);
    last_.erase(std::string(sender));
  }
  // Senders with an entry.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return last_.size();
  }
  bool empty() const { return size() == 0; }
  void clear() {
    std::lock_guard lock(mutex_);
    last_.clear();
  }

 private:
  using PerKind = std::array<std::optional<std::uint64_t>, 3>;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PerKind> last_;
};

// A receiver that lost a sender's camera or screen frame asks it for a key
// frame with a camera frame of its own whose payload is this marker and the
// sender's user id. The marker starts with no H.264 start code, so a decoder
// that is handed one gets no picture from it.
inline constexpr std::string_view KEY_FRAME_REQUEST_MARKER = "\xffzarn-key-frame:";
std::vector<std::uint8_t> key_frame_request_payload(std::string_view sender);
// The user id a key frame request is addressed to; nothing for any other
// payload.
std::optional<std::string_view> key_frame_request_target(std::span<const std::uint8_t> payload);
inline bool is_key_frame_request(const MediaFrame& frame) {
  return frame.kind == MediaKind::Camera && key_frame_request_target(frame.payload).has_value();
}

// The frames to use, in order: those whose sender is not `local_user` and
// that the filter accepts.
std::vector<MediaFrame> accept_received(std::vector<MediaFrame> frames, std::string_view local_user,
                                        DuplicateFilter& filter);

}  // namespace chat
