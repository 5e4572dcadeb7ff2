/*
 * Encodes captured pictures on a dedicated media thread or, when no thread can be started,
 * directly inside push. Two PictureEncoder adapters wrap the camera's H264Encoder and the
 * screen-share sender, and the worker owns one of them. Pictures go to the thread through a
 * bounded input channel. encode_one turns each into an optional Result, with an optional preview,
 * and results come back through a second bounded channel that take drains. Key-frame requests
 * cross threads through a shared atomic flag that is read and cleared before the next encode.
 */
#include "call/video_encode.hpp"

#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "callstream/h264.hpp"
#include "callstream/stream.hpp"
#include "media/worker_thread.hpp"

namespace chat {

namespace rt = zarn::runtime;

namespace {

class CameraPictureEncoder final : public PictureEncoder {
 public:
  explicit CameraPictureEncoder(zarn_callstream::H264Encoder encoder)
      : encoder_(std::move(encoder)) {}
  Output encode(std::span<const std::uint8_t> pixels, PictureFormat format,
                Clock::time_point captured) override {
    // I420 pictures go to encode_i420; every other format (RGBA) goes to the general encode path.
    return format == PictureFormat::i420 ? encoder_.encode_i420(pixels, captured)
                                         : encoder_.encode(pixels, captured);
  }
  void request_key_frame() override { encoder_.request_key_frame(); }
  bool last_was_key_frame() const override { return encoder_.last_was_key_frame(); }

 private:
  zarn_callstream::H264Encoder encoder_;
};

class ScreenPictureEncoder final : public PictureEncoder {
 public:
  explicit ScreenPictureEncoder(zarn_callstream::VideoStreamSender sender)
      : sender_(std::move(sender)) {}
  Output encode(std::span<const std::uint8_t> pixels, PictureFormat format,
                Clock::time_point captured) override {
    // I420 pictures are refused with a frame_size error, which encode_one passes on as a failed
    // Result instead of dropping it.
    if (format != PictureFormat::rgba) {
      return zarn_callstream::fail(zarn_callstream::Errc::frame_size,
                                   "the screen is shared from RGBA pictures");
    }
    return sender_.offer_frame(pixels, captured);
  }
  void request_key_frame() override { sender_.request_key_frame(); }
  bool last_was_key_frame() const override { return sender_.last_was_key_frame(); }

