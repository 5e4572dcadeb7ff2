#include "call/camera_picture.hpp"

#include <atomic>
#include <utility>

namespace chat {

namespace {

std::atomic<std::uint64_t> converted{0};

}  // namespace

CameraPicture::CameraPicture(zarn_callstream::DecodedI420Frame decoded,
                             std::shared_ptr<PictureBuffers> buffers)
    : decoded_(std::move(decoded)), buffers_(std::move(buffers)) {}

CameraPicture::~CameraPicture() {
  if (buffers_) buffers_->give(decoded_.release_planes());
}

CameraPicture::CameraPicture(std::shared_ptr<const zarn_ui::Image> image)
    : still_(std::move(image)) {}

std::uint32_t CameraPicture::width() const {
  if (still_) return still_->width();
  return decoded_.width();
}

std::uint32_t CameraPicture::height() const {
  if (still_) return still_->height();
  return decoded_.height();
}

std::shared_ptr<const zarn_ui::Image> CameraPicture::image_for(double width, double height) const {
  if (still_) return still_;
  if (decoded_.planes().empty()) return nullptr;
  const unsigned halvings = decoded_.halvings_to_cover(width, height);
  const auto part = decoded_.covered_part(width, height, halvings);
  Made& made = images_[halvings];
  if (!made.image || made.part != part) {
    auto frame = decoded_.to_argb(halvings, part);
    // The decoder gives opaque pixels in the image's own word layout.
    made.image = zarn_ui::Image::from_argb32(frame.width, frame.height, std::move(frame.argb));
    made.part = part;
    converted.fetch_add(1, std::memory_order_relaxed);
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
