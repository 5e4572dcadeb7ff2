// Every text run of the demo screen reads against what lies beneath it.

#include <gtest/gtest.h>

#include "app/draw/tests/screen_fixture.hpp"
#include "base/utf8.hpp"

namespace chat {
namespace {

using testing::ScreenFixture;
using zarn_ui::CommandKind;
using zarn_ui::Point;

// Tests whether point p, already moved into the fill's own coordinates, falls inside the shape.
// Shapes other than a rectangle, rounded rectangle or circle never count as covering, and scene is
// not consulted.
bool shape_contains(const zarn_ui::Scene& scene, const zarn_ui::Command& cmd, Point p) {
  if (const auto* r = std::get_if<Rect>(&cmd.shape)) return r->contains(p);
  if (const auto* rr = std::get_if<zarn_ui::RoundedRect>(&cmd.shape)) {
    // Inside the rectangle and not in a cut-off corner.
    const Rect& r = rr->rect;
    if (!r.contains(p)) return false;
    // The corner test uses the clamped radius: the point is clamped into the core rectangle inset
    // by rad, and it lies inside when it is within rad of that clamped point. For example, with
    // rect 0..20 by 0..10 and rad 4, the point (0.5, 0.5) clamps to (4, 4); 3.5² + 3.5² = 24.5 >
    // 16, so it sits in a cut-off corner.
    const double rad = zarn_ui::clamp_corner_radius(r, rr->radius);
    const double cx = std::clamp(p.x, r.x0 + rad, r.x1 - rad);
    const double cy = std::clamp(p.y, r.y0 + rad, r.y1 - rad);
    return (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy) <= rad * rad;
  }
  if (const auto* c = std::get_if<zarn_ui::Circle>(&cmd.shape)) {
    const double dx = p.x - c->center.x, dy = p.y - c->center.y;
    return dx * dx + dy * dy <= c->radius * c->radius;
  }
  (void)scene;
  return false;
}

// Colour emoji draw in their own colours.
bool is_colour_emoji_run(std::string_view text) {
  // Every code point must be in the accepted set, so a run that mixes words and emoji is still
  // checked. Bytes that fail to decode make the run count as ordinary text, and an empty run
  // counts as emoji.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = zarn::utf8::decode(text, i);
    if (!cp) return false;
    const char32_t c = *cp;
    const bool emoji = c >= 0x1F000 || c == 0xFE0F || c == 0x200D || c == U' ' ||
                       std::u32string_view(U"☕⭐✨⚡✅❌❤✌☀").find(c) != std::u32string_view::npos;
    if (!emoji) return false;
  }
  return true;
}

// One run that fell short, with its text and its measured ratio.
struct Finding {
  std::string text;
  double ratio;
};

struct ContrastReport {
  std::size_t checked = 0;  // text runs held against what lies beneath
  std::vector<Finding> low;
};

// The runs under 4.5:1 against the colour composited beneath their middle,
// and how many runs were looked at.
ContrastReport low_contrast_runs(const zarn_ui::Scene& scene) {
  ContrastReport out;
  const auto commands = scene.commands();
  // Draw order is paint order, so only commands before i can lie beneath run i.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& cmd = commands[i];
    if (cmd.kind != CommandKind::text || !cmd.text) continue;
    if (is_colour_emoji_run(cmd.text->text())) continue;
    const Point origin = cmd.transform.apply(Point{0, 0});
    const Point mid{origin.x + cmd.text->width() / 2.0, origin.y + cmd.text->height() / 2.0};
    // Black is what lies beneath when no earlier fill covers the point.
    Color beneath = zarn_ui::kBlack;
    bool over_picture = false;
    for (std::size_t j = 0; j < i; ++j) {
      const auto& under = commands[j];
      if (under.kind == CommandKind::image && under.image_dest.contains(mid)) over_picture = true;
      if (under.kind != CommandKind::fill) continue;
      // A fill whose transform moves the origin is tested with mid shifted back by its x0 and y0
      // offsets. Only that translation is undone.
      if (!shape_contains(scene, under,
                          under.transform.apply(Point{0, 0}) == Point{0, 0}
                              ? mid
                              : Point{mid.x - under.transform.x0, mid.y - under.transform.y0})) {
        continue;
      }
      beneath = zarn_ui::composite_over(under.color, beneath);
      // An opaque fill hides any picture drawn before it. A translucent fill leaves the run
      // counted as over the picture, and such runs are skipped.
      if (under.color.a >= 1.0f) over_picture = false;
    }
    if (over_picture) continue;
    ++out.checked;
    // The text colour is composited first, so translucent ink is judged by the colour it actually
    // shows.
    const Color ink = zarn_ui::composite_over(cmd.color, beneath);
    const double ratio = zarn_ui::contrast_ratio(ink, beneath);
    if (ratio < 4.5) out.low.push_back({std::string(cmd.text->text()), ratio});
  }
  return out;
}

// Covers three themes, each with four screen states, which makes twelve scenes in all.
TEST(Contrast, EveryTextRunOfTheDemoScreenReads) {
  for (const auto& theme :
       {zarn_ui::Theme::dark(), zarn_ui::Theme::light(), zarn_ui::Theme::high_contrast()}) {
    // The plain screen, then with the details panel, the inbox and a popover.
    for (int variant = 0; variant < 4; ++variant) {
      ScreenFixture f;
      f.theme = theme;
      f.app->permissions = zarn_ui::PermissionContext::permissive();
      if (variant == 1) f.app->right_flap.user_override = true;
      if (variant == 2) f.app->inbox_mode = true;
      // Variant 3 closes the thread and opens the emoji picker, anchored at (600, 200).
      if (variant == 3) {
        f.app->open_thread.reset();
        f.app->right_flap.user_override = true;
        f.app->emoji_picker_open = true;
        f.app->emoji_picker_anchor = {600, 200};
      }
      f.frame();
      f.frame();
      const ContrastReport report = low_contrast_runs(f.scene);
      // A screen that drew no text would pass without checking anything.
      EXPECT_GE(report.checked, 20u) << theme.name() << " variant " << variant;
      // Each low run becomes its own failure, so one run does not hide the others.
      for (const Finding& finding : report.low) {
        ADD_FAILURE() << theme.name() << " variant " << variant << ": \"" << finding.text
                      << "\" at " << finding.ratio << ":1";
      }
    }
  }
}

}  // namespace
}  // namespace chat
