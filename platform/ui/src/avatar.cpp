#include "ui/avatar.hpp"

#include <cctype>

#include "ui/scene.hpp"
#include "ui/text.hpp"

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

void Avatar::draw_at(Scene& scene, const Affine& t, TextRenderer& text, Rect square,
                     std::string_view display_name, Color fill) {
  if (square.is_empty()) return;
  const f64 r = std::min(square.width(), square.height()) / 2.0;
  const Point c = square.center();
  scene.fill(t, fill, Circle{c, r});
  const std::string initials = initials_for_name(display_name);
  if (initials.empty()) return;
  const Color ink =
      contrast_ratio(kWhite, composite_over(fill, kBlack)) >= contrast_ratio(kBlack, fill) ? kWhite
                                                                                           : kBlack;
  // Sizes are in logical units already; undo the renderer's text scale so
  // that the initials fit the circle at any scale.
  const f32 size = static_cast<f32>(r * 0.8) / std::max(0.01f, text.text_scale());
  auto [w, h] = text.measure_weighted(initials, size, 2);
  text.draw_text_weighted(scene, t.pre_translate(c.x - w / 2.0, c.y - h / 2.0), initials, ink, size,
                          2);
}

}  // namespace zarn_ui
