/*
 * Decodes encoded camera frames and passes each resulting picture, with its timestamp, to the
 * video player.
 */
#include "audio/preview.hpp"

namespace chat {

bool CameraPreview::feed(zarn_ui::VideoPlayer& player, std::span<const std::uint8_t> encoded,
                         zarn_ui::Duration timestamp) {
  // The decoder keeps state between frames until reset() replaces it.
  auto frame = decoder_.decode(encoded);
  if (!frame) return false;
  return player.feed_frame(zarn_ui::DecodedPicture{frame->width, frame->height, frame->rgba},
                           timestamp);
}

}  // namespace chat
