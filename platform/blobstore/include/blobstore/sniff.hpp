#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zdoc::blobstore {

enum class ImageFormat : std::uint8_t { none, png, jpeg, gif, webp, bmp };

// What the leading bytes of a blob say about it.
struct Sniff {
  ImageFormat format = ImageFormat::none;
  // Pixel size from the image header; both 0 when the content is not an
  // image or the header is cut short or makes no sense.
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool is_image() const { return format != ImageFormat::none; }
  bool has_size() const { return width != 0 && height != 0; }
  // "image/png" and so on; "application/octet-stream" for anything else.
  std::string_view mime() const;
};

// Reads the format and the size of PNG, JPEG, GIF, WebP (VP8, VP8L, VP8X)
// and BMP images from their headers without decoding them. Any bytes are
// safe to pass: reads never go past the end, and nothing is allocated.
Sniff sniff(std::span<const std::uint8_t> bytes);

}  // namespace zdoc::blobstore
