#pragma once

// Length-prefixed test frames whose bytes the reader can check on its own:
// each payload starts with its index and continues with bytes derived from it.

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "p2p/endpoint.hpp"

namespace zarn::p2p::testing {

// The largest frame a media stream carries: 23 + 256 + 2 MiB.
inline constexpr std::size_t kMaxFrame = 2'097'431;

#ifdef ZARN_SANITIZE
inline constexpr int kFrameCount = 200;  // the sanitizers make every byte slower
#else
inline constexpr int kFrameCount = 1000;
#endif

// Frame sizes: mostly small, some large, every 50th at the maximum.
inline std::vector<std::size_t> frame_sizes(int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> out;
  for (int i = 0; i < count; ++i) {
    std::size_t size;
    if (i % 50 == 49) {
      size = kMaxFrame;
    } else if (rng() % 10 == 0) {
      size = 8 + rng() % (512u << 10);
    } else {
      size = 8 + rng() % (48u << 10);
    }
    out.push_back(size);
  }
  return out;
}

inline void fill_frame(std::vector<std::uint8_t>& out, std::uint64_t index, std::size_t size) {
  out.resize(size);
  std::memcpy(out.data(), &index, 8);
  std::uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 8; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(x);
  }
}

// Writes the frames with their 4-byte little-endian length prefixes.
inline std::optional<Error> send_frames(SendStream& s, const std::vector<std::size_t>& sizes) {
  std::vector<std::uint8_t> frame;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    fill_frame(frame, i, sizes[i]);
    std::uint32_t len = static_cast<std::uint32_t>(frame.size());
    std::uint8_t prefix[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                              static_cast<std::uint8_t>(len >> 16),
                              static_cast<std::uint8_t>(len >> 24)};
    if (auto r = s.write_all(prefix); !r) return r.error();
    if (auto r = s.write_all(frame); !r) return r.error();
  }
  return std::nullopt;
}

// Reads frames until the stream ends; gives the count of good frames in
// order, or a text saying what went wrong.
inline std::string receive_frames(RecvStream& s, const std::vector<std::size_t>& sizes,
                                  std::size_t* count) {
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> expected;
  *count = 0;
  for (;;) {
    std::uint8_t prefix[4];
    auto r = s.read_exact(prefix);
    if (!r) {
      if (r.error().code == Errc::end_of_stream) return "";
      return "read prefix: " + r.error().message;
    }
    std::size_t len = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | std::size_t{prefix[3]} << 24;
    if (*count >= sizes.size() || len != sizes[*count]) {
      return "frame " + std::to_string(*count) + ": unexpected length " + std::to_string(len);
    }
    frame.resize(len);
    if (auto b = s.read_exact(frame); !b) return "read frame: " + b.error().message;
    fill_frame(expected, *count, len);
    if (frame != expected) return "frame " + std::to_string(*count) + ": bytes differ";
    ++*count;
  }
}

}  // namespace zarn::p2p::testing
