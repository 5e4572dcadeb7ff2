/*
 * Works out where a floating panel sits and how it moves between lying attached inside the app and
 * standing detached as its own desktop surface. FloatingPlacement keeps a mode (attached,
 * detaching, detached, returning): drags move the panel across the boundary, the host's replies
 * (set_detached_rect, mark_shown, mark_configured, acknowledge_rect) record the surface's progress
 * in surface_, and confirm_app_adoption brings the panel back. A transition can start a timed
 * hand-off, which presentation_transform turns into an animation. The floating_surface helpers
 * convert rectangles to and from the protocol's integer form and draw the outline and grip.
 */
#include "ui/floating.hpp"

#include <algorithm>
#include <cmath>

namespace zarn_ui {
namespace {

bool finite_rect(const Rect& r) {
  return std::isfinite(r.x0) && std::isfinite(r.y0) && std::isfinite(r.x1) && std::isfinite(r.y1);
}

bool finite_point(Point p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

f64 lerp(f64 a, f64 b, f64 t) {
  return a + (b - a) * t;
}

// Ease-out cubic: fast start, gentle landing.
f64 ease_out(f64 t) {
  // At t = 0.5, u = 0.5 and the result is 1 - 0.125 = 0.875, so most of the motion happens early.
  const f64 u = 1.0 - t;
  return 1.0 - u * u * u;
}

}  // namespace

void FloatingPlacement::set_size(Size s) {
  if (!(s.width > 0.0) || !(s.height > 0.0) || !std::isfinite(s.width) ||
      !std::isfinite(s.height)) {
    return;
  }
  size_ = s;
}

void FloatingPlacement::set_attached_chrome(f64 left, f64 top, f64 right, f64 bottom,
                                            Rect attached_rect) {
  const auto clean = [](f64 v) { return std::isfinite(v) && v > 0.0 ? v : 0.0; };
  chrome_ = Chrome{clean(left), clean(top), clean(right), clean(bottom)};
  attached_slot_ = finite_rect(attached_rect) ? attached_rect : Rect{};
}

Rect FloatingPlacement::chrome_rect(const Rect& content) const {
  return Rect{content.x0 - chrome_.left, content.y0 - chrome_.top, content.x1 + chrome_.right,
              content.y1 + chrome_.bottom};
}

Rect FloatingPlacement::attached_rect_in(const Rect& own) const {
  if (!attached_slot_.is_empty()) return attached_slot_;
  // Without a slot from the app: the bottom-right corner of the app.
  const f64 x1 = own.x1 - kEdgeMargin - chrome_.right;
  const f64 y1 = own.y1 - kEdgeMargin - chrome_.bottom;
  return Rect{x1 - size_.width, y1 - size_.height, x1, y1};
}

Rect FloatingPlacement::clamp_attached(Rect content, const Rect& own) const {
  // Keep the chrome inside the app where it fits; a too-small app pins the
  // top-left corner.
  const Rect c = chrome_rect(content);
  // Right and bottom overflow are corrected first, then overridden by left and top. Example: own x
  // 0..800 and chrome x 700..900 give dx = -100. Chrome 1000 wide at x 0..1000 first gets dx =
  // -200, then x0 + dx = -200 < 0 resets dx to 0.
  f64 dx = 0.0, dy = 0.0;
  if (c.x1 > own.x1) dx = own.x1 - c.x1;
  if (c.x0 + dx < own.x0) dx = own.x0 - c.x0;
  if (c.y1 > own.y1) dy = own.y1 - c.y1;
  if (c.y0 + dy < own.y0) dy = own.y0 - c.y0;
  return content.translate(dx, dy);
}

Rect FloatingPlacement::rect(const Rect& own, const Rect& host) const {
  (void)host;
  // Outside attached mode the stored detached rect is used and host is not consulted. An attached
  // panel that was dragged inside the app uses its dragged origin, clamped into the app; otherwise
  // it sits in the default slot.
  if (mode_ != Mode::attached && detached_) return *detached_;
  if (attached_origin_) {
    const Rect r = Rect::from_origin_size(*attached_origin_, size_);
    return clamp_attached(r, own);
  }
  const Rect slot = attached_rect_in(own);
  return Rect::from_origin_size(Point{slot.x0, slot.y0}, size_);
}

void FloatingPlacement::begin_drag(const Rect& own, const Rect& host, Point pointer) {
  if (!finite_point(pointer)) return;
  const Rect r = rect(own, host);
  handoff_.reset();
  // The grab offset is the pointer's place inside the panel, so the panel does not jump under the
  // pointer. A new drag also cancels any running hand-off.
  drag_ = Drag{Point{pointer.x - r.x0, pointer.y - r.y0}, pointer, is_detached(), false};
}

bool FloatingPlacement::update_drag(const Rect& own, const Rect& host, Point pointer) {
  if (!drag_ || !finite_point(pointer)) return false;
  drag_->last_pointer = pointer;
  const Rect moved = Rect::from_origin_size(
      Point{pointer.x - drag_->grab.x, pointer.y - drag_->grab.y}, Size{size_.width, size_.height});
  // Leaving the app is judged by the centre of the chrome rect, tested against the host rect, or
  // against the app's own rect when no host rect is known.
  const Rect area = host.is_empty() ? own : host;
  const bool centre_inside = area.contains(chrome_rect(moved).center());
  switch (mode_) {
    case Mode::attached:
      if (centre_inside) {
        attached_origin_ = Point{moved.x0, moved.y0};
        return false;
      }
      // Crossed the detach threshold: the host is asked for a surface.
      mode_ = Mode::detaching;
      detached_ = moved;
      surface_ = Surface{};
      // Answers true only on the first crossing within a drag, so the caller asks the host for a
      // surface once per drag.
      if (drag_->crossed) return false;
      drag_->crossed = true;
      return true;
    case Mode::detaching:
    case Mode::detached:
    case Mode::returning: {
      const Rect size_kept =
          Rect::from_origin_size(Point{moved.x0, moved.y0},
                                 detached_ ? Size{detached_->width(), detached_->height()} : size_);
      detached_ = size_kept;
      // Until set_detached_rect switches the mode, a detaching panel only follows the pointer.
      if (mode_ == Mode::detaching) return false;
      const bool over_app = area.contains(chrome_rect(size_kept).center());
      // Over the app, a detached panel becomes returning and shows the shrink preview; leaving the
      // app again cancels it. end_drag leaves the mode as it is; confirm_app_adoption completes
      // the return.
      if (over_app && mode_ == Mode::detached) {
        mode_ = Mode::returning;
        if (!surface_) surface_ = Surface{true, true, false};
        start_handoff(Handoff::Kind::preview_return, size_kept, size_kept);
      } else if (!over_app && mode_ == Mode::returning) {
        mode_ = Mode::detached;
        handoff_.reset();
        // The surface record is dropped only if the host had already shown and configured the
        // window.
        if (surface_ && surface_->shown && surface_->configured) surface_.reset();
      }
      return false;
    }
  }
  return false;
}

void FloatingPlacement::end_drag(const Rect& host) {
  (void)host;
  drag_.reset();
}

void FloatingPlacement::detach_to_desktop(Rect desktop) {
  if (!finite_rect(desktop) || desktop.is_empty()) return;
  const Rect from =
      detached_ ? *detached_
                : Rect::from_origin_size(Point{attached_slot_.x0, attached_slot_.y0}, size_);
  mode_ = Mode::detached;
  detached_ = desktop;
  drag_.reset();
  surface_ = Surface{};
  start_handoff(Handoff::Kind::detach, from, desktop);
}

void FloatingPlacement::mark_shown() {
  if (!surface_) return;
  surface_->shown = true;
  // The record is cleared only once both shown and configured have arrived, and only in detached
  // mode, so the two calls may come in either order.
  if (surface_->configured && mode_ == Mode::detached) surface_.reset();
}

void FloatingPlacement::mark_configured() {
  if (!surface_) return;
  surface_->configured = true;
  if (surface_->shown && mode_ == Mode::detached) surface_.reset();
}

void FloatingPlacement::set_detached_rect(Rect r, bool host_flag) {
  if (!finite_rect(r) || r.is_empty()) return;
  detached_ = r;
  if (mode_ == Mode::attached || mode_ == Mode::detaching) mode_ = Mode::detached;
  if (!surface_) surface_ = Surface{};
  surface_->host_flag = host_flag;
}

void FloatingPlacement::acknowledge_rect() {
  if (!is_detached()) return;
  if (!surface_) surface_ = Surface{};
  surface_->shown = true;
  surface_->configured = true;
  if (mode_ == Mode::detached) surface_.reset();
}

void FloatingPlacement::confirm_app_adoption(const Rect& own) {
  // This is read before the resets below, so the attach animation starts where the panel was.
  const Rect from = detached_ ? *detached_ : attached_rect_in(own);
  mode_ = Mode::attached;
  detached_.reset();
  attached_origin_.reset();
  drag_.reset();
  surface_.reset();
  const Rect slot = attached_rect_in(own);
  start_handoff(Handoff::Kind::attach, from,
                Rect::from_origin_size(Point{slot.x0, slot.y0}, size_));
}

void FloatingPlacement::reattach_to_app(const Rect& own, const Rect& host) {
  (void)host;
  confirm_app_adoption(own);
}

void FloatingPlacement::start_handoff(Handoff::Kind kind, Rect from, Rect to) {
  handoff_ = Handoff{kind, from, to, clock::now()};
}

f64 FloatingPlacement::handoff_progress() const {
  if (!handoff_) return 1.0;
  // A pinned time replaces the clock and gives a fixed frame. Progress is elapsed time over
  // kHandoffSeconds, clamped to 0..1, and having no hand-off counts as finished.
  const f64 elapsed =
      pinned_ms_ ? *pinned_ms_ / 1000.0 : clock::seconds_between(handoff_->start, clock::now());
  return std::clamp(elapsed / kHandoffSeconds, 0.0, 1.0);
}

bool FloatingPlacement::is_handoff_animating() const {
  // A pinned hand-off never reports animating, so callers do not keep redrawing for it.
  return handoff_ && !pinned_ms_ && handoff_progress() < 1.0;
}

Affine FloatingPlacement::presentation_transform(bool reduced_motion) const {
  if (!handoff_ || reduced_motion) return Affine::identity();
  const f64 p = handoff_progress();
  if (p >= 1.0) return Affine::identity();
  const f64 e = ease_out(p);
  const Rect& to = handoff_->to;
  if (handoff_->kind == Handoff::Kind::preview_return) {
    // Shrinks a little about its centre: "drop here to return".
    const f64 s = 1.0 - 0.08 * e;
    const Point c = to.center();
    return Affine::translate(c.x, c.y) * Affine::scale(s) * Affine::translate(-c.x, -c.y);
  }
  const Rect& from = handoff_->from;
  if (to.is_empty() || from.is_empty()) return Affine::identity();
  const f64 x0 = lerp(from.x0, to.x0, e), y0 = lerp(from.y0, to.y0, e);
  // The transform maps `to` onto the interpolated rect: its top-left goes to (x0, y0) and it is
  // scaled by the size ratio. Example: from width 100, to width 200, e = 0.5 gives 150 / 200 =
  // 0.75.
  const f64 sx = lerp(from.width(), to.width(), e) / to.width();
  const f64 sy = lerp(from.height(), to.height(), e) / to.height();
  return Affine::translate(x0, y0) * Affine::scale_xy(sx, sy) * Affine::translate(-to.x0, -to.y0);
}

namespace floating_surface {

std::optional<Rect> protocol_rect(const ProtocolRect& raw) {
  if (raw.width <= 0 || raw.height <= 0 || raw.width > kMaxSide || raw.height > kMaxSide) {
    return std::nullopt;
  }
  const f64 x = raw.x, y = raw.y;
  return Rect{x, y, x + raw.width, y + raw.height};
}

ProtocolRect to_protocol(const Rect& r) {
  const auto i = [](f64 v) {
    // Rounds to the nearest integer and clamps into the int32 range before the cast, so huge
    // values cannot overflow it. A non-finite rect yields a default ProtocolRect.
    return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
  };
  if (!finite_rect(r)) return ProtocolRect{};
  return ProtocolRect{i(r.x0), i(r.y0), i(r.width()), i(r.height())};
}

Shape soft_outline(const Rect& r) {
  return RoundedRect{r, clamp_corner_radius(r, kOutlineRadius)};
}

void floating_drag_grip(Scene& scene, const Affine& t, const Rect& header, Color color) {
  // Six dots in two rows, centred horizontally, 7 below the top.
  constexpr f64 kGap = 5.0;
  constexpr f64 kDot = 1.3;
  const f64 cx = (header.x0 + header.x1) / 2.0;
  const f64 y = header.y0 + 7.0;
  for (int row = 0; row < 2; ++row) {
    for (int col = -1; col <= 1; ++col) {
      scene.fill(t, color, Circle{Point{cx + col * kGap, y + row * kGap * 0.8}, kDot});
    }
  }
}

}  // namespace floating_surface
}  // namespace zarn_ui
