#include "base/debug_quote.hpp"

#include <charconv>
#include <cstdint>

#include "base/utf8.hpp"

namespace zarn {

namespace {

bool in(char32_t c, char32_t lo, char32_t hi) {
  return c >= lo && c <= hi;
}

// Characters that the debug form writes as \u{...}: controls, invisible
// format characters, private use, noncharacters and the combining marks that
// would otherwise attach to the character before them.
bool needs_unicode_escape(char32_t c) {
  // C0 and C1 controls and DEL; below U+0300 the soft hyphen is the only other character escaped.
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
    // These bytes stand for themselves; the quote and backslash fall through so that the switch
    // below escapes them.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // A byte that is not part of valid UTF-8 shows as U+FFFD.
    char32_t c = 0xFFFD;
    if (const auto cp = utf8::decode(text, i)) {
      c = *cp;
    } else {
      ++i;
    }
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
      utf8::append(out, c);
    }
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace zarn
