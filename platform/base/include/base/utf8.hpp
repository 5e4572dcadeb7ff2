#pragma once

// UTF-8 helpers shared by the libraries that handle text as bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::utf8 {

// Appends the UTF-8 encoding of the code point `c`.
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The UTF-8 encoding of a sequence of code points.
inline std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
  return out;
}

// Length of the valid UTF-8 sequence whose non-ASCII lead byte is s[i], or 0
// when the bytes there are not one (overlong forms and surrogates included).
inline std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [](unsigned c) { return (c & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = at(1);
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = at(1);
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// Whether all of `s` is well-formed UTF-8: no overlong forms, surrogates,
// code points past U+10FFFF or cut-off sequences.
inline bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// valid() and free of NUL bytes: text a C library takes whole (GLib's case
// mapping and validation stop at a NUL).
inline bool valid_without_nul(std::string_view s) {
  return s.find('\0') == std::string_view::npos && valid(s);
}

// Decodes the code point at s[i] and moves `i` past it. Gives none, leaving
// `i` where it was, when the bytes there are not valid UTF-8.
inline std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const std::size_t len = sequence_length(s, i);
  if (len == 0) return std::nullopt;
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Whether the code point has the Unicode White_Space property (tabs and line
// breaks, the blanks, the no-break and ideographic spaces among them).
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` without White_Space code points at either end; bytes that are not
// valid UTF-8 count as text.
inline std::string_view trim_white_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t i = b;
    const auto cp = decode(s, i);
    if (!cp || !is_white_space(*cp)) break;
    b = i;
  }
  std::size_t e = b;  // the end of the last code point that is not white space
  std::size_t i = b;
  while (i < s.size()) {
    const auto cp = decode(s, i);
    if (!cp) ++i;
    if (!cp || !is_white_space(*cp)) e = i;
  }
  return s.substr(b, e - b);
}

// True when `s` is empty or only White_Space.
inline bool is_blank(std::string_view s) {
  return trim_white_space(s).empty();
}

}  // namespace zarn::utf8
