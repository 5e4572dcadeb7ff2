#include "yuv.hpp"

#include <algorithm>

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

void i420_to_argb32(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                    std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                    std::uint32_t height, std::uint32_t* argb) {
  for_each_i420_pixel(y, u, v, y_stride, uv_stride, width, height, [argb](std::size_t i, Rgb c) {
    argb[i] = 0xFF000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
  });
}

}  // namespace zarn_callstream::detail
