#pragma once

// Draws the seeded demo workspace into a recorded scene, as a frame does,
// for tests that read the display list.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/draw/message_list.hpp"
#include "app/draw/screen.hpp"
#include "app/tests/whole_window.hpp"
#include "doc/seeds.hpp"
#include "ui/clock.hpp"
#include "ui/layout.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace chat::testing {

class ScreenFixture {
 public:
  ScreenFixture() {
    seed_demo_content(doc);
    app = ChatApp::new_seeded();
  }

  // sync, layout at w x h, draw.
  void frame(double w = 1280, double h = 800) {
    app->sync(doc);
    zarn_ui::LayoutTree tree;
    zarn_ui::WidgetRegistry registry;
    const zarn_ui::NodeId root = app->build_layout(tree, registry);
    tree.compute(root, zarn_ui::Size{w, h});
    app->apply_layout(tree, root, zarn_ui::Point{0, 0});
    draw_only();
  }
  // Draws again without syncing.
  void draw_only() {
    scene.reset();
    text.set_text_scale(theme.text_scale);
    zarn_ui::FrameContext fc;
    fc.screenshot = true;
    fc.caret_visible = true;
    app->draw(scene, zarn_ui::Affine{}, text, theme, fc);
  }

  bool has_text(std::string_view t) const { return scene.find_text(t).has_value(); }
  std::optional<zarn_ui::TextRunView> run(std::string_view t) const { return scene.find_text(t); }
  // Regions whose control holds the alternative T.
  template <class T>
  std::vector<HitRegion> regions() const {
    std::vector<HitRegion> out;
    for (const HitRegion& r : app->hit_regions) {
      if (std::holds_alternative<T>(r.control)) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : scene.text_runs()) out.emplace_back(r.text);
    return out;
  }

  WorkspaceDoc doc;
  std::unique_ptr<ChatApp> app;
  zarn_ui::TextRenderer text;
  zarn_ui::Theme theme = zarn_ui::Theme::dark();
  zarn_ui::Scene scene;
};

}  // namespace chat::testing
