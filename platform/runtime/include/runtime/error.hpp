#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.hpp"

namespace zarn::runtime {

// Why a runtime or an event descriptor could not be made. (A queue's
// outcomes are not errors: see SendError and RecvError in channel.hpp.)
enum class Errc : std::uint8_t {
  invalid_argument,  // e.g. a runtime of no worker threads
  no_thread,         // the system would not start a worker thread
  no_event_fd,       // the system would not give an eventfd
};

using Error = zarn::CodedError<Errc>;

template <class T>
using Result = std::expected<T, Error>;

}  // namespace zarn::runtime
