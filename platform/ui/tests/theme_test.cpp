#include <gtest/gtest.h>

#include "ui/theme.hpp"

namespace zarn_ui {
namespace {

TEST(Color, Wcag) {
  EXPECT_NEAR(contrast_ratio(kBlack, kWhite), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(kWhite, kWhite), 1.0, 1e-9);
  EXPECT_NEAR(relative_luminance(Color::from_rgb8(0x76, 0x76, 0x76)), 0.1812, 1e-3);
  const Color c = Color::from_rgb8(12, 34, 250);
  EXPECT_EQ(ColorCompat::r(c), 12);
  EXPECT_EQ(ColorCompat::g(c), 34);
  EXPECT_EQ(ColorCompat::b(c), 250);
  EXPECT_FLOAT_EQ(Color::from_rgb8(255, 0, 0).r, 255 * 0.003921569f);
  EXPECT_EQ(Color::from_u24_rgb_low(0x0000ff), Color::from_rgb8(255, 0, 0));
}

// Every text colour on every surface it is drawn on: AA (4.5:1) in dark and
// light, 7:1 in high contrast.
TEST(Theme, TextTokensMeetContrastOnTheirSurfaces) {
  struct Named {
    const char* name;
    Color c;
  };
  for (const Theme& th : {Theme::dark(), Theme::light(), Theme::high_contrast()}) {
    const Colors& k = th.colors;
    const double need = th.kind == ThemeKind::high_contrast ? 7.0 : 4.5;
    std::vector<Named> surfaces = {
        {"background", k.background}, {"surface", k.surface}, {"rail", k.rail},
        {"popover", k.popover},       {"field", k.field},
    };
    for (f32 a : {0.35f, 0.45f, 0.55f, 0.72f, 1.0f}) surfaces.push_back({"lift", k.lift(a)});
    const std::vector<Named> texts = {
        {"text", k.text}, {"text_muted", k.text_muted}, {"link", k.link}};
    for (const Named& t : texts) {
      for (const Named& s : surfaces) {
        EXPECT_GE(contrast_ratio(t.c, s.c), need)
            << th.name() << ": " << t.name << " on " << s.name;
      }
    }
    // accent_text sits on an accent tint (accent at 0.22) over the surfaces.
    for (const Named& s : surfaces) {
      const Color tint = composite_over(k.accent.multiply_alpha(0.22f), s.c);
      EXPECT_GE(contrast_ratio(k.accent_text, tint), need)
          << th.name() << ": accent_text on " << s.name;
    }
    // Destructive menu items are drawn in busy on popovers.
    EXPECT_GE(contrast_ratio(k.busy, k.popover), need) << th.name() << ": busy on popover";
    // White labels on accent buttons.
    EXPECT_GE(contrast_ratio(kWhite, k.accent), th.kind == ThemeKind::high_contrast ? 7.0 : 4.5)
        << th.name() << ": white on accent";
    EXPECT_LT(k.scrim.a, 1.0f);
  }
}

TEST(Theme, ScaleAndMotion) {
  Theme t = Theme::dark().with_text_scale(1.5f);
  EXPECT_FLOAT_EQ(t.text_scale, 1.5f);
  EXPECT_FLOAT_EQ(Theme::dark().with_text_scale(-1).text_scale, 1.0f);
  EXPECT_FLOAT_EQ(Theme::dark().with_text_scale(NAN).text_scale, 1.0f);
  EXPECT_EQ(t.kind, ThemeKind::dark);
  EXPECT_GT(t.duration(t.motion.standard_s), 0.0);
  EXPECT_EQ(t.with_reduced_motion(true).duration(t.motion.standard_s), 0.0);
  EXPECT_EQ(Theme::high_contrast().name(), "high-contrast");
  // lift and hairline stay opaque and move away from the surface.
  const Colors& c = Theme::light().colors;
  EXPECT_EQ(c.lift(0.0f), c.surface);
  EXPECT_LT(relative_luminance(c.lift(1.0f)), relative_luminance(c.surface));
  EXPECT_FLOAT_EQ(c.hairline_on(c.surface, 26).a, 1.0f);
}

}  // namespace
}  // namespace zarn_ui
