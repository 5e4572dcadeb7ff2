#pragma once

// The header every frame of the exchange starts with, and the error of a
// frame that cannot be read; for the document frames and the blob frames.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "docsync/wire.hpp"

namespace zarn::docsync {

// A frame's kind and body size (32 bits, little-endian), with room reserved
// for the body.
inline std::vector<std::uint8_t> frame(FrameKind kind, std::size_t body_size) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeader + body_size);
  out.push_back(static_cast<std::uint8_t>(kind));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(body_size >> (8 * i)));
  return out;
}

inline std::unexpected<Error> malformed(std::string message) {
  return fail(Errc::malformed_frame, std::move(message));
}

}  // namespace zarn::docsync
