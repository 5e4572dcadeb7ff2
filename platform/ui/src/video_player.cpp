/*
 * Holds the latest decoded video frame and paints it to cover the widget's rect. feed_frame checks
 * the frame's dimensions and buffer size before turning it into an Image for feed_image.
 * feed_image stores the picture and its timestamp, notes the local arrival time and counts frames.
 * picture_state calls a picture stale once no frame has arrived for kStaleAfter, and the tooltip
 * text follows that state.
 */
#include "ui/video_player.hpp"

#include "ui/scene.hpp"

namespace zarn_ui {

bool VideoPlayer::feed_frame(const DecodedPicture& picture, Duration timestamp) {
  // Zero sides, oversized sides and too many pixels are refused; the product is taken in u64 so a
  // large width times height cannot wrap.
  if (picture.width == 0 || picture.height == 0 || picture.width > kMaxImageSide ||
      picture.height > kMaxImageSide ||
      static_cast<u64>(picture.width) * picture.height > kMaxImagePixels) {
    return false;
  }
  // Exactly 4 bytes per pixel are required; a 4x3 picture needs 48 bytes.
  if (picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4) {
    return false;
  }
  return feed_image(Image::from_rgba(picture.width, picture.height, picture.rgba), timestamp);
}

bool VideoPlayer::feed_image(std::shared_ptr<const Image> image, Duration timestamp) {
  if (!image || image->width() == 0 || image->height() == 0) return false;
  picture_ = std::move(image);
  timestamp_ = timestamp;
  received_at_ = clock::now();
  ++frames_;
  return true;
}

// frames_ and received_at_ are kept; only the picture and its timestamp are dropped.
void VideoPlayer::reset() {
  picture_.reset();
  timestamp_.reset();
}

PictureState VideoPlayer::picture_state() const {
  if (!picture_) return PictureState::no_picture;
  // Staleness is measured from when the frame arrived here, not from its media timestamp.
  if (clock::now() - received_at_ > kStaleAfter) return PictureState::stale;
  return PictureState::showing;
}

void VideoPlayer::apply_layout(const LayoutTree& computed, NodeId node, Point origin) {
  Widget::apply_layout(computed, node, origin);
}

void VideoPlayer::draw(Scene& scene, const Affine& transform, TextRenderer& text,
                       const Theme& theme, FrameContext& frame) {
  (void)text, (void)theme, (void)frame;
  // Nothing is drawn without a picture or with an empty rect.
  if (!picture_ || own_rect_.is_empty()) return;
  paint_image_cover(scene, transform, own_rect_, *picture_, radius_);
}

std::optional<std::string> VideoPlayer::tooltip() const {
  if (!picture_) return std::nullopt;
  return std::string(picture_state() == PictureState::stale ? "Video paused" : "Camera preview");
}

std::optional<AccessNode> VideoPlayer::accessibility() const {
  AccessNode n;
  n.role = role::kImage;
  n.label = has_picture() ? "Camera preview" : "No picture";
  // Widget::semantic_action_bindings turns this fixed identifier into an activate binding.
  n.identifier = "video-player";
  n.bounds = own_rect_;
  return n;
}

}  // namespace zarn_ui
