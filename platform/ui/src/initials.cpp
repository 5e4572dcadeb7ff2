// Avatar initials: a value of the name alone, kept apart from the drawing so
// that it needs no window.

#include <algorithm>
#include <cctype>

#include "ui/avatar.hpp"

namespace zarn_ui {
namespace {

std::size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) return 2;
  if ((c & 0xf0) == 0xe0) return 3;
  if ((c & 0xf8) == 0xf0) return 4;
  return 1;
}

// The first letter or digit of a word (a whole UTF-8 character).
std::string first_initial(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size()) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    const std::size_t n = std::min(utf8_len(c), word.size() - i);
    if (c < 0x80) {
      if (std::isalnum(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    } else if (n > 1) {
      return std::string(word.substr(i, n));
    }
    i += n;
  }
  return {};
}

}  // namespace

std::string Avatar::initials_for_name(std::string_view name) {
  // No containers: the result fits the string's own buffer, so a frame that
  // draws avatars allocates nothing here.
  std::string first, last;
  int count = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    const std::size_t start = i;
    while (i < name.size() && !std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    if (i == start) continue;
    std::string c = first_initial(name.substr(start, i - start));
    if (c.empty()) continue;
    if (count++ == 0) {
      first = std::move(c);
    } else {
      last = std::move(c);
    }
  }
  return first + last;
}

}  // namespace zarn_ui
