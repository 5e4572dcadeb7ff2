#pragma once

// Byte-level helpers shared by the document and its file: LEB128 varints,
// a bounds-checked reader, UTF-8 checks and SHA-256.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"

namespace zarn::crdt::codec {

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) {
  out.push_back(v);
}

// A number of several bytes.
[[gnu::noinline]] inline void put_long_uvar(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    const auto b = static_cast<std::uint8_t>(v | 0x80);
    out.push_back(b);
    v >>= 7;
  }
  const auto b = static_cast<std::uint8_t>(v);
  out.push_back(b);
}

// Most numbers written take one byte: that case stays small enough to be
// written in place. Bytes are pushed as named values: the push of a
// temporary goes through an emplace the compiler keeps out of line.
inline void put_uvar(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v >= 0x80) {
    put_long_uvar(out, v);
    return;
  }
  const auto b = static_cast<std::uint8_t>(v);
  out.push_back(b);
}

// Writes `v` as a varint at `p`, which has room for ten bytes; returns the
// end of what it wrote.
inline std::uint8_t* put_uvar(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

inline void put_svar(std::vector<std::uint8_t>& out, std::int64_t v) {
  put_uvar(out, zigzag(v));
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

// The bytes of `s` as they are. Through byte pointers: from a char iterator
// the copy would go a byte at a time.
inline void put_chars(std::vector<std::uint8_t>& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

inline void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  put_uvar(out, s.size());
  put_chars(out, s);
}

inline void put_u32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_u64le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint32_t get_u32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads from a byte span; any read past the end (or a malformed varint) sets
// `failed` and returns zeroes, so decoders check once at the end of a record.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  bool failed() const { return failed_; }
  // Whether a varint read so far was longer than its value needs (each
  // value has one shortest form; a canonical encoding uses only those).
  bool padded() const { return padded_; }
  bool at_end() const { return pos_ == b_.size(); }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return b_.size() - pos_; }
  void fail() {
    failed_ = true;
    pos_ = b_.size();
  }

  std::uint8_t u8() {
    if (pos_ >= b_.size()) {
      fail();
      return 0;
    }
    return b_[pos_++];
  }

  std::uint64_t uvar() {
    // Most numbers fit one byte: read here, the longer forms out of line.
    if (pos_ < b_.size() && b_[pos_] < 0x80) [[likely]] {
      return b_[pos_++];
    }
    return long_uvar();
  }

  std::int64_t svar() { return unzigzag(uvar()); }

  std::uint8_t peek_u8() const { return pos_ < b_.size() ? b_[pos_] : 0xff; }

  std::uint64_t peek_uvar() const {
    Reader copy = *this;
    return copy.uvar();
  }

  // A count of items, each at least `min_item_bytes` long: rejects counts the
  // remaining bytes cannot hold, so a corrupt count never drives a huge
  // allocation.
  std::size_t count(std::size_t min_item_bytes = 1) {
    std::uint64_t n = uvar();
    if (min_item_bytes == 0) min_item_bytes = 1;
    if (n > remaining() / min_item_bytes) {
      fail();
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (n > remaining()) {
      fail();
      return {};
    }
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  std::string_view str() {
    auto s = bytes(count(1));
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }

  std::uint64_t u64le() {
    auto s = bytes(8);
    if (s.size() != 8) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(s[i]) << (8 * i);
    return v;
  }

 private:
  // A varint of more than one byte, or none left.
  std::uint64_t long_uvar();

  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  bool padded_ = false;
};

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool valid_utf8(std::string_view s);

// The number of code points in `s` when it is well-formed UTF-8 (as
// valid_utf8 tells), none when it is not: one pass for both.
std::optional<std::size_t> count_valid_utf8(std::string_view s);

// Decodes well-formed UTF-8 (checked beforehand) into code points.
void decode_utf8(std::string_view s, std::u32string& out);
void append_utf8(std::string& out, char32_t c);
// Number of code points in well-formed UTF-8.
std::size_t count_code_points(std::string_view s);

using Sha256 = zarn::Sha256Digest;
using zarn::sha256;

}  // namespace zarn::crdt::codec
