#pragma once

// Initials avatars: a filled circle with up to two initials.

#include <string>
#include <string_view>

#include "ui/geom.hpp"

namespace zarn_ui {

class Scene;
class TextRenderer;

struct Avatar {
  // Fills the circle inscribed in `square` and centres the initials in it,
  // white or black, whichever reads better on the fill.
  static void draw_at(Scene& scene, const Affine& t, TextRenderer& text, Rect square,
                      std::string_view display_name, Color fill);
  // The first character of the first and of the last word (letters and digits
  // only, ASCII letters upper-cased); empty when the name has none.
  static std::string initials_for_name(std::string_view name);
};

}  // namespace zarn_ui
