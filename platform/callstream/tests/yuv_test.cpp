#include "../src/yuv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace zarn_callstream::detail {
namespace {

std::uint8_t clamped(int v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// The BT.601 limited-range conversion of one pixel, written out plainly.
void reference_rgb(int y, int u, int v, std::uint8_t out[3]) {
  const int c = 298 * (y - 16) + 128;
  const int d = u - 128;
  const int e = v - 128;
  out[0] = clamped((c + 409 * e) >> 8);
  out[1] = clamped((c - 100 * d - 208 * e) >> 8);
  out[2] = clamped((c + 516 * d) >> 8);
}

// Random planes of a width x height picture with padded rows.
struct Planes {
  std::size_t y_stride, uv_stride;
  std::vector<std::uint8_t> y, u, v;
};

Planes random_planes(std::uint32_t width, std::uint32_t height, std::mt19937& rng) {
  Planes p;
  p.y_stride = width + 5;
  p.uv_stride = (width + 1) / 2 + 3;
  std::uniform_int_distribution<int> byte(0, 255);
  auto fill = [&](std::vector<std::uint8_t>& plane, std::size_t size) {
    plane.resize(size);
    for (auto& b : plane) b = static_cast<std::uint8_t>(byte(rng));
  };
  fill(p.y, p.y_stride * height);
  fill(p.u, p.uv_stride * ((height + 1) / 2));
  fill(p.v, p.uv_stride * ((height + 1) / 2));
  return p;
}

// Odd sides take the lone last column and row; padded strides must not leak
// into the picture.
TEST(Yuv, DecodedPicturesMatchThePlainConversionInBothLayouts) {
  std::mt19937 rng(7);
  struct Size {
    std::uint32_t w, h;
  };
  for (Size s : {Size{1, 1}, Size{2, 2}, Size{3, 5}, Size{16, 9}, Size{33, 17}}) {
    const Planes p = random_planes(s.w, s.h, rng);
    std::vector<std::uint8_t> rgba(std::size_t{s.w} * s.h * 4);
    std::vector<std::uint32_t> argb(std::size_t{s.w} * s.h);
    i420_to_rgba(p.y.data(), p.u.data(), p.v.data(), p.y_stride, p.uv_stride, s.w, s.h,
                 rgba.data());
    i420_to_argb32(p.y.data(), p.u.data(), p.v.data(), p.y_stride, p.uv_stride, s.w, s.h,
                   argb.data());
    for (std::uint32_t row = 0; row < s.h; ++row) {
      for (std::uint32_t col = 0; col < s.w; ++col) {
        const std::size_t uv = (row / 2) * p.uv_stride + col / 2;
        std::uint8_t want[3];
        reference_rgb(p.y[row * p.y_stride + col], p.u[uv], p.v[uv], want);
        const std::size_t i = std::size_t{row} * s.w + col;
        const std::uint8_t got[4] = {rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2],
                                     rgba[i * 4 + 3]};
        ASSERT_EQ(got[0], want[0]) << s.w << "x" << s.h << " at " << col << "," << row;
        ASSERT_EQ(got[1], want[1]) << s.w << "x" << s.h << " at " << col << "," << row;
        ASSERT_EQ(got[2], want[2]) << s.w << "x" << s.h << " at " << col << "," << row;
        ASSERT_EQ(got[3], 255);
        const std::uint32_t word =
            0xFF000000u | (std::uint32_t{want[0]} << 16) | (std::uint32_t{want[1]} << 8) | want[2];
        ASSERT_EQ(argb[i], word) << s.w << "x" << s.h << " at " << col << "," << row;
      }
    }
  }
}

// The row-wise conversion gives the words of the pixel-at-a-time one, over
// random pictures of even and odd sides whose rows are padded (the padding
// must not leak in), and up to a camera's size.
TEST(Yuv, FastConversionMatchesThePlainOneOverRandomPictures) {
  std::mt19937 rng(11);
  struct Size {
    std::uint32_t w, h;
  };
  for (Size s : {Size{1, 1}, Size{1, 2}, Size{7, 3}, Size{8, 8}, Size{17, 31}, Size{31, 16},
                 Size{64, 48}, Size{65, 49}, Size{257, 3}, Size{640, 480}}) {
    const Planes p = random_planes(s.w, s.h, rng);
    const std::size_t n = std::size_t{s.w} * s.h;
    // One word past the picture on either side catches a write outside it.
    std::vector<std::uint32_t> fast(n + 2, 0x12345678u);
    std::vector<std::uint32_t> plain(n + 2, 0x12345678u);
    i420_to_argb32(p.y.data(), p.u.data(), p.v.data(), p.y_stride, p.uv_stride, s.w, s.h,
                   fast.data() + 1);
    i420_to_argb32_plain(p.y.data(), p.u.data(), p.v.data(), p.y_stride, p.uv_stride, s.w, s.h,
                         plain.data() + 1);
    ASSERT_EQ(fast.front(), 0x12345678u) << s.w << "x" << s.h;
    ASSERT_EQ(fast.back(), 0x12345678u) << s.w << "x" << s.h;
    for (std::size_t i = 0; i < n + 2; ++i) {
      ASSERT_EQ(fast[i], plain[i])
          << s.w << "x" << s.h << " at " << (i - 1) % s.w << "," << (i - 1) / s.w;
    }
  }
}

// A halved picture: each pixel the plain conversion of the rounded means of
// the luma square and of the chroma samples under it, written out here.
TEST(Yuv, HalvedConversionTakesTheMeansOfEachSquare) {
  std::mt19937 rng(5);
  struct Case {
    std::uint32_t w, h;
    unsigned level;
  };
  for (Case c : {Case{2, 2, 1}, Case{6, 10, 1}, Case{16, 8, 2}, Case{24, 40, 3}, Case{640, 480, 1},
                 Case{640, 480, 2}, Case{640, 480, 3}}) {
    const Planes p = random_planes(c.w, c.h, rng);
    const std::uint32_t block = 1u << c.level;
    const std::uint32_t ow = c.w >> c.level;
    const std::uint32_t oh = c.h >> c.level;
    std::vector<std::uint32_t> got(std::size_t{ow} * oh + 1, 0x12345678u);
    i420_to_argb32_halved(p.y.data(), p.u.data(), p.v.data(), p.y_stride, p.uv_stride, c.w, c.h,
                          c.level, got.data());
    ASSERT_EQ(got.back(), 0x12345678u) << c.w << "x" << c.h << " level " << c.level;
    auto mean = [](const std::vector<std::uint8_t>& plane, std::size_t stride, std::uint32_t x0,
                   std::uint32_t y0, std::uint32_t side) {
      unsigned sum = 0;
      for (std::uint32_t y = y0; y < y0 + side; ++y) {
        for (std::uint32_t x = x0; x < x0 + side; ++x) sum += plane[y * stride + x];
      }
      return static_cast<int>((sum + side * side / 2) / (side * side));
    };
    for (std::uint32_t row = 0; row < oh; ++row) {
      for (std::uint32_t col = 0; col < ow; ++col) {
        const int y = mean(p.y, p.y_stride, col * block, row * block, block);
        const std::uint32_t cb = block / 2;
        const int u = mean(p.u, p.uv_stride, col * cb, row * cb, cb);
        const int v = mean(p.v, p.uv_stride, col * cb, row * cb, cb);
        std::uint8_t want[3];
        reference_rgb(y, u, v, want);
        const std::uint32_t word =
            0xFF000000u | (std::uint32_t{want[0]} << 16) | (std::uint32_t{want[1]} << 8) | want[2];
        ASSERT_EQ(got[std::size_t{row} * ow + col], word)
            << c.w << "x" << c.h << " level " << c.level << " at " << col << "," << row;
      }
    }
  }
}

TEST(Yuv, FlatColoursTakeTheirLimitedRangeValuesBothWays) {
  struct Case {
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
  };
  for (Case c : {Case{0, 0, 0, 16, 128, 128}, Case{255, 255, 255, 235, 128, 128},
                 Case{255, 0, 0, 82, 90, 240}, Case{0, 0, 255, 41, 240, 110}}) {
    const std::vector<std::uint8_t> rgba = [&] {
      std::vector<std::uint8_t> px;
      for (int i = 0; i < 4 * 2; ++i) px.insert(px.end(), {c.r, c.g, c.b, 255});
      return px;
    }();
    std::vector<std::uint8_t> yuv(4 * 2 * 3 / 2);
    rgba_to_i420(rgba.data(), 4, 2, yuv.data());
    // Eight luma samples, then two U and two V (one for each 2x2 block).
    const std::vector<std::uint8_t> want = {c.y, c.y, c.y, c.y, c.y, c.y,
                                            c.y, c.y, c.u, c.u, c.v, c.v};
    EXPECT_EQ(yuv, want);
    // Back to RGB within the rounding of the limited range, every pixel.
    std::vector<std::uint8_t> back(4 * 2 * 4);
    i420_to_rgba(yuv.data(), yuv.data() + 8, yuv.data() + 10, 4, 2, 4, 2, back.data());
    for (std::size_t i = 0; i < back.size(); i += 4) {
      EXPECT_NEAR(back[i], c.r, 3) << i / 4;
      EXPECT_NEAR(back[i + 1], c.g, 3) << i / 4;
      EXPECT_NEAR(back[i + 2], c.b, 3) << i / 4;
      EXPECT_EQ(back[i + 3], 255) << i / 4;
    }
  }
}

}  // namespace
}  // namespace zarn_callstream::detail
