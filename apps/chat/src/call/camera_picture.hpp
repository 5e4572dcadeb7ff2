#pragma once

// A remote camera's picture as the call keeps it: the planes its decoder
// gave, made into a drawable image only when a frame paints it, and only as
// large as it is painted. A picture that a newer one replaces before any
// frame draws it is never converted, and a tile smaller than the picture
// costs the tile's pixels, not the picture's.

#include <array>
#include <cstdint>
#include <memory>

#include "call/picture_buffers.hpp"
#include "callstream/h264.hpp"
#include "ui/image.hpp"

namespace chat {

class CameraPicture {
 public:
  // With `buffers`, the planes' buffer goes back there when the picture goes.
  explicit CameraPicture(zarn_callstream::DecodedI420Frame decoded,
                         std::shared_ptr<PictureBuffers> buffers = nullptr);
  ~CameraPicture();
  CameraPicture(const CameraPicture&) = delete;
  CameraPicture& operator=(const CameraPicture&) = delete;
  // A picture that is drawable already (a still of the screenshots).
  explicit CameraPicture(std::shared_ptr<const zarn_ui::Image> image);

  // The picture's size as it was decoded.
  std::uint32_t width() const;
  std::uint32_t height() const;

  // The image to paint over `width` x `height` device pixels, as a cover
  // painting scales and centres it: the part of the picture that shows there
  // (what falls outside the area is left out), halved as often as it still
  // covers the area. Converted on the first ask for that part and size, and
  // kept for the frames after; null for an empty picture. For the thread that
  // paints (the UI thread).
  std::shared_ptr<const zarn_ui::Image> image_for(double width, double height) const;
  // At full size.
  std::shared_ptr<const zarn_ui::Image> image() const;

  // Decoded pictures made into images so far in this process.
  static std::uint64_t conversions();

 private:
  zarn_callstream::DecodedI420Frame decoded_;
  std::shared_ptr<PictureBuffers> buffers_;
  std::shared_ptr<const zarn_ui::Image> still_;
  // The image made at each number of halvings, and of which part.
  struct Made {
    zarn_callstream::DecodedI420Frame::Part part;
    std::shared_ptr<const zarn_ui::Image> image;
  };
  mutable std::array<Made, zarn_callstream::DecodedI420Frame::MAX_HALVINGS + 1> images_;
};

}  // namespace chat
