/*
 * Colour arithmetic: linear-light luminance, the contrast ratio of two colours, opaque compositing
 * and channel-wise mixing.
 */
#include "ui/geom.hpp"

namespace zarn_ui {
namespace {

f64 linear(f32 c) {
  const f64 v = std::clamp(static_cast<f64>(c), 0.0, 1.0);
  // Channels are clamped to 0..1 first; the sRGB curve is linear below 0.04045 and a 2.4 power
  // above it.
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

}  // namespace

f64 relative_luminance(const Color& c) {
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

f64 contrast_ratio(const Color& a, const Color& b) {
  const f64 la = relative_luminance(a);
  const f64 lb = relative_luminance(b);
  const f64 hi = std::max(la, lb);
  const f64 lo = std::min(la, lb);
  // The 0.05 keeps the ratio finite for black: black on white gives 1.05 / 0.05 = 21.
  return (hi + 0.05) / (lo + 0.05);
}

Color composite_over(const Color& top, const Color& bottom) {
  const f32 a = std::clamp(top.a, 0.0f, 1.0f);
  return Color{top.r * a + bottom.r * (1 - a), top.g * a + bottom.g * (1 - a),
               top.b * a + bottom.b * (1 - a), 1.0f};
}

Color mix(const Color& a, const Color& b, f32 t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return Color{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
               a.a + (b.a - a.a) * t};
}

}  // namespace zarn_ui
