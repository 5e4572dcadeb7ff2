#pragma once

// Decoding a remote participant's camera off the UI thread. Each sender's
// H.264 stream is decoded in order on a thread of its own; the media pump
// only hands payloads over and takes the newest finished picture, so a call
// with several cameras does not hold the UI thread for a decode per picture.
// A picture is made drawable only by the frame that paints it
// (CameraPicture).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "call/camera_picture.hpp"
#include "runtime/channel.hpp"

namespace zarn_callstream {
class H264Decoder;
}

namespace chat {

class CameraDecodeWorker {
 public:
  // Payloads waiting for the decoder; a sender that outruns it loses frames
  // until its next key frame, as on a lossy network.
  static constexpr std::size_t QUEUE = 32;

  // `on_picture`, when given, is called on the decoder's thread after each
  // picture it finished, so that the UI thread can take it at once; it must
  // not wait (and should wake the UI thread only when it is not owed a
  // frame anyway).
  explicit CameraDecodeWorker(std::function<void()> on_picture = {});
  CameraDecodeWorker(const CameraDecodeWorker&) = delete;
  CameraDecodeWorker& operator=(const CameraDecodeWorker&) = delete;
  // Stops after the picture in progress; what is still queued is dropped.
  ~CameraDecodeWorker();

  // Hands one access unit over without waiting; false when it was dropped.
  bool push(std::vector<std::uint8_t> payload);
  // The newest picture finished since the last call, or null.
  std::shared_ptr<const CameraPicture> take_newest();

 private:
  zarn::runtime::Sender<std::vector<std::uint8_t>> in_;
  zarn::runtime::Receiver<std::shared_ptr<const CameraPicture>> out_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  // The planes of pictures let go, for the next ones.
  std::shared_ptr<PictureBuffers> buffers_ = std::make_shared<PictureBuffers>();
  // The pixels of the images made of them.
  std::shared_ptr<ImageBuffers> images_ = std::make_shared<ImageBuffers>();
  std::thread thread_;
  // Used in place of the thread when none could be started.
  std::unique_ptr<zarn_callstream::H264Decoder> inline_decoder_;
  std::shared_ptr<const CameraPicture> inline_newest_;
};

}  // namespace chat
