#include "codec.hpp"
#include "base/utf8.hpp"

namespace zarn::crdt::codec {

bool valid_utf8(std::string_view s) {
  return utf8::valid(s);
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
  std::size_t n = 0;
  for (char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) ++n;
  }
  return n;
}

}  // namespace zarn::crdt::codec
