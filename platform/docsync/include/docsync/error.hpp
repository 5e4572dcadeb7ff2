#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.hpp"

namespace zarn::docsync {

enum class Errc : std::uint8_t {
  malformed_frame,  // a frame header or body that does not decode, or a change hash that lies
  frame_too_large,  // a frame over kMaxFrame
  key_file,         // the key file holds no key, or a new key could not be made or written
  endpoint,         // the endpoint could not be bound, its ticket written or its router started
};

using Error = zarn::CodedError<Errc>;

template <class T>
using Result = std::expected<T, Error>;

}  // namespace zarn::docsync
