#pragma once

// Headless rendering: a Scene into pixels, and pixels into PNG bytes.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ui/error.hpp"
#include "ui/geom.hpp"
#include "ui/scene.hpp"

struct _cairo_surface;

namespace zarn_ui {

// 8-bit straight RGBA, rows top to bottom, width * 4 bytes a row.
struct Pixels {
  u32 width = 0;
  u32 height = 0;
  std::vector<std::uint8_t> rgba;

  Color at(u32 x, u32 y) const;
};

class OffscreenRenderer {
 public:
  // Sizes are clamped to 1 .. 16384.
  OffscreenRenderer(u32 width, u32 height);
  ~OffscreenRenderer();
  OffscreenRenderer(const OffscreenRenderer&) = delete;
  OffscreenRenderer& operator=(const OffscreenRenderer&) = delete;

  u32 width() const { return width_; }
  u32 height() const { return height_; }
  // Clears to transparent, replays the scene (bad commands are skipped, see
  // replay_cairo) and returns the pixels.
  Pixels render_resilient(const Scene& scene);
  // As above into the renderer's own surface, without the copy; the result is
  // premultiplied ARGB32 words (valid until the next render).
  std::span<const std::uint32_t> render_argb(const Scene& scene);
  std::size_t last_skipped() const { return skipped_; }

 private:
  u32 width_;
  u32 height_;
  std::vector<std::uint32_t> buffer_;
  ::_cairo_surface* surface_ = nullptr;
  std::size_t skipped_ = 0;
};

// PNG bytes (8-bit RGBA) of the pixels.
std::vector<std::uint8_t> encode_png(const Pixels& pixels);
// Reads a PNG back into pixels (for tests and tools); Errc::decode when the
// bytes are not a PNG that decodes.
Result<Pixels> decode_png_pixels(std::span<const std::uint8_t> png);

}  // namespace zarn_ui
