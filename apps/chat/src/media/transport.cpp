/*
 * Implements the announcement lists and the loopback's bounded in-process queue: send_frame
 * appends to a deque under the mutex, and drain_received removes up to MEDIA_DRAIN_LIMIT frames,
 * oldest first, under the same lock, so frames sent from the microphone's thread reach the UI
 * thread's drain.
 */
#include "media/transport.hpp"

#include <algorithm>
#include <utility>

namespace chat {

void MediaAnnouncements::publish_kind(MediaKind kind) {
  // A kind published twice keeps the position of its first publish.
  if (std::ranges::find(published_kinds_, kind) == published_kinds_.end()) {
    published_kinds_.push_back(kind);
  }
}

void MediaAnnouncements::unpublish_kind(MediaKind kind) {
  std::erase(published_kinds_, kind);
}

void MediaAnnouncements::add_participant(MediaParticipant participant) {
  if (std::ranges::find(participants_, participant) == participants_.end()) {
    participants_.push_back(std::move(participant));
  }
}

bool LoopbackMediaTransport::send_frame(MediaFrame frame) {
  if (!validate_media_frame(frame)) return false;
  std::lock_guard lock(mutex_);
  // A full queue drops the new frame, never an older one, and the caller sees false.
  if (local_queue_.size() >= MEDIA_QUEUE_CAPACITY) return false;
  local_queue_.push_back(std::move(frame));
  return true;
}

std::size_t LoopbackMediaTransport::queued() const {
  std::lock_guard lock(mutex_);
  return local_queue_.size();
}

std::vector<MediaFrame> LoopbackMediaTransport::drain_received() {
  std::lock_guard lock(mutex_);
  // With 100 frames queued, 64 come out and 36 stay for the next drain.
  const std::size_t count = std::min(MEDIA_DRAIN_LIMIT, local_queue_.size());
  std::vector<MediaFrame> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::move(local_queue_.front()));
    local_queue_.pop_front();
  }
  return out;
}

}  // namespace chat
