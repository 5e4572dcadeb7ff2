#pragma once

// Small non-cryptographic hashes for picking a stable colour or slot from a
// name. Not for anything an attacker may choose to collide.

#include <cstdint>
#include <string_view>

namespace zarn {

// FNV-1a, 64 bits, fed in pieces: `Fnv1a64 h; h.add(a); h.add_byte(0xff);`
// then `h.value`.
struct Fnv1a64 {
  std::uint64_t value = 0xcbf29ce484222325ULL;

  constexpr void add_byte(unsigned char b) {
    value ^= b;
    value *= 0x100000001b3ULL;
  }
  constexpr void add(std::string_view bytes) {
    for (const char c : bytes) add_byte(static_cast<unsigned char>(c));
  }
};

// FNV-1a, 64 bits, over the bytes.
constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  Fnv1a64 h;
  h.add(bytes);
  return h.value;
}

}  // namespace zarn
