#pragma once

// How the toolkit's fallible calls fail: the command line, widget
// operations, image decoding, screenshots and the document's file.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace zarn_ui {

enum class Errc : std::uint8_t {
  usage,         // a command line or request the program does not take
  not_accepted,  // a widget operation of a kind the widget does not accept
  operation,     // a widget operation that failed
  decode,        // image bytes that do not decode
  encode,        // a picture that could not be encoded
  io,            // writing a file or the workspace document failed
};

using Error = zarn::CodedError<Errc>;

template <class T>
using Result = std::expected<T, Error>;

using zarn::fail;

}  // namespace zarn_ui
