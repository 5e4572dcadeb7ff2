#pragma once

// FloatingPlacement: where a small floating window (the call window) lies.
// It starts attached inside the app (360 x 220); the user drags it by its
// header; when the centre of its chrome leaves the host rectangle the drag
// has crossed the detach threshold and the window is handed to the host as a
// separate surface (detach in progress, then detached once the host places
// it). Dragged back over the app it is returning, and the app's adoption (or
// the host's return request) attaches it again. Hand-offs animate through
// `presentation_transform`; screenshots pin the animation's clock.
//
// Rectangles are the content rectangle (the picture area); the chrome around
// it (header, controls) is given by `set_attached_chrome`. Detached positions
// are in the host rectangle's coordinates.

#include <cstdint>
#include <optional>
#include <string>

#include "ui/clock.hpp"
#include "ui/geom.hpp"
#include "ui/scene.hpp"

namespace zarn_ui {

class FloatingPlacement {
 public:
  static constexpr Size kDefaultSize{360.0, 220.0};
  // A hand-off from the app to the host and back lasts this long.
  static constexpr f64 kHandoffSeconds = 0.6;
  // Margin kept between an attached window's chrome and the app's edges.
  static constexpr f64 kEdgeMargin = 16.0;

  enum class Mode : u8 { attached, detaching, detached, returning };

  struct Chrome {
    f64 left = 0.0;
    f64 top = 0.0;
    f64 right = 0.0;
    f64 bottom = 0.0;
    friend bool operator==(const Chrome&, const Chrome&) = default;
  };

  struct Drag {
    Point grab;  // pointer minus the content's top-left at the start
    Point last_pointer;
    bool started_detached = false;
    bool crossed = false;  // the detach threshold was reported in this drag
  };

  struct Handoff {
    enum class Kind : u8 { detach, preview_return, attach };
    Kind kind = Kind::detach;
    Rect from;
    Rect to;
    Instant start{};
  };

  // The surface being handed between app and host: present from the detach
  // request until the host has shown and configured the window, and while a
  // returning window waits for the app's adoption.
  struct Surface {
    bool shown = false;
    bool configured = false;
    bool host_flag = false;  // the flag of the host's last rectangle event
  };

  FloatingPlacement() = default;

  // --- size and chrome -----------------------------------------------------------
  Size size() const { return size_; }
  void set_size(Size s);
  void set_size(f64 width, f64 height) { set_size(Size{width, height}); }
  // The chrome margins around the content and the attached slot (content
  // rectangle) the app computed for this frame.
  void set_attached_chrome(f64 left, f64 top, f64 right, f64 bottom, Rect attached_rect);
  const Chrome& chrome() const { return chrome_; }
  Rect chrome_rect(const Rect& content) const;

  // --- where it is -----------------------------------------------------------
  // The content rectangle: the attached slot (or where a drag left it) inside
  // the app, or the detached position.
  Rect rect(const Rect& own, const Rect& host) const;
  Mode mode() const { return mode_; }
  bool is_attached() const { return mode_ == Mode::attached; }
  bool is_detached() const { return mode_ == Mode::detached || mode_ == Mode::returning; }
  bool is_detach_in_progress() const { return mode_ == Mode::detaching; }
  bool is_returning() const { return mode_ == Mode::returning; }
  // Shown on the host's surface rather than inside the app.
  bool floats_outside_app() const { return is_detached() || is_detach_in_progress(); }

  // --- dragging -----------------------------------------------------------------
  void begin_drag(const Rect& own, const Rect& host, Point pointer);
  // Moves the window with the pointer. Answers true once per drag: when the
  // move crossed the detach threshold.
  bool update_drag(const Rect& own, const Rect& host, Point pointer);
  void end_drag(const Rect& host);
  bool is_dragging() const { return drag_.has_value(); }
  const std::optional<Drag>& drag() const { return drag_; }

  // --- host hand-off -----------------------------------------------------------
  // Detaches at `desktop` (host coordinates) with the detach animation.
  void detach_to_desktop(Rect desktop);
  // The host showed the surface / configured its size.
  void mark_shown();
  void mark_configured();
  // The host placed the detached window at `r`; `host_flag` is kept.
  void set_detached_rect(Rect r, bool host_flag);
  // The host acknowledged the window's rectangle (shown and configured).
  void acknowledge_rect();
  // The app took the window back (after a return over it).
  void confirm_app_adoption(const Rect& own);
  // The host asks to put the window back into the app.
  void reattach_to_app(const Rect& own, const Rect& host);
  std::optional<Rect> detached_rect() const { return detached_; }

  // --- hand-off animation --------------------------------------------------------
  bool is_handoff_animating() const;
  // Freezes every hand-off at `ms` milliseconds in (screenshots).
  void pin_handoff_for_visual_review(u32 ms) { pinned_ms_ = ms; }
  std::optional<u32> pinned_ms() const { return pinned_ms_; }
  const std::optional<Handoff>& handoff() const { return handoff_; }
  // Maps the window's rectangle to where the running hand-off shows it;
  // identity without a hand-off, when it is over, or with reduced motion.
  Affine presentation_transform(bool reduced_motion) const;

  // --- the optional surface value -------------------------------------------------
  const std::optional<Surface>& surface() const { return surface_; }
  bool has_surface() const { return surface_.has_value(); }

  // Back to the start: attached, 360 x 220, no drag, hand-off, pin or surface.
  void reset() { *this = FloatingPlacement{}; }

 private:
  Rect attached_rect_in(const Rect& own) const;
  Rect clamp_attached(Rect content, const Rect& own) const;
  void start_handoff(Handoff::Kind kind, Rect from, Rect to);
  f64 handoff_progress() const;

  Size size_ = kDefaultSize;
  Chrome chrome_;
  Rect attached_slot_;                    // from set_attached_chrome (empty: default corner)
  std::optional<Point> attached_origin_;  // where a drag left it inside the app
  std::optional<Rect> detached_;
  Mode mode_ = Mode::attached;
  std::optional<Drag> drag_;
  std::optional<Handoff> handoff_;
  std::optional<u32> pinned_ms_;
  std::optional<Surface> surface_;
};

namespace floating_surface {

// A rectangle as the host protocol carries it: integer origin and size.
struct ProtocolRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ProtocolRect&, const ProtocolRect&) = default;
};

// Largest side the host may give a window.
inline constexpr std::int32_t kMaxSide = 32768;

// The rectangle, or none when its size is not positive or too large.
std::optional<Rect> protocol_rect(const ProtocolRect& raw);
ProtocolRect to_protocol(const Rect& r);
// The window's outline: a rounded rectangle with the floating-window radius.
Shape soft_outline(const Rect& r);
inline constexpr f64 kOutlineRadius = 14.0;
// The grip drawn in a floating window's header band `header`: a short row of
// dots centred near its top.
void floating_drag_grip(Scene& scene, const Affine& t, const Rect& header, Color color);

}  // namespace floating_surface
}  // namespace zarn_ui
