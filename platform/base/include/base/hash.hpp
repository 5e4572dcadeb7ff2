#pragma once

// Small non-cryptographic hashes for picking a stable colour or slot from a
// name. Not for anything an attacker may choose to collide.

#include <cstdint>
#include <string_view>

namespace zarn {

// FNV-1a, 64 bits, over the bytes.
constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace zarn
