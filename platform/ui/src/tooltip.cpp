/*
 * Shows a tooltip after the pointer has rested on a target for a delay, and places and paints the
 * tooltip box. TooltipHost keeps the current tip, the instant it last changed and whether it is
 * shown. on_pointer restarts that timer only when the tip changes, tick flips it to shown once
 * delay_ has passed, and clear drops it. hover_tooltip_rect measures the label and positions a
 * padded box near the target, which draw_hover_tooltip then paints as shadow, fill, outline and
 * text.
 */
#include "ui/tooltip.hpp"

#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace zarn_ui {

namespace {
constexpr f32 kTipTextSize = 12.0f;
constexpr f64 kPadX = 8.0;
constexpr f64 kPadY = 5.0;
constexpr f64 kGap = 6.0;
constexpr f64 kMaxWidth = 320.0;
}  // namespace

bool TooltipHost::on_pointer(std::optional<Tooltip> tip, Instant now) {
  // Reporting the same tip again returns false and keeps since_, so repeated pointer moves over
  // one target do not restart the delay.
  if (tip == current_) return false;
  current_ = std::move(tip);
  since_ = now;
  shown_ = false;
  return true;
}

void TooltipHost::tick(Instant now) {
  // Only ever turns shown_ on; a new tip or clear is what hides it again.
  if (current_ && !shown_ && now - since_ >= delay_) shown_ = true;
}

void TooltipHost::clear() {
  current_.reset();
  shown_ = false;
}

Rect hover_tooltip_rect(TextRenderer& text, Rect target, std::string_view label, Rect bounds) {
  auto [w, h] = text.measure(label, kTipTextSize, true, kMaxWidth);
  const f64 bw = w + 2 * kPadX, bh = h + 2 * kPadY;
  f64 x0 = target.center().x - bw / 2;
  // Above the target is preferred; e.g. target y0 100 and box height 27 give y0 = 100 - 6 - 27 =
  // 67.
  f64 y0 = target.y0 - kGap - bh;
  // No room above the bounds, so the box goes below the target instead.
  if (y0 < bounds.y0) y0 = target.y1 + kGap;
  // Still overflowing the bottom: pinned to the bottom edge, but never above bounds.y0.
  if (y0 + bh > bounds.y1) y0 = std::max(bounds.y0, bounds.y1 - bh);
  // Centred on the target and kept 4 in from each side; the max keeps the upper limit at or above
  // the lower one, so clamp stays valid and a box wider than the bounds starts at x0 + 4.
  x0 = std::clamp(x0, bounds.x0 + 4, std::max(bounds.x0 + 4, bounds.x1 - 4 - bw));
  return Rect{x0, y0, x0 + bw, y0 + bh};
}

void draw_hover_tooltip(Scene& scene, const Affine& t, TextRenderer& text, const Theme& theme,
                        Rect target, std::string_view label, Rect bounds) {
  if (label.empty()) return;
  const Rect r = hover_tooltip_rect(text, target, label, bounds);
  const Colors& c = theme.colors;
  // The shadow is painted first, 2 lower and 1 larger on each side, so the fill covers all of it
  // except a soft edge.
  scene.fill(t, kBlack.with_alpha(0.25f), RoundedRect{r.translate(0, 2).inflate(1, 1), 7});
  scene.fill(t, c.popover, RoundedRect{r, 6});
  scene.stroke(Stroke{1.0}, t, c.hairline_on(c.popover, 51), RoundedRect{r, 6});
  text.draw_text_weighted(scene, t.pre_translate(r.x0 + kPadX, r.y0 + kPadY), label, c.text,
                          kTipTextSize, 0, true, kMaxWidth);
}

}  // namespace zarn_ui
