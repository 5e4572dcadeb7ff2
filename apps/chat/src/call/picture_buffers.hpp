#pragma once

// Picture buffers handed back for reuse. A camera's pictures are all of one
// size and come thirty times a second, so each one takes a buffer that an
// earlier picture let go instead of fresh memory from the system (which the
// kernel would have to map and clear every time).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace chat {

// Shared between the thread that fills buffers and whichever thread lets
// them go.
template <class T>
class Buffers {
 public:
  // A buffer given back earlier (its size as it was given back, so that one
  // filled to the same size again needs no clearing), or an empty one.
  std::vector<T> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::vector<T> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  // Kept for a later take, up to a few.
  void give(std::vector<T> buffer) {
    if (buffer.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < KEEP) free_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t KEEP = 4;
  std::mutex mutex_;
  std::vector<std::vector<T>> free_;
};

// Planes and captured pixels.
using PictureBuffers = Buffers<std::uint8_t>;
// The pixels of pictures made drawable.
using ImageBuffers = Buffers<std::uint32_t>;

}  // namespace chat
