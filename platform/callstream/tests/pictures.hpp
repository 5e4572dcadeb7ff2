#pragma once

// Synthetic test pictures and a picture-quality measure.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zarn_callstream::testing {

// A camera-like RGBA picture: smooth gradients with a soft disc that moves
// with `t`, so successive frames differ the way a scene does.
inline std::vector<std::uint8_t> scene(std::uint32_t width, std::uint32_t height, int t) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  const double cx = width * (0.3 + 0.4 * std::sin(t * 0.07));
  const double cy = height * (0.5 + 0.3 * std::cos(t * 0.05));
  const double radius = height / 5.0;
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      const double disc = std::clamp((radius - d) / 8.0, 0.0, 1.0);
      const double r = 40 + 150.0 * x / width;
      const double g = 60 + 120.0 * y / height;
      const double b = 90 + 60 * std::sin((x + y) * 0.01);
      rgba[i++] = static_cast<std::uint8_t>(r * (1 - disc) + 230 * disc);
      rgba[i++] = static_cast<std::uint8_t>(g * (1 - disc) + 200 * disc);
      rgba[i++] = static_cast<std::uint8_t>(b * (1 - disc) + 40 * disc);
      rgba[i++] = 255;
    }
  }
  return rgba;
}

// Peak signal-to-noise ratio over the colour channels of two RGBA pictures
// of equal size, in dB.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (n == 0) return 0;
  const double mse = sum / double(n);
  if (mse == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace zarn_callstream::testing
