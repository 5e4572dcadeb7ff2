#pragma once

// How the video coder and the stream sender fail.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace zarn_callstream {

enum class Errc : std::uint8_t {
  unsupported_size,  // a picture size the encoder cannot code
  unsupported_rate,  // a frame rate outside 1 to 120
  frame_size,        // a frame that is not width x height x 4 bytes (not read)
  codec,             // the codec could not be made or started, or failed on a frame
};

// One coding failure; for a frame offered to a screen sender, the share stops.
using Error = zarn::CodedError<Errc>;

template <class T>
using Result = std::expected<T, Error>;

using zarn::fail;

}  // namespace zarn_callstream
