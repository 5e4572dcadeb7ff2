#pragma once

// RGBA <-> I420 (BT.601, limited range) for the H.264 coder.

#include <cstddef>
#include <cstdint>

namespace zarn_callstream::detail {

// Converts width x height RGBA pixels (even sides) into planar I420 at
// `yuv`, which holds width*height*3/2 bytes: Y, then U, then V.
void rgba_to_i420(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* yuv);

// Converts an I420 picture with the given strides into tightly packed
// RGBA (alpha 255) at `rgba`, which holds width*height*4 bytes. Sides may be
// odd; chroma is sampled at (x/2, y/2).
void i420_to_rgba(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                  std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* rgba);

// The same into 32-bit words 0xAARRGGBB (alpha 255, so premultiplied and
// straight agree), width*height of them at `argb`. Row by row in vector
// code; the same words as i420_to_argb32_plain.
void i420_to_argb32(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                    std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                    std::uint32_t height, std::uint32_t* argb);
// The same a pixel at a time, as i420_to_rgba does.
void i420_to_argb32_plain(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                          std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                          std::uint32_t height, std::uint32_t* argb);

// The picture halved `level` times (0 to 3; 0 is i420_to_argb32):
// each pixel takes the rounded mean of its 2^level x 2^level luma samples and
// of the chroma samples under them. Both sides must divide by 2^level;
// `argb` holds (width >> level) * (height >> level) words.
void i420_to_argb32_halved(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                           std::size_t y_stride, std::size_t uv_stride, std::uint32_t width,
                           std::uint32_t height, unsigned level, std::uint32_t* argb);

}  // namespace zarn_callstream::detail
