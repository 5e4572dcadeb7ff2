/*
 * Reuses byte buffers under one mutex: take returns the buffer given back last, or an empty one,
 * and give keeps at most KEEP.
 */
#include "call/picture_buffers.hpp"

#include <utility>

namespace chat {

std::vector<std::uint8_t> PictureBuffers::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void PictureBuffers::give(std::vector<std::uint8_t> buffer) {
  // A buffer with no capacity holds no memory to reuse, so it is dropped without locking.
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < KEEP) free_.push_back(std::move(buffer));
}

}  // namespace chat
