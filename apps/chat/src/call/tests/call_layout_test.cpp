// The call view's geometry: grids, the presenting strip and the button panel.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "call/call_layout.hpp"

namespace chat {
namespace {

constexpr double kEps = 1e-6;

std::size_t columns_of(const std::vector<Rect>& tiles) {
  std::set<long> xs;
  for (const Rect& r : tiles) {
    if (std::abs(r.y0 - tiles.front().y0) < kEps) xs.insert(std::lround(r.x0 * 1000));
  }
  return xs.size();
}

// Every count from 1 to 24 in several stage shapes: n tiles of one size,
// inside the stage, apart from each other, each row centred; and the chosen
// column count for the shapes whose answer is plain.
TEST(CallTiles, GridsForOneToTwentyFourPeople) {
  const Rect stages[] = {
      {0, 0, 900, 600}, {40, 72, 1240, 700}, {0, 0, 2400, 300},
      {0, 0, 300, 900}, {10, 10, 11, 500},   {0, 0, 640, 480},
  };
  for (const Rect& s : stages) {
    for (std::size_t n = 1; n <= 24; ++n) {
      SCOPED_TRACE(testing::Message() << "stage " << s.width() << "x" << s.height() << " n " << n);
      const CallTileLayout l = layout_call_tiles_in(s, n, false);
      ASSERT_FALSE(l.presenting());
      const auto& t = l.tiles();
      if (s.width() <= 1.0 || s.height() <= 1.0) {
        EXPECT_TRUE(t.empty());
        continue;
      }
      ASSERT_EQ(t.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(t[i].width(), t[0].width(), kEps);
        EXPECT_NEAR(t[i].height(), t[0].height(), kEps);
        EXPECT_GE(t[i].x0, s.x0 - kEps);
        EXPECT_LE(t[i].x1, s.x1 + kEps);
        EXPECT_GE(t[i].y0, s.y0 - kEps);
        EXPECT_LE(t[i].y1, s.y1 + kEps);
        for (std::size_t j = 0; j < i; ++j) {
          const bool apart = t[i].x0 >= t[j].x1 - kEps || t[j].x0 >= t[i].x1 - kEps ||
                             t[i].y0 >= t[j].y1 - kEps || t[j].y0 >= t[i].y1 - kEps;
          EXPECT_TRUE(apart) << i << " overlaps " << j;
        }
      }
      // The last row is centred like the others.
      const Rect& last = t.back();
      double row_x0 = last.x0;
      for (const Rect& r : t) {
        if (std::abs(r.y0 - last.y0) < kEps) row_x0 = std::min(row_x0, r.x0);
      }
      EXPECT_NEAR(row_x0 - s.x0, s.x1 - last.x1, kEps);
    }
  }
  struct Case {
    Rect stage;
    std::size_t n;
    std::size_t columns;
  };
  const Case cases[] = {
      {{0, 0, 900, 600}, 4, 2},   // two by two
      {{0, 0, 900, 600}, 1, 1},   // one person fills the stage
      {{0, 0, 3000, 400}, 3, 3},  // a very wide stage: one row
      {{0, 0, 900, 600}, 9, 3},   // three by three
      {{0, 0, 400, 1200}, 3, 1},  // a tall stage: one column
      {{0, 0, 1200, 600}, 2, 2},  // side by side
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stage.width() << "x" << c.stage.height() << " n " << c.n);
    const auto l = layout_call_tiles_in(c.stage, c.n, false);
    EXPECT_EQ(columns_of(l.tiles()), c.columns);
  }
  const auto one = layout_call_tiles_in(Rect{0, 0, 900, 600}, 1, false);
  EXPECT_NEAR(one.tiles()[0].width(), 900.0, kEps);
  EXPECT_NEAR(one.tiles()[0].height(), 600.0, kEps);
}

TEST(CallTiles, PresentingStrip) {
  const Rect s{0, 0, 1000, 600};
  // Strip height min(clamp(144, 88, 190), 240) = 144; the share ends 14 above.
  auto l = layout_call_tiles_in(s, 3, true);
  ASSERT_TRUE(l.presenting());
  const auto& p = std::get<CallTileLayout::Presenting>(l.form);
  EXPECT_NEAR(p.share.y1, 600.0 - 144.0 - 14.0, kEps);
  ASSERT_EQ(p.tiles.size(), 3u);
  EXPECT_NEAR(p.tiles[0].y0, p.share.y1 + 14.0, kEps);
  EXPECT_NEAR(p.tiles[0].width(), 1.5 * 144.0, kEps);  // capped at 1.5 x the strip height
  EXPECT_NEAR(p.tiles[0].x0 - s.x0, s.x1 - p.tiles[2].x1, kEps);
  EXPECT_NEAR(p.tiles[1].x0 - p.tiles[0].x1, 12.0, kEps);
  // Many people share the width.
  l = layout_call_tiles_in(s, 20, true);
  const auto& many = std::get<CallTileLayout::Presenting>(l.form);
  EXPECT_NEAR(many.tiles[0].width(), (1000.0 - 12.0 * 19) / 20, kEps);
  // A stage too small for a strip keeps the share only.
  l = layout_call_tiles_in(Rect{0, 0, 1, 300}, 3, true);
  EXPECT_TRUE(l.tiles().empty());
}

// The expanded view's buttons at UI scales 1, 1.25 and 2, in a wide and a
// narrow window.
TEST(CallControls, RowsAndPanelAtScales) {
  auto buttons = [] {
    std::vector<CallButton> b;
    for (const char* label : {"Mute", "Deafen", "Audio only", "Collapse", "Leave"}) {
      b.push_back(CallButton{label, "", false, false, true, ctl::CallMute{}, {}});
    }
    return b;
  };
  struct Case {
    double width;
    double s;
    std::size_t rows;
    double panel_w;
    double panel_h;
  };
  // Widths s (26 + 8 chars): 58, 74, 106, 90, 66 at scale 1.
  const Case cases[] = {
      {1280, 1.0, 1, 394 + 4 * 8 + 24, 44 + 24},
      {1280, 1.25, 1, 1.25 * 394 + 4 * 10 + 30, 55 + 30},
      {1280, 2.0, 1, 2 * 394 + 4 * 10.8 + 32.4, 66 + 32.4},
      {600, 2.0, 2, 212 + 148 + 116 + 2 * 10.8 + 32.4, 2 * 66 + 10.8 + 32.4},
      {300, 1.0, 3, 106 + 90 + 8 + 24, 3 * 44 + 2 * 8 + 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " at " << c.s);
    const Rect own{0, 0, c.width, 800};
    const CallControlsLayout l = layout_call_controls_in(own, c.s, buttons());
    EXPECT_NEAR(l.panel.width(), c.panel_w, 1e-3);
    EXPECT_NEAR(l.panel.height(), c.panel_h, 1e-3);
    EXPECT_NEAR(l.panel.y1, 782.0, kEps);
    EXPECT_NEAR(l.panel.center().x, c.width / 2.0, kEps);
    std::set<long> tops;
    for (const CallButton& b : l.buttons) {
      tops.insert(std::lround(b.rect.y0));
      EXPECT_GE(b.rect.x0, l.panel.x0 - kEps);
      EXPECT_LE(b.rect.x1, l.panel.x1 + kEps);
      EXPECT_LE(b.rect.y1, l.panel.y1 + kEps);
    }
    EXPECT_EQ(tops.size(), c.rows);
    EXPECT_NEAR(l.buttons[0].rect.y0, l.panel.y0 + 12.0 * std::min(c.s, 1.35), kEps);
  }
  EXPECT_EQ(widest_row_width({}, {}, 8.0), 0.0);
  EXPECT_EQ(widest_row_width({2, 1}, {10, 20, 50}, 8.0), 50.0);
}

TEST(CallControls, StageAreaAboveThePanel) {
  const Rect own{0, 0, 1280, 800};
  const Rect panel{400, 700, 880, 782};
  const Rect s = call_stage_area_in(own, 1.0, panel);
  EXPECT_NEAR(s.x0, 40.0, kEps);  // min(1 x clamp(64, 16, 40), 153.6)
  EXPECT_NEAR(s.y0, 72.0, kEps);
  EXPECT_NEAR(s.y1, 686.0, kEps);
  // A panel reaching above the top keeps one unit of stage.
  const Rect tight = call_stage_area_in(own, 2.0, Rect{0, 100, 10, 200});
  EXPECT_NEAR(tight.y1, tight.y0 + 1.0, kEps);
  EXPECT_NEAR(call_stage_area_in(Rect{0, 0, 100, 800}, 1.0, panel).x0, 12.0, kEps);
}

}  // namespace
}  // namespace chat
