#pragma once

// Encoding our own camera and screen pictures off the UI thread. The media
// pump hands each captured picture to a worker without waiting and takes the
// encoded frames back, in capture order, on a later frame; it then gives each
// its sequence and time and sends it. When the encoder falls behind, pictures
// are dropped at the worker's queue: the UI thread never waits for a picture
// to be encoded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "call/camera_picture.hpp"
#include "call/picture_buffers.hpp"
#include "callstream/error.hpp"
#include "runtime/channel.hpp"
#include "ui/image.hpp"

namespace zarn_callstream {
class H264Encoder;
class VideoStreamSender;
}  // namespace zarn_callstream

namespace chat {

// How a captured picture's pixels are laid out: straight RGBA, or packed
// I420 planes (see zarn_callstream::DecodedI420Frame).
enum class PictureFormat { rgba, i420 };

// The coder a worker runs: one picture in, one access unit, nothing (no
// output for this picture) or an error out. Used by one thread at a time.
class PictureEncoder {
 public:
  using Clock = std::chrono::steady_clock;
  using Output = zarn_callstream::Result<std::optional<std::vector<std::uint8_t>>>;

  virtual ~PictureEncoder() = default;
  virtual Output encode(std::span<const std::uint8_t> pixels, PictureFormat format,
                        Clock::time_point captured) = 0;
  // The next output is a key frame.
  virtual void request_key_frame() = 0;
  // The last non-empty output was a key frame.
  virtual bool last_was_key_frame() const = 0;
};

// The camera's coder (every picture is encoded, RGBA or I420) and the
// screen's (RGBA only, paced to the share's rate by the capture times).
std::unique_ptr<PictureEncoder> camera_picture_encoder(zarn_callstream::H264Encoder encoder);
std::unique_ptr<PictureEncoder> screen_picture_encoder(zarn_callstream::VideoStreamSender sender);

// One captured picture: width x height pixels laid out as `format` says,
// and when it was taken.
struct CapturedPicture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PictureEncoder::Clock::time_point captured;
  PictureFormat format = PictureFormat::rgba;
};

// One encoded frame, ready for its sequence and time.
struct EncodedPicture {
  std::vector<std::uint8_t> payload;
  bool key_frame = false;
  // The picture as it was captured (the local preview), made drawable only
  // when a frame paints it; only when the worker was asked for one. Its
  // buffer goes back to the worker's when it goes.
  std::shared_ptr<const CameraPicture> preview;
};

class VideoEncodeWorker {
 public:
  // Pictures waiting for the encoder: a camera at 30 per second waits at
  // most this many frame periods before it is encoded or dropped.
  static constexpr std::size_t QUEUE = 2;
  // Encoded frames waiting for the pump. A full queue holds the worker (a
  // lost frame would break the pictures that refer to it), so its pictures
  // then drop at the input instead.
  static constexpr std::size_t DONE_QUEUE = 8;

  using Result = zarn_callstream::Result<EncodedPicture>;

  VideoEncodeWorker(std::unique_ptr<PictureEncoder> encoder, bool make_preview);
  VideoEncodeWorker(const VideoEncodeWorker&) = delete;
  VideoEncodeWorker& operator=(const VideoEncodeWorker&) = delete;
  // Stops after the picture in progress; what is still queued is dropped.
  ~VideoEncodeWorker();

  // Hands one picture over without waiting; false when it was dropped.
  bool push(CapturedPicture picture);
  // Everything finished since the last call, in capture order: encoded
  // frames, and the codec's errors where a picture failed.
  std::vector<Result> take();
  // The next picture encoded is a key frame (a participant joined).
  void request_key_frame() { key_frame_requested_->store(true, std::memory_order_relaxed); }
  // Whether the last frame taken was a key frame.
  bool last_was_key_frame() const { return last_was_key_; }
  // Pictures refused at the queue so far.
  std::uint64_t dropped() const { return dropped_; }
  // The buffers of pictures encoded, for the next captures.
  PictureBuffers& buffers() { return *buffers_; }

 private:
  zarn::runtime::Sender<CapturedPicture> in_;
  zarn::runtime::Receiver<Result> out_;
  std::shared_ptr<std::atomic<bool>> key_frame_requested_ =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PictureBuffers> buffers_ = std::make_shared<PictureBuffers>();
  // The pixels of the previews made drawable.
  std::shared_ptr<ImageBuffers> preview_images_ = std::make_shared<ImageBuffers>();
  std::thread thread_;
  bool last_was_key_ = false;
  std::uint64_t dropped_ = 0;
  // Used in place of the thread when none could be started.
  std::unique_ptr<PictureEncoder> inline_encoder_;
  bool make_preview_ = false;
  std::vector<Result> inline_done_;
};

}  // namespace chat
