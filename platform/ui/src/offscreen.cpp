/*
 * Renders a Scene into a cairo ARGB32 buffer owned by the renderer, and converts between that
 * buffer, straight-alpha RGBA bytes and PNG data. render_resilient first calls render_argb, which
 * clears the buffer, replays the scene onto it and flushes it. It then unpremultiplies each pixel
 * into Pixels. encode_png and decode_png_pixels check the size or the PNG signature before handing
 * work to Image.
 */
#include "ui/offscreen.hpp"

#include <cairo.h>

#include <cstring>

#include "base/error.hpp"
#include "ui/image.hpp"

namespace zarn_ui {

Color Pixels::at(u32 x, u32 y) const {
  if (x >= width || y >= height) return kTransparent;
  // Row-major, four bytes per pixel: width 10, x 3, y 2 gives (2*10+3)*4 = 92.
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return Color::from_rgba8(rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]);
}

// Each side is clamped to 1..kMaxImageSide, so the buffer is never empty, and the stride width*4
// matches one u32 per pixel.
OffscreenRenderer::OffscreenRenderer(u32 width, u32 height)
    : width_(std::clamp<u32>(width, 1, kMaxImageSide)),
      height_(std::clamp<u32>(height, 1, kMaxImageSide)),
      buffer_(static_cast<std::size_t>(width_) * height_) {
  surface_ = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(buffer_.data()), CAIRO_FORMAT_ARGB32,
      static_cast<int>(width_), static_cast<int>(height_), static_cast<int>(width_ * 4));
}

OffscreenRenderer::~OffscreenRenderer() {
  cairo_surface_destroy(surface_);
}

std::span<const std::uint32_t> OffscreenRenderer::render_argb(const Scene& scene) {
  // Cairo draws over what is already there, so every frame starts fully transparent; mark_dirty
  // tells cairo the memory changed behind its back.
  std::memset(buffer_.data(), 0, buffer_.size() * 4);
  cairo_surface_mark_dirty(surface_);
  cairo_t* cr = cairo_create(surface_);
  skipped_ = replay_cairo(scene, cr);
  cairo_destroy(cr);
  // The flush makes cairo's drawing visible in buffer_ before it is returned.
  cairo_surface_flush(surface_);
  return buffer_;
}

Pixels OffscreenRenderer::render_resilient(const Scene& scene) {
  render_argb(scene);
  Pixels out;
  out.width = width_;
  out.height = height_;
  out.rgba.resize(buffer_.size() * 4);
  for (std::size_t i = 0; i < buffer_.size(); ++i) {
    const std::uint32_t p = buffer_[i];
    // ARGB32 stores premultiplied colour with alpha in the top byte.
    const std::uint32_t a = p >> 24;
    std::uint8_t* o = &out.rgba[i * 4];
    if (a == 0) {
      o[0] = o[1] = o[2] = o[3] = 0;
    } else if (a == 255) {
      o[0] = static_cast<std::uint8_t>(p >> 16);
      o[1] = static_cast<std::uint8_t>(p >> 8);
      o[2] = static_cast<std::uint8_t>(p);
      o[3] = 255;
    } else {
      // Unpremultiplies with rounding: a 128 and c 64 gives (16320+64)/128 = 128; min caps
      // channels that exceed alpha.
      const auto un = [a](std::uint32_t c) {
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      o[0] = un((p >> 16) & 0xff);
      o[1] = un((p >> 8) & 0xff);
      o[2] = un(p & 0xff);
      o[3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

namespace {

// Appends each chunk cairo emits to the vector passed as the closure.
cairo_status_t png_write(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::vector<std::uint8_t> encode_png(const Pixels& pixels) {
  std::vector<std::uint8_t> out;
  // Zero sides or a byte count that disagrees with the dimensions yield an empty vector.
  if (pixels.width == 0 || pixels.height == 0 ||
      pixels.rgba.size() != static_cast<std::size_t>(pixels.width) * pixels.height * 4) {
    return out;
  }
  auto img = Image::from_rgba(pixels.width, pixels.height, pixels.rgba);
  if (!img) return out;
  cairo_surface_write_to_png_stream(img->cairo_surface(), png_write, &out);
  return out;
}

Result<Pixels> decode_png_pixels(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Only input that begins with the eight-byte PNG signature reaches the decoder.
  if (png.size() < 8 || std::memcmp(png.data(), kPng, 8) != 0) {
    return fail(Errc::decode, "not a PNG file");
  }
  auto img = ZARN_TRY(decode_image(png));
  Pixels out;
  out.width = img->width();
  out.height = img->height();
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (u32 y = 0; y < out.height; ++y) {
    for (u32 x = 0; x < out.width; ++x) {
      const Color c = img->color_at(x, y);
      std::uint8_t* o = &out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4];
      o[0] = ColorCompat::r(c);
      o[1] = ColorCompat::g(c);
      o[2] = ColorCompat::b(c);
      o[3] = ColorCompat::a(c);
    }
  }
  return out;
}

}  // namespace zarn_ui
