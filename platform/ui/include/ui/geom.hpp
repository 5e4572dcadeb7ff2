#pragma once

// Geometry and colour values shared by the scene, layout and widgets.
// Rectangles are four doubles (x0, y0, x1, y1) in logical units; colours are
// four float channels (sRGB, 0 to 1, straight alpha).

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zarn_ui {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using f32 = float;
using f64 = double;

struct Point {
  f64 x = 0.0;
  f64 y = 0.0;
  friend constexpr bool operator==(Point, Point) = default;
};

struct Size {
  f64 width = 0.0;
  f64 height = 0.0;
  friend constexpr bool operator==(Size, Size) = default;
};

struct Rect {
  f64 x0 = 0.0;
  f64 y0 = 0.0;
  f64 x1 = 0.0;
  f64 y1 = 0.0;

  static constexpr Rect from_origin_size(Point p, Size s) {
    return Rect{p.x, p.y, p.x + s.width, p.y + s.height};
  }
  constexpr f64 width() const { return x1 - x0; }
  constexpr f64 height() const { return y1 - y0; }
  // A rectangle whose width or height is 0 or less holds nothing.
  constexpr bool is_empty() const { return !(x1 > x0) || !(y1 > y0); }
  constexpr Point center() const { return Point{(x0 + x1) / 2.0, (y0 + y1) / 2.0}; }
  constexpr bool contains(Point p) const { return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; }
  constexpr Rect inset(f64 d) const { return Rect{x0 + d, y0 + d, x1 - d, y1 - d}; }
  constexpr Rect inflate(f64 dx, f64 dy) const { return Rect{x0 - dx, y0 - dy, x1 + dx, y1 + dy}; }
  constexpr Rect translate(f64 dx, f64 dy) const {
    return Rect{x0 + dx, y0 + dy, x1 + dx, y1 + dy};
  }
  constexpr Rect intersect(const Rect& o) const {
    return Rect{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// A 2-D affine transform: x' = xx*x + xy*y + x0, y' = yx*x + yy*y + y0
// (the same six numbers and order as cairo_matrix_t).
struct Affine {
  f64 xx = 1.0;
  f64 yx = 0.0;
  f64 xy = 0.0;
  f64 yy = 1.0;
  f64 x0 = 0.0;
  f64 y0 = 0.0;

  static constexpr Affine identity() { return Affine{}; }
  static constexpr Affine translate(f64 dx, f64 dy) { return Affine{1, 0, 0, 1, dx, dy}; }
  static constexpr Affine scale(f64 s) { return Affine{s, 0, 0, s, 0, 0}; }
  static constexpr Affine scale_xy(f64 sx, f64 sy) { return Affine{sx, 0, 0, sy, 0, 0}; }

  // this * other: applies `other` first, then this.
  constexpr Affine operator*(const Affine& o) const {
    return Affine{xx * o.xx + xy * o.yx, yx * o.xx + yy * o.yx,      xx * o.xy + xy * o.yy,
                  yx * o.xy + yy * o.yy, xx * o.x0 + xy * o.y0 + x0, yx * o.x0 + yy * o.y0 + y0};
  }
  constexpr Point apply(Point p) const {
    return Point{xx * p.x + xy * p.y + x0, yx * p.x + yy * p.y + y0};
  }
  // The transform moved by (dx, dy) in its own space: (*this) * translate(dx, dy).
  constexpr Affine pre_translate(f64 dx, f64 dy) const { return *this * translate(dx, dy); }
  // Translation applied after this transform.
  constexpr Affine then_translate(f64 dx, f64 dy) const { return translate(dx, dy) * *this; }
  constexpr Point translation() const { return Point{x0, y0}; }
  bool is_finite() const {
    return std::isfinite(xx) && std::isfinite(yx) && std::isfinite(xy) && std::isfinite(yy) &&
           std::isfinite(x0) && std::isfinite(y0);
  }
  friend constexpr bool operator==(const Affine&, const Affine&) = default;
};

struct Color {
  f32 r = 0.0f;
  f32 g = 0.0f;
  f32 b = 0.0f;
  f32 a = 1.0f;

  static constexpr Color rgba(f32 r, f32 g, f32 b, f32 a) { return Color{r, g, b, a}; }
  // Each 8-bit channel times 0.003921569 (1/255), alpha 1.
  static constexpr Color from_rgb8(u8 r, u8 g, u8 b) {
    return Color{r * 0.003921569f, g * 0.003921569f, b * 0.003921569f, 1.0f};
  }
  static constexpr Color from_rgba8(u8 r, u8 g, u8 b, u8 a) {
    return Color{r * 0.003921569f, g * 0.003921569f, b * 0.003921569f, a * 0.003921569f};
  }
  // 0xRRGGBB.
  static constexpr Color from_hex(u32 rgb) {
    return from_rgb8(static_cast<u8>(rgb >> 16), static_cast<u8>(rgb >> 8), static_cast<u8>(rgb));
  }
  // A 24-bit person colour: red in the low byte, then green, then blue.
  static constexpr Color from_u24_rgb_low(u32 c) {
    return from_rgb8(static_cast<u8>(c), static_cast<u8>(c >> 8), static_cast<u8>(c >> 16));
  }
  constexpr Color with_alpha(f32 alpha) const { return Color{r, g, b, alpha}; }
  // The colour at `factor` of its own alpha.
  constexpr Color multiply_alpha(f32 factor) const { return Color{r, g, b, a * factor}; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color kWhite = Color{1, 1, 1, 1};
inline constexpr Color kBlack = Color{0, 0, 0, 1};
inline constexpr Color kTransparent = Color{0, 0, 0, 0};

// 8-bit channel reads: round(c * 255), clamped to 0..255.
struct ColorCompat {
  static u8 channel(f32 c) {
    const f32 v = std::round(std::clamp(c, 0.0f, 1.0f) * 255.0f);
    return static_cast<u8>(v);
  }
  static u8 r(const Color& c) { return channel(c.r); }
  static u8 g(const Color& c) { return channel(c.g); }
  static u8 b(const Color& c) { return channel(c.b); }
  static u8 a(const Color& c) { return channel(c.a); }
};

// WCAG 2 relative luminance of the colour's RGB (alpha ignored).
f64 relative_luminance(const Color& c);
// WCAG 2 contrast ratio (lighter + 0.05) / (darker + 0.05), 1 to 21.
f64 contrast_ratio(const Color& a, const Color& b);
// `top` composited over an opaque `bottom` (source over); the result is opaque.
Color composite_over(const Color& top, const Color& bottom);
// Linear mix of two colours' channels (alpha included), t in 0..1.
Color mix(const Color& a, const Color& b, f32 t);

}  // namespace zarn_ui
