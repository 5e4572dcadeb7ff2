#pragma once

// Picture buffers handed back for reuse. A camera's pictures are all of one
// size and come thirty times a second, so each one takes a buffer that an
// earlier picture let go instead of fresh memory from the system (which the
// kernel would have to map and clear every time).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace chat {

// Shared between the thread that fills buffers and whichever thread lets
// them go.
class PictureBuffers {
 public:
  // A buffer given back earlier, or an empty one.
  std::vector<std::uint8_t> take();
  // Kept for a later take, up to a few.
  void give(std::vector<std::uint8_t> buffer);

 private:
  static constexpr std::size_t KEEP = 4;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
};

}  // namespace chat
