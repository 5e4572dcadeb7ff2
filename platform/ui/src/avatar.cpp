#include "ui/avatar.hpp"

#include <algorithm>

#include "ui/scene.hpp"
#include "ui/text.hpp"

namespace zarn_ui {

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
