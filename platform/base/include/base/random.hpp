#pragma once

// Bytes from the kernel's random source, for ids and keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/error.hpp"

namespace zarn {

enum class RandomErrc : std::uint8_t { unavailable };
using RandomError = CodedError<RandomErrc>;

// Fills `out`; on failure gives `unavailable` with the system's reason as its
// text and leaves `out` partly written. Blocks only until the kernel's pool
// is first initialised.
std::expected<void, RandomError> try_random_bytes(std::span<std::uint8_t> out);

// The same for callers that cannot go on without them: a machine with no
// random source ends the program through fatal().
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  random_bytes(out);
  return out;
}

}  // namespace zarn
