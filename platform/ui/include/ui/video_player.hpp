#pragma once

// VideoPlayer: a widget that shows the newest decoded picture of a video
// stream (the local camera preview), covering its rectangle. Until the first
// picture arrives it has none and draws nothing; the owner draws its own
// placeholder then.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ui/clock.hpp"
#include "ui/geom.hpp"
#include "ui/image.hpp"
#include "ui/widget.hpp"

namespace zarn_ui {

// What the player has to show.
enum class PictureState : u8 {
  no_picture = 0,  // nothing arrived yet (or the stream was reset)
  showing = 1,     // the newest picture is on screen
  stale = 2,       // a picture is kept but no new one came for a while
};

// One decoded picture: straight 8-bit RGBA rows, width * height * 4 bytes.
struct DecodedPicture {
  u32 width = 0;
  u32 height = 0;
  std::span<const std::uint8_t> rgba;
};

class VideoPlayer : public Widget {
 public:
  // A picture older than this counts as stale.
  static constexpr Duration kStaleAfter = std::chrono::seconds(2);
  static constexpr f64 kCornerRadius = 10.0;

  VideoPlayer() = default;

  // Takes a decoded picture (copied). A picture with a wrong size or byte
  // count is refused (false) and the state stays as it was.
  bool feed_frame(const DecodedPicture& picture, Duration timestamp);
  // The same with the picture already made.
  bool feed_image(std::shared_ptr<const Image> image, Duration timestamp);
  // Forgets the picture (no picture again).
  void reset();

  PictureState picture_state() const;
  bool has_picture() const { return picture_state() != PictureState::no_picture; }
  const std::shared_ptr<const Image>& picture() const { return picture_; }
  std::optional<Duration> last_timestamp() const { return timestamp_; }
  u64 frames_received() const { return frames_; }

  // Playback flags.
  bool is_playing() const { return playing_; }
  void set_playing(bool on) { playing_ = on; }
  bool is_muted() const { return muted_; }
  void set_muted(bool on) { muted_ = on; }
  void set_corner_radius(f64 r) { radius_ = r; }

  // Lays out at the node's computed place moved by `origin`.
  void apply_layout(const LayoutTree& computed, NodeId node, Point origin) override;
  void set_rect(Rect r) { own_rect_ = r; }
  void draw(Scene& scene, const Affine& transform, TextRenderer& text, const Theme& theme,
            FrameContext& frame) override;
  std::string_view type_name() const override { return "VideoPlayer"; }
  std::optional<std::string> tooltip() const override;
  std::optional<AccessNode> accessibility() const override;

 private:
  std::shared_ptr<const Image> picture_;
  std::optional<Duration> timestamp_;
  Instant received_at_{};
  u64 frames_ = 0;
  bool playing_ = true;
  bool muted_ = true;
  f64 radius_ = kCornerRadius;
};

}  // namespace zarn_ui
