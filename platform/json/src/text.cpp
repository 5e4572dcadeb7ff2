#include "json/text.hpp"

#include "base/utf8.hpp"
#include "float_digits.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace zarn::json {

namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid byte decodes as U+FFFD.
char32_t decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool in(char32_t c, char32_t lo, char32_t hi) {
  return c >= lo && c <= hi;
}

// Characters that the debug form writes as \u{...}: controls, invisible
// format characters, private use, noncharacters and the combining marks that
// would otherwise attach to the character before them.
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || in(c, 0x7F, 0x9F)) return true;
  if (c < 0x300) return c == 0xAD;
  return in(c, 0x300, 0x36F) || in(c, 0x483, 0x489) || in(c, 0x591, 0x5BD) || in(c, 0x600, 0x605) ||
         in(c, 0x610, 0x61A) || c == 0x61C || in(c, 0x64B, 0x65F) || c == 0x670 ||
         in(c, 0x6D6, 0x6DD) || c == 0x70F || c == 0x180E || in(c, 0x1AB0, 0x1AFF) ||
         in(c, 0x1DC0, 0x1DFF) || in(c, 0x200B, 0x200F) || in(c, 0x2028, 0x202E) ||
         in(c, 0x2060, 0x206F) || in(c, 0x20D0, 0x20F0) || in(c, 0x302A, 0x302F) ||
         in(c, 0x3099, 0x309A) || in(c, 0xD800, 0xF8FF) || in(c, 0xFE00, 0xFE0F) ||
         in(c, 0xFE20, 0xFE2F) || c == 0xFEFF || in(c, 0xFF9E, 0xFF9F) || in(c, 0xFFF9, 0xFFFB) ||
         in(c, 0xFFFE, 0xFFFF) || in(c, 0xE0000, 0xE01EF) || c >= 0xF0000;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t c = decode(text, i);
    switch (c) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else {
      zarn::utf8::append(out, c);
    }
  }
  out += '"';
}

void append_float_plain(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  const auto d = detail::shortest_digits(value);
  if (d.negative) out += '-';
  detail::append_plain(out, d);
}

}  // namespace zarn::json
