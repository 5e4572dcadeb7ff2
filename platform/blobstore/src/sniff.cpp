#include "blobstore/sniff.hpp"

#include <cstring>

namespace zdoc::blobstore {
namespace {

using Span = std::span<const std::uint8_t>;

// Bounds-checked reads: a read past the end gives nothing.
bool has(Span b, std::size_t off, std::size_t n) {
  return off <= b.size() && n <= b.size() - off;
}
std::uint32_t be16(Span b, std::size_t o) {
  return (b[o] << 8) | b[o + 1];
}
std::uint32_t le16(Span b, std::size_t o) {
  return b[o] | (b[o + 1] << 8);
}
std::uint32_t le24(Span b, std::size_t o) {
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16);
}
std::uint32_t be32(Span b, std::size_t o) {
  return (std::uint32_t{b[o]} << 24) | (b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3];
}
std::uint32_t le32(Span b, std::size_t o) {
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (std::uint32_t{b[o + 3]} << 24);
}
bool starts(Span b, std::size_t off, const char* magic) {
  std::size_t n = std::strlen(magic);
  return has(b, off, n) && std::memcmp(b.data() + off, magic, n) == 0;
}

Sniff sized(ImageFormat f, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return Sniff{f, 0, 0};
  return Sniff{f, w, h};
}

Sniff png(Span b) {
  // Signature, then the IHDR chunk: length 13, "IHDR", width, height (big
  // endian, each 1 to 2^31 - 1).
  Sniff s{ImageFormat::png};
  if (!has(b, 8, 16) || be32(b, 8) != 13 || !starts(b, 12, "IHDR")) return s;
  std::uint32_t w = be32(b, 16), h = be32(b, 20);
  if (w > 0x7fffffff || h > 0x7fffffff) return s;
  return sized(ImageFormat::png, w, h);
}

Sniff jpeg(Span b) {
  // Walk the marker segments up to the first start-of-frame.
  Sniff s{ImageFormat::jpeg};
  std::size_t pos = 2;
  while (has(b, pos, 2)) {
    if (b[pos] != 0xFF) return s;  // lost sync: not a marker where one must be
    std::uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    // Markers without a length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (marker == 0xD9 || marker == 0xDA) return s;  // end of image or scan before any frame
    if (!has(b, pos, 2)) return s;
    std::uint32_t len = be16(b, pos);
    if (len < 2) return s;
    bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // Length, precision, height, width.
      if (len < 7 || !has(b, pos, 7)) return s;
      return sized(ImageFormat::jpeg, be16(b, pos + 5), be16(b, pos + 3));
    }
    pos += len;
  }
  return s;
}

Sniff gif(Span b) {
  // "GIF87a" or "GIF89a", then the logical screen width and height.
  if (!has(b, 6, 4)) return Sniff{ImageFormat::gif};
  return sized(ImageFormat::gif, le16(b, 6), le16(b, 8));
}

Sniff webp(Span b) {
  // "RIFF" size "WEBP", then the first chunk's fourcc and size at 12.
  Sniff s{ImageFormat::webp};
  if (!has(b, 12, 8)) return s;
  const std::size_t data = 20;
  if (starts(b, 12, "VP8X")) {
    // Flags, three reserved bytes, canvas width - 1 and height - 1 (24 bits each).
    if (!has(b, data, 10)) return s;
    return sized(ImageFormat::webp, le24(b, data + 4) + 1, le24(b, data + 7) + 1);
  }
  if (starts(b, 12, "VP8L")) {
    // Signature 0x2f, then width - 1 and height - 1 in 14 bits each.
    if (!has(b, data, 5) || b[data] != 0x2f) return s;
    std::uint32_t bits = le32(b, data + 1);
    return sized(ImageFormat::webp, (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  }
  if (starts(b, 12, "VP8 ")) {
    // A key frame: 3-byte frame tag (bit 0 clear), start code 9d 01 2a,
    // then width and height in 14 bits each (the top 2 bits are scaling).
    if (!has(b, data, 10) || (b[data] & 1) != 0) return s;
    if (b[data + 3] != 0x9d || b[data + 4] != 0x01 || b[data + 5] != 0x2a) return s;
    return sized(ImageFormat::webp, le16(b, data + 6) & 0x3fff, le16(b, data + 8) & 0x3fff);
  }
  return s;
}

Sniff bmp(Span b) {
  Sniff s{ImageFormat::bmp};
  if (!has(b, 14, 4)) return s;
  std::uint32_t header = le32(b, 14);
  if (header == 12) {  // the old OS/2 header: 16-bit sizes
    if (!has(b, 18, 4)) return s;
    return sized(ImageFormat::bmp, le16(b, 18), le16(b, 20));
  }
  if (header < 40 || !has(b, 18, 8)) return s;
  auto w = static_cast<std::int32_t>(le32(b, 18));
  auto h = static_cast<std::int32_t>(le32(b, 22));  // negative: stored top-down
  if (w <= 0 || h == 0 || h == INT32_MIN) return s;
  return sized(ImageFormat::bmp, static_cast<std::uint32_t>(w),
               static_cast<std::uint32_t>(h < 0 ? -h : h));
}

}  // namespace

std::string_view Sniff::mime() const {
  switch (format) {
    case ImageFormat::png:
      return "image/png";
    case ImageFormat::jpeg:
      return "image/jpeg";
    case ImageFormat::gif:
      return "image/gif";
    case ImageFormat::webp:
      return "image/webp";
    case ImageFormat::bmp:
      return "image/bmp";
    case ImageFormat::none:
      break;
  }
  return "application/octet-stream";
}

Sniff sniff(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (has(b, 0, 8) && std::memcmp(b.data(), kPng, 8) == 0) return png(b);
  if (has(b, 0, 3) && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return jpeg(b);
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return gif(b);
  if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return webp(b);
  if (starts(b, 0, "BM") && has(b, 0, 14)) return bmp(b);
  return Sniff{};
}

}  // namespace zdoc::blobstore
