#pragma once

// A remote camera's picture as the call keeps it: the planes its decoder
// gave, made into a drawable image only when a frame paints it, and only as
// large as it is painted. A picture that a newer one replaces before any
// frame draws it is never converted, and a tile smaller than the picture
// costs the tile's pixels, not the picture's. The images' pixels are made
// in buffers that earlier images of the same sender gave back.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "call/picture_buffers.hpp"
#include "callstream/h264.hpp"
#include "ui/image.hpp"

namespace chat {

class CameraPicture {
 public:
  // A decoded picture, or the local camera's capture (its I420 planes, the
  // preview). With `buffers`, the planes' buffer goes back there when the
  // picture goes; with `images`, the pixels of the images made go back there
  // when they go, and come from there.
  explicit CameraPicture(zarn_callstream::DecodedI420Frame decoded,
                         std::shared_ptr<PictureBuffers> buffers = nullptr,
                         std::shared_ptr<ImageBuffers> images = nullptr);
  // A picture captured as width x height straight RGBA, made drawable at
  // full size when painted. The buffers go back as above.
  struct Captured {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  explicit CameraPicture(Captured captured, std::shared_ptr<PictureBuffers> buffers = nullptr,
                         std::shared_ptr<ImageBuffers> images = nullptr);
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
  // The image made last (by image_for), or null when none was made yet.
  std::shared_ptr<const zarn_ui::Image> made_image() const { return last_made_; }

  // Decoded pictures made into images so far in this process.
  static std::uint64_t conversions();

 private:
  // The pixels' buffer for a new image, and where it goes after.
  std::vector<std::uint32_t> take_storage() const;
  zarn_ui::Image::GiveBack give_back() const;

  zarn_callstream::DecodedI420Frame decoded_;
  Captured captured_;
  std::shared_ptr<PictureBuffers> buffers_;
  std::shared_ptr<ImageBuffers> images_pool_;
  std::shared_ptr<const zarn_ui::Image> still_;
  mutable std::shared_ptr<const zarn_ui::Image> last_made_;
  // The image made at each number of halvings, and of which part.
  struct Made {
    zarn_callstream::DecodedI420Frame::Part part;
    std::shared_ptr<const zarn_ui::Image> image;
  };
  mutable std::array<Made, zarn_callstream::DecodedI420Frame::MAX_HALVINGS + 1> images_;
};

}  // namespace chat
