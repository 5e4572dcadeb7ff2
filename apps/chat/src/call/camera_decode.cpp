#include "call/camera_decode.hpp"

#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "callstream/h264.hpp"
#include "media/worker_thread.hpp"

namespace chat {

namespace rt = zarn::runtime;

namespace {

// Decodes one access unit; its picture is kept only when `wanted` (a picture
// a newer one replaces before the pump takes it only moves the decoder on),
// in a buffer an earlier picture gave back; so are the images made of it.
std::shared_ptr<const CameraPicture> decode_picture(zarn_callstream::H264Decoder& decoder,
                                                    const std::vector<std::uint8_t>& payload,
                                                    const std::shared_ptr<PictureBuffers>& buffers,
                                                    const std::shared_ptr<ImageBuffers>& images,
                                                    bool wanted = true) {
  auto picture =
      decoder.decode_i420(payload, wanted, wanted ? buffers->take() : std::vector<std::uint8_t>{});
  if (!picture || !wanted) return nullptr;
  return std::make_shared<const CameraPicture>(std::move(*picture), buffers, images);
}

}  // namespace

CameraDecodeWorker::CameraDecodeWorker(std::function<void()> on_picture) {
  auto [in_tx, in_rx] = rt::channel<std::vector<std::uint8_t>>(QUEUE);
  // Room for a few pictures: the pump takes them every frame.
  auto [out_tx, out_rx] = rt::channel<std::shared_ptr<const CameraPicture>>(4);
  try {
    thread_ = std::thread([in = std::move(in_rx), out = std::move(out_tx), stop = stop_,
                           buffers = buffers_, images = images_,
                           on_picture = std::move(on_picture)]() mutable {
      // A picture is shown late by every wait for the processor.
      run_as_media_io_thread();
      name_media_thread("zarn-cam-decode");
      zarn_callstream::H264Decoder decoder;
      std::vector<std::vector<std::uint8_t>> batch;
      while (auto payload = in.recv()) {
        // Every unit already waiting is decoded in order, but only the
        // newest picture can be shown, so only it is kept.
        batch.clear();
        batch.push_back(std::move(*payload));
        while (auto more = in.try_recv()) batch.push_back(std::move(*more));
        std::shared_ptr<const CameraPicture> newest;
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (stop->load(std::memory_order_relaxed)) return;
          if (auto picture =
                  decode_picture(decoder, batch[i], buffers, images, i + 1 == batch.size())) {
            newest = std::move(picture);
          }
        }
        // Full: the pump is behind, and has pictures to take.
        if (newest && out.try_send(std::move(newest)) && on_picture) on_picture();
      }
    });
    in_ = std::move(in_tx);
    out_ = std::move(out_rx);
  } catch (const std::system_error& e) {
    zarn::log::debug(std::string("media: camera decoding on the UI thread: ") + e.what());
    inline_decoder_ = std::make_unique<zarn_callstream::H264Decoder>();
  }
}

CameraDecodeWorker::~CameraDecodeWorker() {
  stop_->store(true, std::memory_order_relaxed);
  in_ = zarn::runtime::Sender<std::vector<std::uint8_t>>();  // the thread's wait ends
  out_.close();  // a picture being handed over is dropped
  if (thread_.joinable()) thread_.join();
}

bool CameraDecodeWorker::push(std::vector<std::uint8_t> payload) {
  if (inline_decoder_) {
    if (auto picture = decode_picture(*inline_decoder_, payload, buffers_, images_)) {
      inline_newest_ = std::move(picture);
    }
    return true;
  }
  return in_.try_send(std::move(payload)).has_value();
}

std::shared_ptr<const CameraPicture> CameraDecodeWorker::take_newest() {
  if (inline_decoder_) return std::exchange(inline_newest_, nullptr);
  std::shared_ptr<const CameraPicture> newest;
  while (auto image = out_.try_recv()) newest = std::move(*image);
  return newest;
}

}  // namespace chat
