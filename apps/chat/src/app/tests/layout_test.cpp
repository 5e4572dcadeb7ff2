/*
 * Tests that pin down the chat screen's layout: panel widths and compact modes at several window
 * widths and text scales, how a user's panel override survives a resize, the composer's height
 * rule, panel animation timing and the attached call window's place. Each test freezes the clock
 * with FrozenClock before building a ChatApp, so every animation step depends only on explicit
 * clock advances. The helpers mirror a real frame in order: build the layout tree, compute it for
 * a window size, apply it, then prepare the drawing, which also moves the panel animations.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/tests/whole_window.hpp"
#include "ui/clock.hpp"
#include "ui/layout.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

using namespace chat;
namespace clk = zarn_ui::clock;

namespace {

// Holds the clock at one hour past the epoch for the test's scope and hands time back to the real
// clock on destruction, so an early return or a failed assertion cannot leave it frozen.
struct FrozenClock {
  FrozenClock() { clk::set_now(zarn_ui::Instant{} + std::chrono::hours(1)); }
  ~FrozenClock() { clk::clear_override(); }
};

// Lays the widget out in a window of the given size, as a frame does.
void lay_out(ChatApp& app, double w, double h) {
  zarn_ui::LayoutTree tree;
  zarn_ui::WidgetRegistry registry;
  const zarn_ui::NodeId root = app.build_layout(tree, registry);
  tree.compute(root, zarn_ui::Size{w, h});
  app.apply_layout(tree, root, Point{0, 0});
}

// The height is always 800, which the expected rects and the composer's bottom of 800 - 12 depend
// on.
void frame(ChatApp& app, double w, float scale) {
  lay_out(app, w, 800);
  app.prepare_draw(zarn_ui::Theme::dark().with_text_scale(scale));
}

// Ticks the panels until they settle (a bounded number of frames).
void settle(ChatApp& app, float scale) {
  // The first pass always runs, even when nothing is animating; the 200-frame bound stops a panel
  // that never settles from hanging the test.
  for (int i = 0; i < 200 && (i == 0 || app.animating); ++i) {
    clk::advance(std::chrono::milliseconds(16));
    app.prepare_draw(zarn_ui::Theme::dark().with_text_scale(scale));
  }
}

TEST(Layout, WidthsAndScales) {
  struct Case {
    double width;
    float scale;
    bool left_compact, right_compact;
    double main_left;        // with the details panel closed
    double right_when_open;  // main column's right edge once details are toggled open
    double sidebar_edge;
  };
  // At width 1100 both panels dock, so opening details moves the column's right edge to 1100 - 360
  // = 740; at 1000 the details panel is an overlay and the edge stays put; at 700 the sidebar is
  // compact too, parked at -316, fully off screen.
  const Case cases[] = {
      {1100, 1.0f, false, false, 316, 1100 - 360, 0},
      {1000, 1.0f, false, true, 316, 1000, 0},
      {700, 1.0f, true, true, 0, 700, -316},
      // The panels grow with the text scale: the sidebar is 316 x 2 wide.
      {1600, 2.0f, false, true, 632, 1600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    FrozenClock clock;
    ChatApp app;
    app.open_thread.reset();
    frame(app, c.width, c.scale);
    EXPECT_EQ(app.own_rect, (Rect{0, 0, c.width, 800}));
    EXPECT_EQ(app.left_compact, c.left_compact);
    EXPECT_EQ(app.right_compact, c.right_compact);
    EXPECT_DOUBLE_EQ(main_column_left(app), c.main_left);
    EXPECT_DOUBLE_EQ(main_column_right(app), c.width) << "details start closed";
    EXPECT_DOUBLE_EQ(sidebar_left_edge(app), c.sidebar_edge) << "no animation on the first frame";
    EXPECT_DOUBLE_EQ(header_rect(app).y1, 60.0 * c.scale);

    // The toggle is called again below with the same argument, so the panel ends closed for the
    // next case.
    app.right_flap.toggle(app.right_compact);
    EXPECT_DOUBLE_EQ(main_column_right(app), c.right_when_open)
        << "a docked panel narrows the column at once; an overlay does not";
    settle(app, c.scale);
    EXPECT_DOUBLE_EQ(details_panel_rect(app).x0, c.width - 360 * c.scale);
    // Toggling a docked panel closed gives its width back at once.
    app.right_flap.toggle(app.right_compact);
    EXPECT_DOUBLE_EQ(main_column_right(app), c.width);
  }
}

TEST(Layout, OverrideIsLostAcrossTheThreshold) {
  FrozenClock clock;
  ChatApp app;
  frame(app, 700, 1.0f);
  ASSERT_FALSE(app.left_flap.effectively_open(app.left_compact));
  app.left_flap.toggle(app.left_compact);  // the user opens the overlay sidebar
  settle(app, 1.0f);
  EXPECT_DOUBLE_EQ(sidebar_left_edge(app), 0.0);
  // Crossing into the docked width drops the user's override, so docking decides the sidebar's
  // state alone.
  frame(app, 900, 1.0f);  // wider than 760: the sidebar docks
  EXPECT_FALSE(app.left_flap.user_override.has_value());
  EXPECT_TRUE(app.left_flap.effectively_open(app.left_compact));
  EXPECT_DOUBLE_EQ(main_column_left(app), 316.0);
}

TEST(Layout, ThreadOverlayCoversTheWidgetWhenCompact) {
  FrozenClock clock;
  ChatApp app;  // a thread is open
  frame(app, 700, 1.0f);
  EXPECT_EQ(details_panel_rect(app), app.own_rect);
}

TEST(Layout, ComposerHeight) {
  for (double s : {1.0, 1.5, 2.0}) {
    // These four inputs pin the rule: 76 * s at least, growth one-for-one beyond 19 * s of
    // content, and at most 200 * s; at s = 1.5, 19 * 1.5 + 30 = 58.5 gives 114 + 30 = 144.
    EXPECT_DOUBLE_EQ(composer_height(0, s), 76 * s);
    EXPECT_DOUBLE_EQ(composer_height(19 * s, s), 76 * s);
    EXPECT_DOUBLE_EQ(composer_height(19 * s + 30, s), 76 * s + 30);
    EXPECT_DOUBLE_EQ(composer_height(5000, s), 200 * s);
  }
  FrozenClock clock;
  ChatApp app;
  frame(app, 1280, 1.0f);
  zarn_ui::TextRenderer text;
  app.composer_draft.clear();
  EXPECT_DOUBLE_EQ(composer_rect(app, text).height(), 76.0);
  EXPECT_DOUBLE_EQ(composer_rect(app, text).y1, 800 - 12);
  EXPECT_DOUBLE_EQ(composer_rect(app, text).x0, main_column_left(app) + 14);
  for (int i = 0; i < 40; ++i) app.composer_draft += "line\n";
  // Forty lines ask for far more than the cap, so the height stops at 200.
  EXPECT_DOUBLE_EQ(composer_rect(app, text).height(), 200.0);
}

TEST(Layout, FlapStateOnATestClock) {
  FrozenClock clock;
  FlapState f = FlapState::closed();
  EXPECT_EQ(f.value, 0.0);
  f.toggle(false);
  ASSERT_TRUE(f.effectively_open(false));
  // The clamped 0.1 s of one tick moves the value to 1 - e^-1.4, a rate of 14 per second; the
  // eased value cubes the remaining distance.
  clk::advance(std::chrono::seconds(10));  // a long pause counts as 0.1 s
  EXPECT_TRUE(f.tick(false));
  EXPECT_NEAR(f.value, 1.0 - std::exp(-1.4), 1e-9);
  EXPECT_NEAR(f.eased(), 1.0 - std::pow(std::exp(-1.4), 3), 1e-9);
  int ticks = 0;
  // Ticks stop once the value snaps to 1.0; the 1000 bound turns a flap that never settles into a
  // failed EXPECT_LT instead of an endless loop.
  while (f.tick(false) && ticks < 1000) {
    clk::advance(std::chrono::milliseconds(16));
    ++ticks;
  }
  EXPECT_LT(ticks, 1000);
  EXPECT_EQ(f.value, 1.0) << "snaps to the target once close";

  FlapState g = FlapState::open();
  // An open flap that turns compact for the first time jumps to closed at once.
  g.set_compact(true);  // first time: jumps, no animation
  EXPECT_EQ(g.value, 0.0);
  g.toggle(true);
  EXPECT_EQ(g.user_override, true);
  g.set_compact(true);  // unchanged: keeps the override
  EXPECT_EQ(g.user_override, true);
}

TEST(Layout, AnimationFrames) {
  FrozenClock clock;
  ChatApp app;
  frame(app, 1280, 1.0f);
  EXPECT_FALSE(app.needs_animation_frame()) << "a settled screen asks for no frames";
  app.right_flap.toggle(app.right_compact);
  clk::advance(std::chrono::milliseconds(16));
  app.prepare_draw(zarn_ui::Theme::dark());
  EXPECT_TRUE(app.needs_animation_frame());
  app.call.enter_call("c_huddle");
  settle(app, 1.0f);
  EXPECT_FALSE(app.needs_animation_frame()) << "a call alone asks for no frames";
}

TEST(Layout, AttachedCallWindow) {
  FrozenClock clock;
  ChatApp app;
  lay_out(app, 1000, 800);
  const Rect r = attached_call_rect(app.own_rect);
  EXPECT_DOUBLE_EQ(r.x0, 505);
  EXPECT_DOUBLE_EQ(r.y0, 240);
  EXPECT_DOUBLE_EQ(r.width(), 250);
  EXPECT_DOUBLE_EQ(r.height(), 184);
  // The call's recorded placement takes the same size as the attached rect, 250 by 184.
  EXPECT_EQ(app.call.placement.size(), (zarn_ui::Size{250, 184}));
  ASSERT_TRUE(app.video_node.has_value());
  ASSERT_TRUE(app.root_node.has_value());
}

}  // namespace
