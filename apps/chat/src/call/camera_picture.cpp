/*
 * Implements CameraPicture, which holds one of three sources: a ready still image, captured RGBA,
 * or decoded I420 planes. width(), height() and image_for check them in that order. Drawable
 * images are made only when image_for asks, and cached per halving count. Their pixel storage
 * comes from the shared ImageBuffers pool and goes back to it through a callback. The plane
 * buffers go back to PictureBuffers when the picture is destroyed.
 */
#include "call/camera_picture.hpp"

#include <atomic>
#include <utility>

namespace chat {

namespace {

// A process-wide count shared by every picture on any thread; it is only read back by
// conversions(), so relaxed ordering suffices.
std::atomic<std::uint64_t> converted{0};

}  // namespace

CameraPicture::CameraPicture(zarn_callstream::DecodedI420Frame decoded,
                             std::shared_ptr<PictureBuffers> buffers,
                             std::shared_ptr<ImageBuffers> images)
    : decoded_(std::move(decoded)), buffers_(std::move(buffers)), images_pool_(std::move(images)) {}

CameraPicture::CameraPicture(Captured captured, std::shared_ptr<PictureBuffers> buffers,
                             std::shared_ptr<ImageBuffers> images)
    : captured_(std::move(captured)),
      buffers_(std::move(buffers)),
      images_pool_(std::move(images)) {
  // A size that does not match its pixels shows nothing.
  if (captured_.rgba.size() != std::size_t{captured_.width} * captured_.height * 4) {
    // Example: 640x480 must carry 640*480*4 = 1,228,800 bytes. Any other length zeroes both sizes,
    // so the captured branches are skipped. The size_t widening keeps the product from wrapping in
    // 32 bits.
    captured_.width = 0;
    captured_.height = 0;
  }
}

CameraPicture::~CameraPicture() {
  // The images made may outlive the picture; their pixels go back by
  // themselves.
  if (!buffers_) return;
  buffers_->give(decoded_.release_planes());
  buffers_->give(std::move(captured_.rgba));
}

std::vector<std::uint32_t> CameraPicture::take_storage() const {
  return images_pool_ ? images_pool_->take() : std::vector<std::uint32_t>{};
}

zarn_ui::Image::GiveBack CameraPicture::give_back() const {
  // The lambda holds its own reference to the pool, so an image that outlives this picture can
  // still return its pixels.
  if (!images_pool_) return {};
  return
      [pool = images_pool_](std::vector<std::uint32_t> pixels) { pool->give(std::move(pixels)); };
}

CameraPicture::CameraPicture(std::shared_ptr<const zarn_ui::Image> image)
    : still_(std::move(image)) {}

std::uint32_t CameraPicture::width() const {
  if (still_) return still_->width();
  if (captured_.width != 0) return captured_.width;
  return decoded_.width();
}

std::uint32_t CameraPicture::height() const {
  if (still_) return still_->height();
  if (captured_.height != 0) return captured_.height;
  return decoded_.height();
}

std::shared_ptr<const zarn_ui::Image> CameraPicture::image_for(double width, double height) const {
  if (still_) return still_;
  if (captured_.width != 0) {
    // The preview is painted whole, as it was captured.
    Made& made = images_[0];
    // The capture always goes in slot 0 at full size, whatever width and height were asked for.
    if (!made.image) {
      made.image = zarn_ui::Image::from_rgba(captured_.width, captured_.height, captured_.rgba,
                                             take_storage(), give_back());
      converted.fetch_add(1, std::memory_order_relaxed);
      last_made_ = made.image;
    }
    return made.image;
  }
  if (decoded_.planes().empty()) return nullptr;
  const unsigned halvings = decoded_.halvings_to_cover(width, height);
  const auto part = decoded_.covered_part(width, height, halvings);
  Made& made = images_[halvings];
  // An image cached for this halving count is rebuilt when the covered part differs, as when the
  // tile's shape changes.
  if (!made.image || made.part != part) {
    auto frame = decoded_.to_argb(halvings, part, take_storage());
    // The decoder gives opaque pixels in the image's own word layout.
    made.image =
        zarn_ui::Image::from_argb32(frame.width, frame.height, std::move(frame.argb), give_back());
    made.part = part;
    converted.fetch_add(1, std::memory_order_relaxed);
    last_made_ = made.image;
  }
  return made.image;
}

std::shared_ptr<const zarn_ui::Image> CameraPicture::image() const {
  return image_for(width(), height());
}

std::uint64_t CameraPicture::conversions() {
  return converted.load(std::memory_order_relaxed);
}

}  // namespace chat
