/*
 * Answers image requests by their source text. Blob sources are read from the process-wide blob
 * store; the two demo sources are painted onto a DemoCanvas and encoded as PNG on every request.
 * The canvas keeps straight RGBA bytes, and every drawing call comes down to blend_pixel, which
 * mixes a colour into a pixel by a coverage fraction. Shapes get soft edges because coverage is
 * computed at pixel centres. rounded_rect_coverage is used both by the rectangle painter and by
 * the call grid's speaking ring.
 */
#include "attachments/image_sources.hpp"

#include <algorithm>
#include <cmath>

#include "blobstore/blobstore.hpp"
#include "ui/offscreen.hpp"

namespace chat {

namespace {

// Truncates toward zero and clamps to 0..255. A negative or NaN value gives 0, and 254.9 gives
// 254.
std::uint8_t channel_mix(double value) {
  if (!(value > 0)) return 0;  // also NaN
  return static_cast<std::uint8_t>(std::min(255.0, std::trunc(value)));
}

std::int64_t floor_i(double v) {
  return static_cast<std::int64_t>(std::floor(v));
}
std::int64_t ceil_i(double v) {
  return static_cast<std::int64_t>(std::ceil(v));
}

}  // namespace

std::string blob_url(std::string_view blob) {
  if (blob.starts_with(kDemoScheme)) return std::string(blob);
  return std::string(kBlobScheme) + std::string(blob);
}

Rgb lighten_rgb(Rgb c, std::uint32_t amount) {
  // The amount is capped at 255 before the add, so the unsigned sum stays small. For example, 250
  // + 18 = 268 is then capped to 255.
  auto up = [amount](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, v + std::min(amount, 255u)));
  };
  return {up(c.r), up(c.g), up(c.b)};
}

DemoCanvas::DemoCanvas(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height * 4, 0) {}

Rgb DemoCanvas::at(std::uint32_t column, std::uint32_t row) const {
  // A read outside the canvas gives black and never touches the buffer.
  if (column >= width_ || row >= height_) return {};
  const std::size_t i = (static_cast<std::size_t>(row) * width_ + column) * 4;
  return {pixels_[i], pixels_[i + 1], pixels_[i + 2]};
}

void DemoCanvas::blend_pixel(std::int64_t column, std::int64_t row, Rgb colour, double coverage) {
  // Zero, negative or NaN coverage leaves the pixel untouched.
  if (!(coverage > 0)) return;
  if (column < 0 || row < 0 || column >= width_ || row >= height_) return;
  // Coverage above 1 is clamped so the mix cannot overshoot the colour.
  const double c = std::min(coverage, 1.0);
  const std::size_t i =
      (static_cast<std::size_t>(row) * width_ + static_cast<std::size_t>(column)) * 4;
  const std::uint8_t src[3] = {colour.r, colour.g, colour.b};
  for (int k = 0; k < 3; ++k) {
    // This is a linear mix over the current value. With coverage 0.25, a colour channel of 200
    // over 100 gives 0.25*200 + 0.75*100 = 125.
    pixels_[i + k] = channel_mix(c * src[k] + (1 - c) * pixels_[i + k]);
  }
  // Any pixel that is touched becomes fully opaque, whatever its coverage.
  pixels_[i + 3] = 255;
}

void DemoCanvas::paint_gradient(Rgb top, Rgb bottom) {
  for (std::uint32_t r = 0; r < height_; ++r) {
    // t runs from 0 on the top row to 1 on the bottom row. A canvas one row high takes the top
    // colour.
    const double t = height_ > 1 ? static_cast<double>(r) / (height_ - 1) : 0.0;
    auto mix = [t](std::uint8_t a, std::uint8_t b) {
      return channel_mix(a + t * (static_cast<double>(b) - a));
    };
    const Rgb c{mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b)};
    for (std::uint32_t col = 0; col < width_; ++col) blend_pixel(col, r, c, 1.0);
  }
}

