// No text run of the chat screen is drawn over another or out of its box, in
// every named scene, at the text scales and window widths people use. Read
// from the recorded scene (where each run lands), not from pixels.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shots.hpp"
#include "app/startup.hpp"
#include "app/tests/text_geometry.hpp"

using namespace chat;
using chat::testing::text_layout_faults;

namespace {

TEST(TextGeometry, FindsRunsOverRunsAndRunsOutOfTheirClip) {
  zarn_ui::TextRenderer text;
  const zarn_ui::Rect window{0, 0, 400, 300};
  const auto run = [&](zarn_ui::Scene& s, std::string_view t, double x, double y) {
    text.draw_text_weighted(s, zarn_ui::Affine::translate(x, y), t, zarn_ui::kWhite, 14, 0);
  };
  {
    zarn_ui::Scene s;
    run(s, "first label", 10, 10);
    run(s, "second label", 40, 14);
    EXPECT_EQ(text_layout_faults(s, window).size(), 1u);
  }
  {
    // A panel drawn between them hides the first.
    zarn_ui::Scene s;
    run(s, "first label", 10, 10);
    s.fill(zarn_ui::Affine{}, zarn_ui::kBlack, zarn_ui::Rect{0, 0, 300, 100});
    run(s, "second label", 40, 14);
    EXPECT_TRUE(text_layout_faults(s, window).empty());
  }
  {
    // Side by side and one under the other: no fault.
    zarn_ui::Scene s;
    run(s, "left", 10, 10);
    run(s, "right", 100, 10);
    run(s, "below", 10, 40);
    EXPECT_TRUE(text_layout_faults(s, window).empty());
  }
  {
    // Cut at the side of its clip is a fault; cut at the top is a scrolled
    // edge; wholly outside is not seen.
    zarn_ui::Scene s;
    s.push_layer(zarn_ui::BlendMode{}, 1.0f, zarn_ui::Affine{}, zarn_ui::Rect{0, 50, 60, 200});
    run(s, "a long line of text", 5, 100);
    run(s, "top", 5, 45);
    run(s, "gone", 100, 100);
    s.pop_layer();
    const auto faults = text_layout_faults(s, window);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("a long line"), std::string::npos) << faults[0];
    // The window itself is the clip of a run drawn without one.
    zarn_ui::Scene w;
    run(w, "past the window's edge", 380, 10);
    EXPECT_EQ(text_layout_faults(w, window).size(), 1u);
  }
}

class SceneText : public ::testing::TestWithParam<std::string_view> {};

TEST_P(SceneText, NoRunOverAnotherOrOutOfItsClip) {
  struct Size {
    zarn_ui::u32 width;
    float scale;
  };
#if defined(ZARN_SANITIZE)
  // Under the sanitizers a frame costs several times as much: the corners of
  // the range here, the whole range in the release pass.
  const Size sizes[] = {{1280, 1.0f}, {700, 2.0f}};
#else
  const Size sizes[] = {{1280, 1.0f}, {1280, 1.5f}, {1280, 2.0f}, {1000, 1.0f}, {1000, 1.5f},
                        {1000, 2.0f}, {700, 1.0f},  {700, 1.5f},  {700, 2.0f}};
#endif
  // These scenes drag the detached call window back to (720, 210): in a
  // narrower window it hangs past the edge, where the window cuts it as any
  // window being dragged is cut. Their runs are still read against each other
  // and against the clips drawn.
  const bool dragged_past_edge =
      GetParam() == "floating-call-returning" || GetParam() == "floating-call-returned";
  for (const Size& size : sizes) {
    SceneRequest req{std::string(GetParam()), size.width, 800, size.scale};
    const RenderedScene r = render_scene(req);
    const double right = dragged_past_edge ? 1e6 : double(size.width);
    const auto faults = text_layout_faults(r.scene, zarn_ui::Rect{0, 0, right, 800.0});
    std::string listed;
    for (std::size_t i = 0; i < faults.size() && i < 12; ++i) listed += "\n  " + faults[i];
    EXPECT_TRUE(faults.empty()) << GetParam() << " at " << size.width << " wide, text scale "
                                << size.scale << ": " << faults.size() << " faults" << listed;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneText, ::testing::ValuesIn(kScreenshotScenes),
                         [](const auto& param_info) {
                           std::string name(param_info.param);
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
