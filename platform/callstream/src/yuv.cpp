#include "yuv.hpp"

#include <algorithm>
#include <vector>

namespace zarn_callstream::detail {

namespace {

inline std::uint8_t clamp_byte(int v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

}  // namespace

void rgba_to_i420(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* yuv) {
  const std::size_t w = width;
  const std::size_t h = height;
  std::uint8_t* y_plane = yuv;
  std::uint8_t* u_plane = yuv + w * h;
  std::uint8_t* v_plane = u_plane + (w / 2) * (h / 2);
  for (std::size_t row = 0; row < h; row += 2) {
    const std::uint8_t* top = rgba + row * w * 4;
    const std::uint8_t* bottom = top + w * 4;
    std::uint8_t* y_top = y_plane + row * w;
    std::uint8_t* y_bottom = y_top + w;
    std::uint8_t* u_row = u_plane + (row / 2) * (w / 2);
    std::uint8_t* v_row = v_plane + (row / 2) * (w / 2);
    for (std::size_t col = 0; col < w; col += 2) {
      const std::uint8_t* p0 = top + col * 4;
      const std::uint8_t* p1 = p0 + 4;
      const std::uint8_t* p2 = bottom + col * 4;
      const std::uint8_t* p3 = p2 + 4;
      y_top[col] = luma(p0[0], p0[1], p0[2]);
      y_top[col + 1] = luma(p1[0], p1[1], p1[2]);
      y_bottom[col] = luma(p2[0], p2[1], p2[2]);
      y_bottom[col + 1] = luma(p3[0], p3[1], p3[2]);
      const int r = (p0[0] + p1[0] + p2[0] + p3[0] + 2) >> 2;
      const int g = (p0[1] + p1[1] + p2[1] + p3[1] + 2) >> 2;
      const int b = (p0[2] + p1[2] + p2[2] + p3[2] + 2) >> 2;
      u_row[col / 2] = clamp_byte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      v_row[col / 2] = clamp_byte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

namespace {

// What one chroma sample adds to the red, green and blue of the pixels it
// covers (scaled by 256).
struct ChromaTerms {
  int r, g, b;
};

inline ChromaTerms chroma_terms(std::uint8_t u, std::uint8_t v) {
  const int d = u - 128;
  const int e = v - 128;
  return {409 * e, -100 * d - 208 * e, 516 * d};
}

struct Rgb {
  std::uint8_t r, g, b;
};

inline Rgb to_rgb(std::uint8_t luma, ChromaTerms chroma) {
  const int c = 298 * (luma - 16) + 128;
  return {clamp_byte((c + chroma.r) >> 8), clamp_byte((c + chroma.g) >> 8),
          clamp_byte((c + chroma.b) >> 8)};
}

// Walks an I420 picture row by row, two pixels at a time (each chroma sample
// serves two neighbours, and a lone last column on odd widths), and hands
// `put` the destination index and the pixel's colour.
template <class Put>
void for_each_i420_pixel(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                         std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                         std::uint32_t height, Put&& put) {
  for (std::size_t row = 0; row < height; ++row) {
    const std::uint8_t* y_row = y + row * y_stride;
    const std::uint8_t* u_row = u + (row / 2) * uv_stride;
    const std::uint8_t* v_row = v + (row / 2) * uv_stride;
    const std::size_t base = row * std::size_t{width};
    std::size_t col = 0;
    for (; col + 1 < width; col += 2) {
      const ChromaTerms chroma = chroma_terms(u_row[col / 2], v_row[col / 2]);
      put(base + col, to_rgb(y_row[col], chroma));
      put(base + col + 1, to_rgb(y_row[col + 1], chroma));
    }
    if (col < width)
      put(base + col, to_rgb(y_row[col], chroma_terms(u_row[col / 2], v_row[col / 2])));
  }
}

}  // namespace

void i420_to_rgba(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                  std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* rgba) {
  for_each_i420_pixel(y, u, v, y_stride, uv_stride, width, height, [rgba](std::size_t i, Rgb c) {
    std::uint8_t* out = rgba + i * 4;
    out[0] = c.r;
    out[1] = c.g;
    out[2] = c.b;
    out[3] = 255;
  });
}

// The fast conversion works a row at a time in plain loops over arrays, so
// that the compiler turns each into vector code: the chroma row is first
// spread to one sample per pixel (or, for a halved picture, luma and chroma
// are first averaged down to the output size), then every pixel of the row
// takes the same arithmetic as to_rgb above, so the results are the same to
// the bit. Each loop is also built for AVX2, chosen at run time where the
// processor has it (not in the sanitizer builds: the choice is made while
// the program is loaded, before a sanitizer's run time can serve the
// instrumented code that makes it).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define ZARN_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define ZARN_ROW_LOOP
#endif

namespace {

// Pixels of one row with a chroma sample each.
ZARN_ROW_LOOP
void argb_row(const std::uint8_t* __restrict y, const std::uint8_t* __restrict u,
              const std::uint8_t* __restrict v, std::size_t n, std::uint32_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) {
    const int c = 298 * (y[i] - 16) + 128;
    const int d = u[i] - 128;
    const int e = v[i] - 128;
    int r = (c + 409 * e) >> 8;
    int g = (c - 100 * d - 208 * e) >> 8;
    int b = (c + 516 * d) >> 8;
    r = r < 0 ? 0 : (r > 255 ? 255 : r);
    g = g < 0 ? 0 : (g > 255 ? 255 : g);
    b = b < 0 ? 0 : (b > 255 ? 255 : b);
    out[i] = 0xFF000000u | (static_cast<std::uint32_t>(r) << 16) |
             (static_cast<std::uint32_t>(g) << 8) | static_cast<std::uint32_t>(b);
  }
}

// Each of `n` samples twice: 2n bytes at `out`.
ZARN_ROW_LOOP
void spread_row(const std::uint8_t* __restrict in, std::size_t n, std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = in[i];
    out[2 * i + 1] = in[i];
  }
}

// Adds `n` samples of a row to the running column sums.
ZARN_ROW_LOOP
void add_row(const std::uint8_t* __restrict in, std::size_t n, std::uint16_t* __restrict sums) {
  for (std::size_t i = 0; i < n; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + in[i]);
}

// The rounded means of `n` blocks of `block` neighbouring column sums, each
// the sum of `block` rows: block^2 samples a mean (block is a power of two,
// 2^shift samples in all).
ZARN_ROW_LOOP
void mean_row(const std::uint16_t* __restrict sums, std::size_t n, std::size_t block,
              unsigned shift, std::uint8_t* __restrict out) {
  const unsigned half = (1u << shift) >> 1;
  if (block == 1) {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<std::uint8_t>((sums[i] + half) >> shift);
    return;
  }
  if (block == 2) {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<std::uint8_t>((sums[2 * i] + sums[2 * i + 1] + half) >> shift);
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    unsigned total = 0;
    for (std::size_t k = 0; k < block; ++k) total += sums[i * block + k];
    out[i] = static_cast<std::uint8_t>((total + half) >> shift);
  }
}

// The means of one output row's `block` x `block` squares of a plane, `n` of
// them side by side, starting at `rows`.
void mean_rows(const std::uint8_t* rows, std::size_t stride, std::size_t n, std::size_t block,
               unsigned shift, std::uint16_t* sums, std::uint8_t* out) {
  std::fill(sums, sums + n * block, std::uint16_t{0});
  for (std::size_t k = 0; k < block; ++k) add_row(rows + k * stride, n * block, sums);
  mean_row(sums, n, block, shift, out);
}

}  // namespace

void i420_to_argb32_plain(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                          std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                          std::uint32_t height, std::uint32_t* argb) {
  for_each_i420_pixel(y, u, v, y_stride, uv_stride, width, height, [argb](std::size_t i, Rgb c) {
    argb[i] = 0xFF000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
  });
}

void i420_to_argb32(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                    std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                    std::uint32_t height, std::uint32_t* argb) {
  const std::size_t w = width;
  const std::size_t chroma = (w + 1) / 2;
  // One spread chroma row each, reused by the two luma rows under it.
  std::vector<std::uint8_t> spread(chroma * 4);
  std::uint8_t* u_row = spread.data();
  std::uint8_t* v_row = u_row + chroma * 2;
  for (std::size_t row = 0; row < height; ++row) {
    if (row % 2 == 0) {
      spread_row(u + (row / 2) * uv_stride, chroma, u_row);
      spread_row(v + (row / 2) * uv_stride, chroma, v_row);
    }
    argb_row(y + row * y_stride, u_row, v_row, w, argb + row * w);
  }
}

void i420_to_argb32_halved(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                           std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                           std::uint32_t height, unsigned level, std::uint32_t* argb) {
  if (level == 0) {
    i420_to_argb32(y, u, v, y_stride, uv_stride, width, height, argb);
    return;
  }
  const std::size_t block = std::size_t{1} << level;
  const std::size_t out_w = width >> level;
  const std::size_t out_h = height >> level;
  const std::size_t chroma_block = block / 2;
  // Column sums of one output row's luma (the widest), then the row's means.
  std::vector<std::uint16_t> sums(out_w * block);
  std::vector<std::uint8_t> means(out_w * 3);
  std::uint8_t* y_mean = means.data();
  std::uint8_t* u_mean = y_mean + out_w;
  std::uint8_t* v_mean = u_mean + out_w;
  for (std::size_t row = 0; row < out_h; ++row) {
    mean_rows(y + row * block * y_stride, y_stride, out_w, block, 2 * level, sums.data(), y_mean);
    const std::size_t chroma_row = row * chroma_block * uv_stride;
    mean_rows(u + chroma_row, uv_stride, out_w, chroma_block, 2 * (level - 1), sums.data(), u_mean);
    mean_rows(v + chroma_row, uv_stride, out_w, chroma_block, 2 * (level - 1), sums.data(), v_mean);
    argb_row(y_mean, u_mean, v_mean, out_w, argb + row * out_w);
  }
}

}  // namespace zarn_callstream::detail
