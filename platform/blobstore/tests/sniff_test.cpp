/*
 * Checks sniff() on images made by real encoders (cairo PNG, libjpeg baseline and progressive
 * JPEG) and on hand-built GIF, WebP (lossy, lossless, extended) and BMP headers, then on nonsense
 * headers, every prefix of each sample, and random and mutated input. samples() is the one table
 * of expected format and size that three tests share. The prefix and fuzz tests ask only that
 * sniff gives either the true size or none, and never a width without a height. The byte writers
 * here build little-endian fields at the offsets sniff reads.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <cstdio>  // jpeglib.h needs FILE first
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "blobstore/sniff.hpp"

using namespace zdoc::blobstore;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Paints a w x h surface in one colour and writes it as PNG; the stream callback appends each
// piece cairo hands it to `out`.
Bytes png_from_cairo(int w, int h) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
  cairo_paint(cr);
  cairo_destroy(cr);
  Bytes out;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* o = static_cast<Bytes*>(closure);
        o->insert(o->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(surface);
  return out;
}

// jpeg_mem_dest allocates the output buffer; it is copied into `out`, then freed.
Bytes jpeg_from_libjpeg(int w, int h, bool progressive) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // A progressive file is marked by another start-of-frame marker, which sniff's marker walk must
  // also accept.
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // Every row is the same mid-grey, written until next_scanline reaches the height.
  std::vector<JSAMPLE> row(static_cast<std::size_t>(w) * 3, 128);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

void put_le16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
void put_le24(Bytes& b, std::uint32_t v) {
  put_le16(b, v & 0xffff);
  b.push_back((v >> 16) & 0xff);
}
void put_le32(Bytes& b, std::uint32_t v) {
  put_le16(b, v & 0xffff);
  put_le16(b, v >> 16);
}
void put_text(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}

// A complete one-colour GIF89a: header, logical screen, a two-entry global
// colour table, one image descriptor and its LZW data, trailer.
Bytes gif(std::uint32_t w, std::uint32_t h) {
  Bytes b;
  put_text(b, "GIF89a");
  // Width and height go at offsets 6 and 8, where sniff reads them.
  put_le16(b, w);
  put_le16(b, h);
  b.insert(b.end(), {0x80, 0x00, 0x00});  // global table of 2 colours
  b.insert(b.end(), {0x00, 0x00, 0x00, 0xff, 0xff, 0xff});
  b.push_back(0x2c);  // image descriptor
  put_le16(b, 0);
  put_le16(b, 0);
  put_le16(b, 1);
  put_le16(b, 1);
  b.push_back(0x00);
  b.insert(b.end(), {0x02, 0x02, 0x44, 0x01, 0x00});  // LZW: min code 2, one pixel
  b.push_back(0x3b);
  return b;
}

// RIFF container around one chunk.
Bytes riff_webp(std::string_view fourcc, const Bytes& payload) {
  Bytes b;
  put_text(b, "RIFF");
  // The RIFF size counts "WEBP" (4), the chunk header (8), the payload and a pad byte for odd
  // payloads, e.g. 10 bytes give 22.
  put_le32(b, static_cast<std::uint32_t>(4 + 8 + payload.size() + (payload.size() & 1)));
  put_text(b, "WEBP");
  // fourcc at offset 12, its size at 16, payload from 20: sniff's `data`.
  put_text(b, fourcc);
  put_le32(b, static_cast<std::uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  if (payload.size() & 1) b.push_back(0);
  return b;
}

Bytes webp_lossy(std::uint32_t w, std::uint32_t h) {
  Bytes p;
  // Frame tag: key frame (bit 0 = 0), version 0, shown, first partition size 16.
  std::uint32_t tag = (0u) | (0u << 1) | (1u << 4) | (16u << 5);
  // 16 << 5 | 1 << 4 is 528 (0x210), written 10 02 00, so byte 20 is 0x10 with bit 0 clear.
  put_le24(p, tag);
  p.insert(p.end(), {0x9d, 0x01, 0x2a});
  // 14 bits hold widths up to 16383, the lossy sample's width.
  put_le16(p, w | (0u << 14));  // no horizontal scaling
  put_le16(p, h);
  p.resize(p.size() + 16, 0);  // first partition
  return riff_webp("VP8 ", p);
}

Bytes webp_lossless(std::uint32_t w, std::uint32_t h) {
  // 0x2f is the signature byte sniff checks at offset 20.
  Bytes p{0x2f};
  // 14 bits width - 1, 14 bits height - 1, alpha hint, 3-bit version 0.
  put_le32(p, (w - 1) | ((h - 1) << 14) | (1u << 28));
  p.resize(p.size() + 6, 0);
  return riff_webp("VP8L", p);
}

Bytes webp_extended(std::uint32_t w, std::uint32_t h) {
  Bytes p{0x10, 0, 0, 0};  // alpha flag, three reserved bytes
  // Stored minus one in 24 bits: 20000 becomes 19999 at payload offsets 4 and 7.
  put_le24(p, w - 1);
  put_le24(p, h - 1);
  Bytes b = riff_webp("VP8X", p);
  // An extended file goes on with its image chunks; the canvas size rules.
  Bytes alpha_and_image = webp_lossless(w, h);
  // Skips the lossless file's 12 bytes of "RIFF", size and "WEBP", appending only its VP8L chunk.
  b.insert(b.end(), alpha_and_image.begin() + 12, alpha_and_image.end());
  return b;
}

// A 14-byte file header and a 40-byte info header make 54; four pixel bytes make the file 58.
Bytes bmp(std::int32_t w, std::int32_t h) {
  Bytes b;
  put_text(b, "BM");
  put_le32(b, 54 + 4);
  put_le32(b, 0);
  put_le32(b, 54);
  put_le32(b, 40);
  put_le32(b, static_cast<std::uint32_t>(w));
  // A negative height keeps its bits through the cast, marking a top-down picture.
  put_le32(b, static_cast<std::uint32_t>(h));
  put_le16(b, 1);
  put_le16(b, 24);
  // Zero-fills the rest of the header and the pixel bytes.
  b.resize(54 + 4, 0);
  return b;
}

struct Sample {
  std::string name;
  Bytes bytes;
  ImageFormat format;
  std::uint32_t width;
  std::uint32_t height;
};

// 16383 is the largest lossy width, 16384 the largest lossless one (stored as 16383), and 20000
// fits only the extended 24-bit canvas.
std::vector<Sample> samples() {
  return {
      {"png 37x23 from cairo", png_from_cairo(37, 23), ImageFormat::png, 37, 23},
      {"png 1x600 from cairo", png_from_cairo(1, 600), ImageFormat::png, 1, 600},
      {"jpeg 41x19 baseline", jpeg_from_libjpeg(41, 19, false), ImageFormat::jpeg, 41, 19},
      {"jpeg 300x7 progressive", jpeg_from_libjpeg(300, 7, true), ImageFormat::jpeg, 300, 7},
      {"gif 640x360", gif(640, 360), ImageFormat::gif, 640, 360},
      {"webp lossy 16383x2", webp_lossy(16383, 2), ImageFormat::webp, 16383, 2},
      {"webp lossless 620x400", webp_lossless(620, 400), ImageFormat::webp, 620, 400},
      {"webp lossless 16384x1", webp_lossless(16384, 1), ImageFormat::webp, 16384, 1},
      {"webp extended 20000x3", webp_extended(20000, 3), ImageFormat::webp, 20000, 3},
      {"bmp 5x9 bottom-up", bmp(5, 9), ImageFormat::bmp, 5, 9},
      {"bmp 5x9 top-down", bmp(5, -9), ImageFormat::bmp, 5, 9},
  };
}

}  // namespace

TEST(Sniff, GivesTheSizeOfRealImages) {
  for (const auto& s : samples()) {
    Sniff got = sniff(s.bytes);
    EXPECT_EQ(got.format, s.format) << s.name;
    EXPECT_EQ(got.width, s.width) << s.name;
    EXPECT_EQ(got.height, s.height) << s.name;
    // Every recognised format must have its own MIME type, not the fallback.
    EXPECT_NE(got.mime(), "application/octet-stream") << s.name;
  }
}

// The magic still names the format where it matches, but the size must be 0 x 0.
TEST(Sniff, NonImagesAndNonsenseHeadersGiveNoSize) {
  struct Case {
    const char* name;
    Bytes bytes;
    ImageFormat format;
  };
  Bytes png_zero = png_from_cairo(3, 3);
  // Bytes 16 to 19 are the IHDR width: 8 signature bytes, then length and "IHDR".
  std::fill(png_zero.begin() + 16, png_zero.begin() + 20, 0);  // width 0
  Bytes png_huge = png_from_cairo(3, 3);
  // A top byte of 0x80 makes the width at least 2^31, above 0x7fffffff.
  png_huge[16] = 0x80;  // width above 2^31 - 1
  // An APP0 segment whose length is 1.
  Bytes jpeg_bad_length = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x01, 0xff, 0xc0};
  // A scan marker comes before the frame header, so the walk stops there.
  Bytes jpeg_scan_first = {0xff, 0xd8, 0xff, 0xda, 0x00, 0x02, 0xff, 0xc0, 0, 11, 8, 0, 5, 0, 5};
  Bytes vp8_interframe = webp_lossy(10, 10);
  // Byte 20 starts the frame tag; bit 0 set marks an inter frame.
  vp8_interframe[20] |= 1;
  Bytes vp8l_bad_signature = webp_lossless(10, 10);
  // 0x2e in place of the 0x2f signature.
  vp8l_bad_signature[20] = 0x2e;
  const Case cases[] = {
      {"empty", {}, ImageFormat::none},
      {"text", {'h', 'e', 'l', 'l', 'o'}, ImageFormat::none},
      {"png with width 0", png_zero, ImageFormat::png},
      {"png with too large width", png_huge, ImageFormat::png},
      {"jpeg segment length below 2", jpeg_bad_length, ImageFormat::jpeg},
      {"jpeg scan before frame", jpeg_scan_first, ImageFormat::jpeg},
      {"gif with height 0", gif(4, 0), ImageFormat::gif},
      {"webp inter frame", vp8_interframe, ImageFormat::webp},
      {"webp lossless without signature", vp8l_bad_signature, ImageFormat::webp},
      {"webp unknown chunk", riff_webp("ABCD", Bytes(10, 1)), ImageFormat::webp},
      {"riff that is not webp",
       {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
       ImageFormat::none},
      {"bmp negative width", bmp(-5, 9), ImageFormat::bmp},
      {"bmp height int min", bmp(5, INT32_MIN), ImageFormat::bmp},
  };
  for (const auto& c : cases) {
    Sniff got = sniff(c.bytes);
    EXPECT_EQ(got.format, c.format) << c.name;
    EXPECT_EQ(got.width, 0u) << c.name;
    EXPECT_EQ(got.height, 0u) << c.name;
  }
}

TEST(Sniff, EveryTruncationGivesTheTrueSizeOrNone) {
  for (const auto& s : samples()) {
    // At most 4097 prefixes per sample, from empty up to 4096 bytes.
    std::size_t limit = std::min<std::size_t>(s.bytes.size(), 4096);
    for (std::size_t n = 0; n <= limit; ++n) {
      // A copy of exactly n bytes, so that reading past it is caught by the
      // address sanitizer.
      Bytes cut(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      Sniff got = sniff(cut);
      // Zero in both sides, or exactly the sample's size: a partly read size fails.
      bool none = got.width == 0 && got.height == 0;
      bool right = got.width == s.width && got.height == s.height;
      ASSERT_TRUE(none || right) << s.name << " cut to " << n << " bytes gave " << got.width << "x"
                                 << got.height;
    }
  }
}

TEST(Sniff, SurvivesRandomAndMutatedHeaders) {
  std::mt19937 rng(12345);
  const std::vector<Bytes> prefixes = {
      {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a},
      {0xff, 0xd8, 0xff},
      {'G', 'I', 'F', '8', '9', 'a'},
      {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '},
      {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'},
      {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'},
      {'B', 'M'},
      {},
  };
  // Counts inputs that gave a size; the check at 739 makes sure the random tails do reach the size
  // readers.
  std::uint64_t sized = 0;
  // Random tails after each known magic.
  for (int i = 0; i < 200000; ++i) {
    Bytes b = prefixes[rng() % prefixes.size()];
    // Tails of 0 to 47 bytes, so many inputs stop inside a header.
    std::size_t tail = rng() % 48;
    for (std::size_t k = 0; k < tail; ++k) b.push_back(static_cast<std::uint8_t>(rng()));
    Sniff got = sniff(b);
    if (got.width != 0) ++sized;
    // A width without a height, or the reverse, must never come out.
    ASSERT_EQ(got.width == 0, got.height == 0);
  }
  // Real files with random bytes changed; JPEG marker walks get long here.
  auto all = samples();
  for (int i = 0; i < 20000; ++i) {
    Bytes b = all[rng() % all.size()].bytes;
    // Kept to 700 bytes at most, then 1 to 4 bytes at random places are overwritten.
    b.resize(std::min<std::size_t>(b.size(), 700));
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
      b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    }
    Sniff got = sniff(b);
    ASSERT_EQ(got.width == 0, got.height == 0);
  }
  EXPECT_GT(sized, 0u);
}
