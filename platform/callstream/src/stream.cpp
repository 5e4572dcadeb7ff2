#include "callstream/stream.hpp"

#include <utility>

#include "base/error.hpp"

namespace zarn_callstream {

VideoStreamSender::VideoStreamSender(H264Encoder encoder, Clock::duration period)
    : encoder_(std::move(encoder)), period_(period) {}

Result<VideoStreamSender> VideoStreamSender::create(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps) {
  auto encoder = ZARN_TRY(H264Encoder::create(width, height, fps, ContentKind::screen));
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps;
  return VideoStreamSender(std::move(encoder), period);
}

Result<std::optional<std::vector<std::uint8_t>>> VideoStreamSender::offer_frame(
    std::span<const std::uint8_t> rgba, Clock::time_point now) {
  // A wrong frame is an error also when it comes before its turn.
  ZARN_TRY(encoder_.check_frame(rgba));
  // Each frame has a due time one period after the last one's; a frame
  // may come up to a quarter period early (capture and drawing jitter),
  // so a 60 Hz caller still gets 30 frames per second, never more on
  // average.
  const Clock::duration tolerance = period_ / 4;
  if (due_ && now + tolerance < *due_) return std::optional<std::vector<std::uint8_t>>{};
  const Clock::time_point next = due_ ? *due_ + period_ : now + period_;
  due_ = std::max(next, now + period_ - tolerance);

  return encoder_.encode(rgba, now);
}

std::vector<DecodedFrame> VideoStreamReceiver::push(std::span<const std::uint8_t> chunk) {
  std::vector<DecodedFrame> frames;
  if (auto frame = decoder_.decode(chunk)) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace zarn_callstream
