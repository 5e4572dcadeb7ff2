#pragma once

// The local camera preview: the encoded camera frames that go to the call
// are decoded once more here and shown by the toolkit's video player, so
// the preview shows what the others receive.

#include <cstdint>
#include <span>

#include "callstream/h264.hpp"
#include "ui/clock.hpp"
#include "ui/video_player.hpp"

namespace chat {

class CameraPreview {
 public:
  // Decodes one encoded camera frame and feeds the picture to `player`;
  // true when a picture was shown. Frames that give no picture (before the
  // first key frame, or broken) leave the player as it was.
  bool feed(zarn_ui::VideoPlayer& player, std::span<const std::uint8_t> encoded,
            zarn_ui::Duration timestamp);

  // Forgets the stream (the camera stopped); the next frame needs a key
  // frame again.
  void reset() { decoder_ = zarn_callstream::H264Decoder(); }

 private:
  zarn_callstream::H264Decoder decoder_;
};

}  // namespace chat