 private:
  zarn_callstream::VideoStreamSender sender_;
};

// Encodes one picture; nothing when the coder had no output for it. A
// preview takes the picture's buffer over (it goes back to `buffers` when the
// preview goes); otherwise the buffer is given back at once.
std::optional<VideoEncodeWorker::Result> encode_one(PictureEncoder& encoder,
                                                    CapturedPicture& picture, bool make_preview,
                                                    const std::shared_ptr<PictureBuffers>& buffers,
                                                    const std::shared_ptr<ImageBuffers>& images) {
  auto out = encoder.encode(picture.pixels, picture.format, picture.captured);
  std::optional<VideoEncodeWorker::Result> result;
  // An encoder error becomes the Result, so take reports it in capture order alongside the frames.
  if (!out) {
    result.emplace(zarn::fail(std::move(out.error())));
  } else if (*out && !(*out)->empty()) {
    EncodedPicture done;
    done.payload = std::move(**out);
    // Read right after encode, so it describes this payload.
    done.key_frame = encoder.last_was_key_frame();
    // I420 pixels are wrapped as a decoded frame and RGBA pixels as a Captured picture; in both
    // cases the preview takes over the pixel vector.
    if (make_preview && picture.format == PictureFormat::i420) {
      done.preview = std::make_shared<const CameraPicture>(
          zarn_callstream::DecodedI420Frame(std::move(picture.pixels), picture.width,
                                            picture.height),
          buffers, images);
    } else if (make_preview) {
      done.preview = std::make_shared<const CameraPicture>(
          CameraPicture::Captured{std::move(picture.pixels), picture.width, picture.height},
          buffers, images);
    }
    result.emplace(std::move(done));
  }
  // Reached on every path, including error and empty output.
  buffers->give(std::move(picture.pixels));
  return result;
}

}  // namespace

std::unique_ptr<PictureEncoder> camera_picture_encoder(zarn_callstream::H264Encoder encoder) {
  return std::make_unique<CameraPictureEncoder>(std::move(encoder));
}

std::unique_ptr<PictureEncoder> screen_picture_encoder(zarn_callstream::VideoStreamSender sender) {
  return std::make_unique<ScreenPictureEncoder>(std::move(sender));
}

VideoEncodeWorker::VideoEncodeWorker(std::unique_ptr<PictureEncoder> encoder, bool make_preview)
    : make_preview_(make_preview) {
  // Bounded channels: at most QUEUE pictures wait for the thread, and at most DONE_QUEUE results
  // wait for take.
  auto [in_tx, in_rx] = rt::channel<CapturedPicture>(QUEUE);
  auto [out_tx, out_rx] = rt::channel<Result>(DONE_QUEUE);
  // The coder moves to the thread only once the thread runs.
  auto coder = std::make_shared<std::unique_ptr<PictureEncoder>>(std::move(encoder));
  // The lambda holds only a copy of the shared holder, so if starting the thread throws, the
  // encoder is still here for the inline fallback below.
  try {
    thread_ =
        std::thread([in = std::move(in_rx), out = std::move(out_tx), key = key_frame_requested_,
                     buffers = buffers_, images = preview_images_, coder, make_preview]() mutable {
          run_as_media_worker();
          name_media_thread("zarn-vid-encode");
          std::unique_ptr<PictureEncoder> enc = std::move(*coder);
          // Drops the thread's share of the holder; from here the encoder lives in enc for the
          // thread's lifetime.
          coder.reset();
          while (auto picture = in.recv()) {
            // exchange reads and clears the flag in one step, so each request reaches the encoder
            // once.
            if (key->exchange(false, std::memory_order_relaxed)) enc->request_key_frame();
            auto done = encode_one(*enc, *picture, make_preview, buffers, images);
            // Waiting here keeps every encoded frame; the receiver going away
            // (the worker is released) ends the wait.
            if (done && !out.send(std::move(*done))) break;
          }
        });
    in_ = std::move(in_tx);
    out_ = std::move(out_rx);
  } catch (const std::system_error& e) {
    zarn::log::debug(std::string("media: video encoding on the UI thread: ") + e.what());
    inline_encoder_ = std::move(*coder);
  }
}

VideoEncodeWorker::~VideoEncodeWorker() {
  in_ = rt::Sender<CapturedPicture>();  // the thread's wait ends
  out_.close();                         // a frame being handed over is dropped
  // Not joinable in inline mode, where no thread was started.
  if (thread_.joinable()) thread_.join();
}

bool VideoEncodeWorker::push(CapturedPicture picture) {
  // Inline mode: the picture is encoded on the caller's thread and is never dropped, so this path
  // always returns true.
  if (inline_encoder_) {
    if (key_frame_requested_->exchange(false, std::memory_order_relaxed)) {
      inline_encoder_->request_key_frame();
    }
    if (auto done =
            encode_one(*inline_encoder_, picture, make_preview_, buffers_, preview_images_)) {
      inline_done_.push_back(std::move(*done));
    }
    return true;
  }
  // try_send fails when the input queue is full, and the picture is then counted as dropped.
  if (in_.try_send(std::move(picture))) return true;
  ++dropped_;
  return false;
}

std::vector<VideoEncodeWorker::Result> VideoEncodeWorker::take() {
  // Inline results come first. inline_done_ is only filled in inline mode, where out_ is empty, so
  // the order stays capture order.
  std::vector<Result> done = std::exchange(inline_done_, {});
  while (auto item = out_.try_recv()) done.push_back(std::move(*item));
  // Errors leave last_was_key_ alone; for example, taking [key frame, error] leaves it true.
  for (const Result& r : done) {
    if (r) last_was_key_ = r->key_frame;
  }
  return done;
}

}  // namespace chat
