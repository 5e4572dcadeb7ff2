#pragma once

// Decoded pictures. Pixels are kept premultiplied ARGB in native byte order
// (cairo's ARGB32 layout), so they paint without conversion.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ui/error.hpp"
#include "ui/geom.hpp"

struct _cairo_surface;

namespace zarn_ui {

class Image : public std::enable_shared_from_this<Image> {
 public:
  // Straight (not premultiplied) 8-bit RGBA, width * height * 4 bytes.
  static std::shared_ptr<const Image> from_rgba(u32 width, u32 height,
                                                std::span<const std::uint8_t> rgba);
  // Premultiplied ARGB32 words in native order, width * height words.
  static std::shared_ptr<const Image> from_argb32(u32 width, u32 height,
                                                  std::vector<std::uint32_t> pixels);

  // Where an image's pixel buffer goes when the image goes, so that a stream
  // of pictures of one size (a camera's) fills the same memory again instead
  // of having fresh memory mapped and cleared for each. Called on whichever
  // thread lets the image go last.
  using GiveBack = std::function<void(std::vector<std::uint32_t>)>;
  // As above; the buffer goes to `give_back` after the image.
  static std::shared_ptr<const Image> from_argb32(u32 width, u32 height,
                                                  std::vector<std::uint32_t> pixels,
                                                  GiveBack give_back);
  // As from_rgba, made in `storage` (a buffer an earlier image gave back:
  // one of the right size is overwritten as it is, without being cleared
  // first), which goes to `give_back` after the image.
  static std::shared_ptr<const Image> from_rgba(u32 width, u32 height,
                                                std::span<const std::uint8_t> rgba,
                                                std::vector<std::uint32_t> storage,
                                                GiveBack give_back);

  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  u32 width() const { return width_; }
  u32 height() const { return height_; }
  // Premultiplied ARGB32 word of a pixel (0 outside).
  std::uint32_t argb_at(u32 x, u32 y) const;
  // The pixel as straight RGBA.
  Color color_at(u32 x, u32 y) const;

  // The cairo surface over the pixels (owned by the image).
  _cairo_surface* cairo_surface() const { return surface_; }
  // For painting at `scale` (destination pixels per image pixel): a surface
  // halved `level` times (made once, kept), so that bilinear filtering never
  // shrinks by more than half. Its pixels are 2^level image pixels.
  _cairo_surface* surface_for_scale(f64 scale, int* level) const;

 private:
  struct Key {};

 public:
  Image(Key, u32 w, u32 h, std::vector<std::uint32_t> px, GiveBack give_back = {});

 private:
  u32 width_ = 0;
  u32 height_ = 0;
  std::vector<std::uint32_t> pixels_;
  GiveBack give_back_;
  _cairo_surface* surface_ = nullptr;
  struct Mip {
    u32 width = 0;
    u32 height = 0;
    std::vector<std::uint32_t> pixels;
    _cairo_surface* surface = nullptr;
  };
  mutable std::mutex mip_mutex_;
  mutable std::vector<std::unique_ptr<Mip>> mips_;
};

// Largest picture the decoders accept (each side and in total), so that a
// hostile file cannot ask for gigabytes.
inline constexpr u32 kMaxImageSide = 16384;
inline constexpr u64 kMaxImagePixels = 64ull * 1024 * 1024;

// Decodes PNG or JPEG bytes (recognised by their signature); Errc::decode
// when they are neither or do not decode.
Result<std::shared_ptr<const Image>> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace zarn_ui
