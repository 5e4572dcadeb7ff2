#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zarn {

// Lower-case hexadecimal, two digits a byte.
inline std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace zarn
