/*
 * Tests the drawing primitives: shape and text commands added to a Scene, truncation of text to a
 * width, colour mixing and contrast repair, the avatar with its presence dot, and splitting
 * message text into mention spans. Shape tests inspect the commands a helper appends, and colour
 * tests sweep every theme's backgrounds and palette. The mention tests run a fixed table of bad
 * offsets and then 2000 seeded random cases, checking that the spans always rebuild the original
 * text.
 */
#include "app/draw/primitives.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/utf8.hpp"

namespace chat {
namespace {

using zarn_ui::CommandKind;
using zarn_ui::kBlack;
using zarn_ui::kWhite;

TEST(Shapes, EmptyRectanglesDrawNothingAndRadiiAreClamped) {
  Scene scene;
  const Affine t;
  // A zero-width rectangle, a zero-height rounded rectangle, a rectangle with x1 < x0 and a circle
  // of radius 0 must each append nothing.
  fill_rect(scene, t, Rect{10, 10, 10, 40}, kWhite);
  fill_rounded_rect(scene, t, Rect{0, 0, 20, 0}, kWhite, 4);
  stroke_rounded_rect(scene, t, Rect{5, 5, 4, 9}, kWhite, 4, 1);
  fill_circle(scene, t, kWhite, 0, 0, 0);
  EXPECT_TRUE(scene.empty());

  // A radius of 14 on a 20 × 10 rectangle comes back as 5, half the shorter side, and a negative
  // radius comes back as 0.
  fill_rounded_rect(scene, t, Rect{0, 0, 20, 10}, kWhite, 14);
  stroke_rounded_rect(scene, t, Rect{0, 0, 20, 10}, kWhite, -3, 1.4);
  ASSERT_EQ(scene.commands().size(), 2u);
  const auto* filled = std::get_if<zarn_ui::RoundedRect>(&scene.commands()[0].shape);
  const auto* stroked = std::get_if<zarn_ui::RoundedRect>(&scene.commands()[1].shape);
  ASSERT_TRUE(filled && stroked);
  EXPECT_DOUBLE_EQ(filled->radius, 5.0);
  EXPECT_DOUBLE_EQ(stroked->radius, 0.0);
  EXPECT_DOUBLE_EQ(scene.commands()[1].stroke.width, 1.4);
  EXPECT_EQ(scene.commands()[1].stroke.join, zarn_ui::Join::round);
}

TEST(Text, DrawsAtTheTopLeftAndEmptyTextDrawsNothing) {
  Scene scene;
  TextRenderer tr;
  const Affine t = Affine::translate(100, 50);
  // Empty text returns a size of {0, 0} and appends no command.
  EXPECT_EQ(draw_text(scene, tr, t, "", kWhite, 14, 3, 4), (std::pair<f32, f32>{0, 0}));
  EXPECT_TRUE(scene.empty());
  const auto [w, h] = draw_text_weighted(scene, tr, t, "general", kWhite, 14, 3, 4, 2);
  EXPECT_EQ((std::pair<f32, f32>{w, h}), tr.measure_weighted("general", 14, 2));
  const auto run = scene.find_text("general");
  ASSERT_TRUE(run);
  // The offsets 3 and 4 are added to the translation 100, 50, giving an origin of 103, 54.
  EXPECT_DOUBLE_EQ(run->origin.x, 103);
  EXPECT_DOUBLE_EQ(run->origin.y, 54);
  EXPECT_EQ(run->weight, 2);
}

TEST(Text, TruncateToWidth) {
  TextRenderer tr;
  const f32 size = 13;
  const f64 two_and_ellipsis = tr.measure("Ab…", size).first;
  struct Case {
    std::string text;
    f64 width;
    std::string expected;
  };
  // At a width of exactly the width of "Ab…", that text still fits. A width of 0 or below gives
  // empty text. A width of 1 gives the lone "…", even where it is wider than the limit.
  const std::vector<Case> cases = {
      {"Abigail", two_and_ellipsis, "Ab…"},
      {"Abigail", two_and_ellipsis + 0.01, "Ab…"},
      {"Abigail", 0, ""},
      {"Abigail", -5, ""},
      {"Abigail", 1000, "Abigail"},
      {"Abigail", 1, "…"},
      {"", 10, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_to_width(tr, c.text, size, c.width), c.expected)
        << c.text << " at " << c.width;
  }
  // Multi-byte characters are kept whole and the result always fits.
  const std::string wide = "Ünïcödé ✨ 日本語のチャンネル名";
  // The width steps from 5 to 194 in steps of 7. Every output must decode as whole UTF-8
  // characters.
  for (f64 width = 5; width < 200; width += 7) {
    const std::string out = truncate_to_width(tr, wide, size, width);
    std::size_t i = 0;
    while (i < out.size()) ASSERT_TRUE(zarn::utf8::decode(out, i)) << out;
    // The lone ellipsis is exempt because it is returned even when it does not fit.
    if (out != "…") {
      EXPECT_LE(tr.measure(out, size).first, width);
    }
  }
}

// Bold text is cut to fit as it is drawn: at the width that holds the name
// at regular weight, the bold name no longer fits and gets its "…".
TEST(Text, TruncateMeasuresAtTheWeightDrawn) {
  TextRenderer tr;
  const std::string name = "design-critique-weekly";
  for (const zarn_ui::u8 weight : {2, 3}) {
    SCOPED_TRACE(static_cast<int>(weight));
    const f64 regular = tr.measure(name, 14).first;
    // This is a precondition: if bold were not clearly wider than regular text, the test would
    // prove nothing.
    ASSERT_GT(tr.measure_weighted(name, 14, weight).first, regular + 1);
    // Without a weight, the name fits at its own regular width. With the weight it is drawn at, it
    // must be cut and still fit.
    EXPECT_EQ(truncate_to_width(tr, name, 14, regular), name);
    const std::string cut = truncate_to_width(tr, name, 14, regular, weight);
    EXPECT_TRUE(cut.ends_with("…")) << cut;
    EXPECT_LE(tr.measure_weighted(cut, 14, weight).first, regular);
  }
}

TEST(Colors, MixChannelRoundsHalfAwayAndClamps) {
  // 0.5 rounds up to 1, and 10 + 0.25 × 10 = 12.5 rounds to 13. A factor above 1 clamps to the
  // second colour.
  EXPECT_EQ(mix_channel(0, 1, 0.5f), 1);
  EXPECT_EQ(mix_channel(10, 20, 0.25f), 13);  // 12.5
  EXPECT_EQ(mix_channel(200, 255, 2.0f), 255);
  EXPECT_EQ(mix_channel(100, 0, 2.0f), 0);
  EXPECT_EQ(mix_color(kBlack, kWhite, 7.0f), kWhite);
  EXPECT_EQ(mix_color(kBlack, kWhite, -1.0f), kBlack);
  // The 0.2 alpha does not survive a mix at 0: the result equals the colour without with_alpha.
  EXPECT_EQ(mix_color(Color::from_rgb8(10, 20, 30).with_alpha(0.2f), kWhite, 0.0f),
            Color::from_rgb8(10, 20, 30));
}

TEST(Colors, ContrastReachesItsMinimumWheneverBlackOrWhiteCan) {
  for (const Theme& theme : {Theme::dark(), Theme::light(), Theme::high_contrast()}) {
    const auto& c = theme.colors;
    const std::vector<Color> backgrounds = {c.background, c.surface, c.rail, c.popover, c.field};
    std::vector<Color> colours;
    for (int i = 0; i < 8; ++i) colours.push_back(avatar_color(theme, i));
    for (const Color x : {c.text, c.text_muted, c.offline, c.border, c.background}) {
      colours.push_back(x);
    }
    for (const Color bg : backgrounds) {
      for (const f64 minimum : {3.0, 4.5, 7.0}) {
        // The minimum counts as reachable when pure black or pure white meets it against this
        // background. Only then must the repaired colour reach it.
        const bool reachable = std::max(zarn_ui::contrast_ratio(kBlack, bg),
                                        zarn_ui::contrast_ratio(kWhite, bg)) >= minimum;
        for (const Color colour : colours) {
          const Color e = ensure_contrast(colour, bg, c.text, minimum);
          if (reachable) {
            EXPECT_GE(zarn_ui::contrast_ratio(e, bg), minimum) << theme.name();
          }
          // Never worse than the colour it started from.
          EXPECT_GE(zarn_ui::contrast_ratio(e, bg) + 1e-9, zarn_ui::contrast_ratio(colour, bg));
          // The tint is 78% of the way toward the background, so it usually starts out unreadable.
          const Color tint = mix_color(colour, bg, 0.78f);
          const Color s = contrast_safe_color(tint, colour, bg, minimum);
          if (reachable) {
            EXPECT_GE(zarn_ui::contrast_ratio(s, bg), minimum) << theme.name();
          }
        }
      }
    }
  }
}

TEST(Colors, ColourThatAlreadyReadsIsKeptAndFallbackWinsWhenBetter) {
  const Color bg = Color::from_hex(0x808080);
  // Black on white is already 21:1, so it is returned unchanged.
  EXPECT_EQ(ensure_contrast(kBlack, kWhite, kWhite, 4.5), kBlack);
  // Neither black nor white gets 21:1 on mid grey; the fallback here is
  // black itself, which no mix beats.
  EXPECT_EQ(ensure_contrast(bg, bg, kBlack, 21.0), kBlack);
  // White on black already reads, so the first argument is returned.
  EXPECT_EQ(contrast_safe_color(kWhite, kBlack, kBlack, 4.5), kWhite);
}

TEST(Avatar, PresenceDotForKindsZeroToThreeOnly) {
  const Theme theme = Theme::dark();
  TextRenderer tr;
  // The kinds -1 to 5 straddle the valid range 0..3 on both sides.
  for (int kind = -1; kind <= 5; ++kind) {
    Scene scene;
    const DrawContext dc{scene, Affine{}, tr, theme};
    draw_avatar(dc, "Mara Quinn", 9, kind, 100, 50, 20);
    std::vector<zarn_ui::Circle> circles;
    for (const auto& cmd : scene.commands()) {
      if (const auto* c = std::get_if<zarn_ui::Circle>(&cmd.shape)) circles.push_back(*c);
    }
    ASSERT_FALSE(circles.empty());
    EXPECT_EQ(scene.commands()[0].color, avatar_color(theme, 1)) << "palette index 9 is entry 1";
    ASSERT_TRUE(scene.find_text("MQ"));
    if (kind < 0 || kind > 3) {
      EXPECT_EQ(circles.size(), 1u) << kind;
      continue;
    }
    ASSERT_EQ(circles.size(), 3u) << kind;
    // At size 20, the dot sits 14.4 right of and below the avatar's x and y. The second circle is
    // 2 wider than the third.
    EXPECT_NEAR(circles[1].center.x, 114.4, 1e-9);
    EXPECT_NEAR(circles[1].center.y, 64.4, 1e-9);
    EXPECT_DOUBLE_EQ(circles[1].radius, 0.32 * 20 + 2);
    EXPECT_DOUBLE_EQ(circles[2].radius, 0.32 * 20);
    EXPECT_EQ(scene.commands().back().color, presence_color(theme, kind));
  }
}

std::string joined(const std::vector<RichSpan>& spans) {
  std::string s;
  for (const auto& span : spans) s += span.text;
  return s;
}

// The first function gives the colour for an id, and the second tells whether an id is the local
// user; only "u_me" is.
MentionPeople test_people() {
  return MentionPeople{
      [](std::string_view id) -> std::uint32_t { return id == "u_me" ? 0x3366cc : 0x22aa44; },
      [](std::string_view id) { return id == "u_me"; }};
}

TEST(MentionSpans, BadMentionsStayPlainText) {
  const Theme theme = Theme::dark();
  const Color bg = theme.colors.background;
  // The text is 24 bytes long: "@" is at byte 20 and "ü" at bytes 21–22.
  const std::string text = "hi @ana and @bo — @ü!";  // "ü" is two bytes
  struct Case {
    const char* name;
    std::vector<Mention> mentions;
    std::vector<std::string> span_texts;
    std::vector<bool> strong;
  };
  // Each mention that is out of range, overlaps an earlier one, wraps past the end or splits "ü"
  // is dropped, and its text stays plain. Mentions given out of order are sorted by start.
  const std::vector<Case> cases = {
      {"none", {}, {text}, {false}},
      {"two, given out of order",
       {Mention{"u_b", 12, 3}, Mention{"u_a", 3, 4}},
       {"hi ", "@ana", " and ", "@bo", " — @ü!"},
       {false, true, false, true, false}},
      {"overlapping the previous",
       {Mention{"u_a", 3, 4}, Mention{"u_b", 5, 4}},
       {"hi ", "@ana", " and @bo — @ü!"},
       {false, true, false}},
      {"past the end", {Mention{"u_a", 20, 9}}, {text}, {false}},
      {"length overflows", {Mention{"u_a", 3, ~std::uint64_t{0}}}, {text}, {false}},
      {"splits a character", {Mention{"u_a", 20, 2}}, {text}, {false}},
      {"whole text", {Mention{"u_a", 0, text.size()}}, {text}, {true}},
  };
  for (const Case& c : cases) {
    const auto spans = build_mention_spans(text, c.mentions, theme, bg, test_people());
    std::vector<std::string> texts;
    std::vector<bool> strong;
    for (const auto& s : spans) {
      texts.push_back(s.text);
      strong.push_back(s.strong);
    }
    EXPECT_EQ(texts, c.span_texts) << c.name;
    EXPECT_EQ(strong, c.strong) << c.name;
  }
}

TEST(MentionSpans, OnlyTheLocalUserGetsATint) {
  for (const Theme& theme : {Theme::dark(), Theme::light(), Theme::high_contrast()}) {
    const Color bg = theme.colors.background;
    const std::vector<Mention> mentions = {Mention{"u_me", 0, 3}, Mention{"u_x", 4, 3}};
    const auto spans = build_mention_spans("@me @jo", mentions, theme, bg, test_people());
    ASSERT_EQ(spans.size(), 3u);
    ASSERT_TRUE(spans[0].background && spans[0].color);
    EXPECT_GE(zarn_ui::contrast_ratio(*spans[0].color, *spans[0].background), 4.5);
    // Only the local user's mention gets a background. Other mentions get a colour that reads on
    // the page, and the gap between mentions keeps the default colour.
    EXPECT_FALSE(spans[2].background);
    ASSERT_TRUE(spans[2].color);
    EXPECT_GE(zarn_ui::contrast_ratio(*spans[2].color, bg), 4.5);
    EXPECT_FALSE(spans[1].color);
  }
}

TEST(MentionSpans, RandomMentionsOverRandomTextAlwaysRebuildTheText) {
  // The fixed seed makes every run draw the same 2000 cases.
  std::mt19937_64 rng(1234);
  const std::vector<char32_t> alphabet = {U'a', U'@', U' ', U'é', U'日', U'😀', U'\n', U'z'};
  const Theme theme = Theme::light();
  for (int round = 0; round < 2000; ++round) {
    std::u32string cps;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) cps.push_back(alphabet[rng() % alphabet.size()]);
    const std::string text = zarn::utf8::encode(cps);
    std::vector<Mention> mentions;
    const int m = static_cast<int>(rng() % 6);
    for (int i = 0; i < m; ++i) {
      Mention mention;
      mention.user = rng() % 2 ? "u_me" : "u_other";
      // Starts can lie up to two bytes past the end, and one length in eight lies within 3 of the
      // 64-bit maximum, to exercise wrapping.
      mention.start = rng() % (text.size() + 3);
      mention.len = rng() % 8 == 0 ? ~std::uint64_t{0} - rng() % 4 : rng() % 10;
      mentions.push_back(mention);
    }
    const auto spans =
        build_mention_spans(text, mentions, theme, theme.colors.background, test_people());
    // No byte may be lost or repeated. Only a strong span may be empty, and every span must be
    // whole UTF-8.
    ASSERT_EQ(joined(spans), text);
    for (const auto& s : spans) {
      ASSERT_TRUE(s.strong || !s.text.empty());
      std::size_t i = 0;
      while (i < s.text.size()) ASSERT_TRUE(zarn::utf8::decode(s.text, i));
    }
  }
}

}  // namespace
}  // namespace chat
