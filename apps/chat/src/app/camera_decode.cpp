/*
 * Decodes camera H.264 payloads into images away from the UI thread. The constructor starts one
 * worker fed by a bounded input channel, which answers on a four-slot output channel. If the
 * thread cannot start, a decoder runs inline and keeps only its newest picture. push hands a
 * payload over without blocking. take_newest drains the output and returns only the latest image,
 * so pictures the pump is late for are skipped rather than queued.
 */
#include "app/camera_decode.hpp"

#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "callstream/h264.hpp"

namespace chat {

namespace rt = zarn::runtime;

namespace {

std::shared_ptr<const zarn_ui::Image> decode_to_image(zarn_callstream::H264Decoder& decoder,
                                                      const std::vector<std::uint8_t>& payload) {
  auto picture = decoder.decode(payload);
  if (!picture) return nullptr;
  return zarn_ui::Image::from_rgba(picture->width, picture->height, picture->rgba);
}

}  // namespace

CameraDecodeWorker::CameraDecodeWorker() {
  // QUEUE bounds the payloads waiting to be decoded; push reports false when they do not fit.
  auto [in_tx, in_rx] = rt::channel<std::vector<std::uint8_t>>(QUEUE);
  // Room for a few pictures: the pump takes them every frame.
  auto [out_tx, out_rx] = rt::channel<std::shared_ptr<const zarn_ui::Image>>(4);
  try {
    thread_ = std::thread([in = std::move(in_rx), out = std::move(out_tx), stop = stop_]() mutable {
      zarn_callstream::H264Decoder decoder;
      while (auto payload = in.recv()) {
        // The stop flag is checked after each wake, so a payload that arrives during destruction
        // is not decoded.
        if (stop->load(std::memory_order_relaxed)) break;
        if (auto image = decode_to_image(decoder, *payload)) {
          (void)out.try_send(std::move(image));  // full: the pump is behind; this one is lost
        }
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
  // The stop flag is set first, and then both channels are closed before the join, so the worker
  // can block on neither.
  stop_->store(true, std::memory_order_relaxed);
  in_ = zarn::runtime::Sender<std::vector<std::uint8_t>>();  // the thread's wait ends
  out_.close();  // a picture being handed over is dropped
  if (thread_.joinable()) thread_.join();
}

bool CameraDecodeWorker::push(std::vector<std::uint8_t> payload) {
  // Inline mode never refuses a payload, and a failed decode keeps the previous picture.
  if (inline_decoder_) {
    if (auto image = decode_to_image(*inline_decoder_, payload)) inline_newest_ = std::move(image);
    return true;
  }
  // False when the worker's queue does not take the payload, which is then lost.
  return in_.try_send(std::move(payload)).has_value();
}

std::shared_ptr<const zarn_ui::Image> CameraDecodeWorker::take_newest() {
  if (inline_decoder_) return std::exchange(inline_newest_, nullptr);
  std::shared_ptr<const zarn_ui::Image> newest;
  while (auto image = out_.try_recv()) newest = std::move(*image);
  return newest;
}

}  // namespace chat
