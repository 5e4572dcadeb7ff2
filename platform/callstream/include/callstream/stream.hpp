#pragma once

// A shared screen as a stream of chunks: the sender paces and encodes the
// captured RGBA frames, the receiver decodes the chunks of one sender.
// A chunk is one H.264 access unit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "callstream/error.hpp"
#include "callstream/h264.hpp"

namespace zarn_callstream {

class VideoStreamSender {
 public:
  using Clock = std::chrono::steady_clock;

  // A sender of width x height frames at most `fps` per second.
  static Result<VideoStreamSender> create(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps);

  // Offers one captured RGBA frame taken at `now`. A frame that is not
  // width x height x 4 bytes is an error and is not read. A frame that
  // comes before its turn (the sender keeps to `fps` per second on
  // average, tolerating a quarter of a frame period of jitter) gives
  // nothing; otherwise the chunk to send, or nothing when the encoder had
  // no output for it. An error stops the share.
  Result<std::optional<std::vector<std::uint8_t>>> offer_frame(std::span<const std::uint8_t> rgba,
                                                               Clock::time_point now);

  // The next chunk carries a key frame (a receiver joined).
  void request_key_frame() { encoder_.request_key_frame(); }
  // True when the last chunk carried a key frame.
  bool last_was_key_frame() const { return encoder_.last_was_key_frame(); }

  std::uint32_t width() const { return encoder_.width(); }
  std::uint32_t height() const { return encoder_.height(); }

 private:
  VideoStreamSender(H264Encoder encoder, Clock::duration period);

  H264Encoder encoder_;
  Clock::duration period_;
  std::optional<Clock::time_point> due_;
};

class VideoStreamReceiver {
 public:
  // Decodes one chunk: zero or one pictures, the last of which is shown.
  // Broken or unexpected chunks give none.
  std::vector<DecodedFrame> push(std::span<const std::uint8_t> chunk);

 private:
  H264Decoder decoder_;
};

}  // namespace zarn_callstream
