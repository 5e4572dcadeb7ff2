#pragma once

// Image sources: the texts by which the image store asks for pictures, and
// the loader that answers them. "zarn-blob://" + a blob id gives the stored
// bytes; "zarn-demo://call-grid" and "zarn-demo://shared-shot" give the two
// built-in demo pictures, painted and encoded as PNG on every request. No
// other text (a file path included) names an image.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/image_store.hpp"

namespace chat {

inline constexpr std::string_view kBlobScheme = "zarn-blob://";
inline constexpr std::string_view kDemoScheme = "zarn-demo://";

// The text unchanged when it is a demo source, else "zarn-blob://" + it.
std::string blob_url(std::string_view blob);
// Encoded image bytes for `source`, or none.
std::optional<std::vector<std::uint8_t>> load_image_source(std::string_view source);
// The loader handed to the image store.
std::shared_ptr<zarn_ui::ImageLoader> make_image_source_loader();

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
// #RRGGBB as a colour.
constexpr Rgb rgb(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
          static_cast<std::uint8_t>(hex)};
}
// `amount` added to each channel, capped at 255.
Rgb lighten_rgb(Rgb colour, std::uint32_t amount);

struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// Straight RGBA pixels, rows from the top; a new canvas is all zero. All
// drawing clips at the edges.
class DemoCanvas {
 public:
  DemoCanvas(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }
  Rgb at(std::uint32_t column, std::uint32_t row) const;

  void paint_gradient(Rgb top, Rgb bottom);
  void paint_rounded_rect(Rect rect, double radius, Rgb colour);
  void paint_disc(double cx, double cy, double radius, Rgb colour);
  void blend_pixel(std::int64_t column, std::int64_t row, Rgb colour, double coverage);

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> pixels_;
};

// Coverage (0..1) of the point by the rectangle with rounded corners.
double rounded_rect_coverage(Rect rect, double radius, double px, double py);

// The two demo pictures.
DemoCanvas paint_call_grid();
DemoCanvas paint_shared_shot();
// PNG (8-bit RGBA) of the canvas; none when it cannot be encoded.
std::optional<std::vector<std::uint8_t>> encode_canvas_png(const DemoCanvas& canvas);

}  // namespace chat
