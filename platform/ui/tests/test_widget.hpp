#pragma once

// A small widget for driving the toolkit in tests: a background, a header
// band and the text "Inbox" at (20, 30) in the theme's text colour.

#include "ui/widget.hpp"

namespace zarn_ui::testing {

class PanelWidget : public Widget {
 public:
  void draw(Scene& scene, const Affine& t, TextRenderer& text, const Theme& theme,
            FrameContext& frame) override {
    (void)frame;
    scene.fill(t, theme.colors.background, rect());
    scene.fill(t, theme.colors.surface, Rect{0, 0, rect().x1, 20});
    text.draw_text_weighted(scene, t.pre_translate(20, 30), "Inbox", theme.colors.text, 15.0f, 0);
  }
  std::string_view type_name() const override { return "PanelWidget"; }
};

}  // namespace zarn_ui::testing