double rounded_rect_coverage(Rect rc, double radius, double px, double py) {
  // Points outside the box give 0, so callers may scan a range rounded outwards.
  if (px < rc.x || py < rc.y || px > rc.x + rc.w || py > rc.y + rc.h) return 0;
  // dx and dy say how far the point lies inside a corner zone. If either is 0, the point sits on a
  // straight band and is fully covered.
  const double dx = std::max({rc.x + radius - px, px - (rc.x + rc.w - radius), 0.0});
  const double dy = std::max({rc.y + radius - py, py - (rc.y + rc.h - radius), 0.0});
  if (dx == 0 || dy == 0) return 1;
  // Inside a corner, coverage falls over about one pixel around the arc. With radius 12, a point
  // at distance 12 from the corner centre gets 0.5, and at 12.5 it gets 0.
  return std::clamp((radius + 0.5) - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
}

void DemoCanvas::paint_rounded_rect(Rect rc, double radius, Rgb colour) {
  // The radius is limited to half the shorter side, so the corner zones never overlap. A negative
  // radius becomes 0.
  radius = std::max(0.0, std::min({radius, rc.w / 2, rc.h / 2}));
  // The scanned pixel box is the rectangle's bounds rounded outwards, then clipped to the canvas.
  const std::int64_t c0 = std::max<std::int64_t>(floor_i(rc.x), 0);
  const std::int64_t c1 = std::min<std::int64_t>(ceil_i(rc.x + rc.w), width_);
  const std::int64_t r0 = std::max<std::int64_t>(floor_i(rc.y), 0);
  const std::int64_t r1 = std::min<std::int64_t>(ceil_i(rc.y + rc.h), height_);
  for (std::int64_t row = r0; row < r1; ++row) {
    for (std::int64_t col = c0; col < c1; ++col) {
      blend_pixel(col, row, colour, rounded_rect_coverage(rc, radius, col + 0.5, row + 0.5));
    }
  }
}

void DemoCanvas::paint_disc(double cx, double cy, double radius, Rgb colour) {
  const std::int64_t c0 = std::max<std::int64_t>(floor_i(cx - radius), 0);
  const std::int64_t c1 = std::min<std::int64_t>(ceil_i(cx + radius), width_);
  const std::int64_t r0 = std::max<std::int64_t>(floor_i(cy - radius), 0);
  const std::int64_t r1 = std::min<std::int64_t>(ceil_i(cy + radius), height_);
  for (std::int64_t row = r0; row < r1; ++row) {
    for (std::int64_t col = c0; col < c1; ++col) {
      // The distance is measured from the pixel centre. Coverage is full within radius - 0.5 and
      // zero beyond radius + 0.5.
      const double d = std::hypot(col + 0.5 - cx, row + 0.5 - cy);
      blend_pixel(col, row, colour, std::clamp((radius + 0.5) - d, 0.0, 1.0));
    }
  }
}

DemoCanvas paint_call_grid() {
  DemoCanvas canvas(640, 360);
  canvas.paint_gradient(rgb(0x1A1C26), rgb(0x11121A));
  struct Tile {
    double x, y;
    Rgb base, avatar;
    bool speaking;
  };
  const Tile tiles[] = {
      {26, 26, rgb(0x3A4A78), rgb(0x789EFF), true},
      {328, 26, rgb(0x463C60), rgb(0xB096F4), false},
      {26, 188, rgb(0x365454), rgb(0x78D6C8), false},
      {328, 188, rgb(0x5C4842), rgb(0xF0B296), false},
  };
  constexpr double kW = 286;
  constexpr double kH = 146;
  for (const auto& t : tiles) {
    const Rect box{t.x, t.y, kW, kH};
    canvas.paint_rounded_rect(box, 12, t.base);
    // Paints the top 73 rows of the tile again in a lighter shade of its base colour.
    canvas.paint_rounded_rect({t.x, t.y, kW, 73}, 12, lighten_rgb(t.base, 18));
    canvas.paint_disc(t.x + 143, t.y + 67.16, 35.04, t.avatar);
    canvas.paint_disc(t.x + 143, t.y + 67.16, 29.04, lighten_rgb(t.avatar, 26));
    canvas.paint_rounded_rect({t.x + 12, t.y + 116, 125.84, 18}, 6, rgb(0x0C0D12));
    // Only the tile marked speaking gets the green ring.
    if (!t.speaking) continue;
    const Rect inner{t.x + 3, t.y + 3, 280, 140};
    // This loop is not clipped to the canvas; blend_pixel drops anything that falls outside.
    for (std::int64_t row = floor_i(t.y); row < ceil_i(t.y + kH); ++row) {
      for (std::int64_t col = floor_i(t.x); col < ceil_i(t.x + kW); ++col) {
        const double px = col + 0.5;
        const double py = row + 0.5;
        // The ring is the outer box minus an inner box inset by 3 px with radius 9. Coverage is
        // therefore near 1 in the 3 px border and 0 inside; the max discards negative differences.
        const double ring =
            rounded_rect_coverage(box, 12, px, py) - rounded_rect_coverage(inner, 9, px, py);
        canvas.blend_pixel(col, row, rgb(0x58D68C), std::max(0.0, ring));
      }
    }
  }
  return canvas;
}

DemoCanvas paint_shared_shot() {
  DemoCanvas canvas(620, 400);
  canvas.paint_gradient(rgb(0x20222C), rgb(0x16171F));
  canvas.paint_rounded_rect({28, 28, 564, 344}, 16, rgb(0xF4F5F8));
  canvas.paint_rounded_rect({28, 28, 564, 46}, 16, rgb(0x5E7AE8));
  for (const double x : {50.0, 70.0, 90.0}) canvas.paint_disc(x, 51, 6, rgb(0xFFFFFF));
  for (int i = 0; i < 6; ++i) {
    const double y = 102 + 38.0 * i;
    // Rows 0 and 3 are the wide bars, and each gets a blue lead segment painted over its start.
    const double w = i % 3 == 0 ? 462.48 : 349.68;
    canvas.paint_rounded_rect({52, y, w, 16}, 5, rgb(0xD4D8E0));
    if (i == 0 || i == 3) canvas.paint_rounded_rect({52, y, 90, 16}, 5, rgb(0x7E96F0));
  }
  return canvas;
}

std::optional<std::vector<std::uint8_t>> encode_canvas_png(const DemoCanvas& canvas) {
  // A zero-sized canvas is refused before encoding. An empty result from the encoder also counts
  // as failure.
  if (canvas.width() == 0 || canvas.height() == 0) return std::nullopt;
  zarn_ui::Pixels px;
  px.width = canvas.width();
  px.height = canvas.height();
  px.rgba = canvas.pixels();
  auto png = zarn_ui::encode_png(px);
  if (png.empty()) return std::nullopt;
  return png;
}

std::optional<std::vector<std::uint8_t>> load_image_source(std::string_view source) {
  if (source.starts_with(kDemoScheme)) {
    // Only the two exact names after the scheme are known. Any other demo name gives none.
    const std::string_view rest = source.substr(kDemoScheme.size());
    if (rest == "call-grid") return encode_canvas_png(paint_call_grid());
    if (rest == "shared-shot") return encode_canvas_png(paint_shared_shot());
    return std::nullopt;
  }
  if (source.starts_with(kBlobScheme)) {
    // The store checks the id before it comes near a file name.
    auto bytes = zdoc::blobstore::get(source.substr(kBlobScheme.size()));
    // A missing or empty blob gives none, so callers never receive zero image bytes.
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
  }
  // Text with neither scheme, a file path included, gives none.
  return std::nullopt;
}

std::shared_ptr<zarn_ui::ImageLoader> make_image_source_loader() {
  // load_image_source is handed to the image loader as the function that answers each source text.
  return zarn_ui::make_image_loader(load_image_source);
}

}  // namespace chat
