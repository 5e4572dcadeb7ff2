#include "codec.hpp"

#include <bit>

#include "base/utf8.hpp"

namespace zarn::crdt::codec {

namespace {
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
}  // namespace

std::uint64_t Reader::long_uvar() {
  // A varint of up to eight bytes with eight bytes to read at its start is
  // read from one load: its end is the first byte without the high bit,
  // and its 7-bit groups are packed together by halves.
  if (std::endian::native == std::endian::little && b_.size() - pos_ >= 8) {
    std::uint64_t w;
    std::memcpy(&w, b_.data() + pos_, sizeof w);
    if (const std::uint64_t stops = ~w & kHighBits; stops != 0) {
      const int bytes = (std::countr_zero(stops) + 1) / 8;
      if (bytes < 8) w &= (std::uint64_t{1} << (8 * bytes)) - 1;
      // A last byte of zero after the first adds nothing: a longer form
      // than the value needs.
      if (bytes > 1 && (w >> (8 * (bytes - 1))) == 0) padded_ = true;
      w &= ~kHighBits;
      w = ((w & 0x7f007f007f007f00ull) >> 1) | (w & 0x007f007f007f007full);
      w = ((w & 0x3fff00003fff0000ull) >> 2) | (w & 0x00003fff00003fffull);
      w = ((w & 0x0fffffff00000000ull) >> 4) | (w & 0x000000000fffffffull);
      pos_ += static_cast<std::size_t>(bytes);
      return w;
    }
  }
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= b_.size()) {
      fail();
      return 0;
    }
    std::uint8_t byte = b_[pos_++];
    if (shift == 63 && byte > 1) {
      fail();
      return 0;
    }
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) {
      // A last byte of zero after the first adds nothing: a longer form
      // than the value needs.
      if (byte == 0 && shift > 0) padded_ = true;
      return v;
    }
  }
  fail();
  return 0;
}

bool valid_utf8(std::string_view s) {
  return count_valid_utf8(s).has_value();
}

std::optional<std::size_t> count_valid_utf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t trailing = 0;  // bytes that continue a code point
  while (i < n) {
    // Plain ASCII (most text) eight bytes at a time.
    while (i + 8 <= n && (load8(s.data() + i) & kHighBits) == 0) i += 8;
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8::sequence_length(s, i);
    if (len == 0) return std::nullopt;
    i += len;
    trailing += len - 1;
  }
  return n - trailing;
}

void decode_utf8(std::string_view s, std::u32string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
    } else if (c < 0xe0) {
      out.push_back(static_cast<char32_t>((c & 0x1f) << 6 | (p[i + 1] & 0x3f)));
      i += 2;
    } else if (c < 0xf0) {
      out.push_back(
          static_cast<char32_t>((c & 0x0f) << 12 | (p[i + 1] & 0x3f) << 6 | (p[i + 2] & 0x3f)));
      i += 3;
    } else {
      out.push_back(static_cast<char32_t>((c & 0x07) << 18 | (p[i + 1] & 0x3f) << 12 |
                                          (p[i + 2] & 0x3f) << 6 | (p[i + 3] & 0x3f)));
      i += 4;
    }
  }
}

void append_utf8(std::string& out, char32_t c) {
  zarn::utf8::append(out, c);
}

std::size_t count_code_points(std::string_view s) {
  // Every byte but a continuation byte (10xxxxxx) starts a code point: the
  // continuation bytes are counted eight at a time (bit 7 set, bit 6 clear
  // leaves bit 7 of `w & ~(w << 1)`; the sum of the bytes' low bits comes
  // out of a multiply).
  const std::size_t n = s.size();
  std::size_t cont = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = load8(s.data() + i);
    const std::uint64_t c = (w & ~(w << 1) & kHighBits) >> 7;
    cont += static_cast<std::size_t>((c * 0x0101010101010101ull) >> 56);
  }
  for (; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++cont;
  }
  return n - cont;
}

}  // namespace zarn::crdt::codec
