#include <gtest/gtest.h>

#include "ui/offscreen.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pango.h>
#include <pango/pangofc-font.h>

#include <cmath>
#include <set>
#include <string>

namespace zarn_ui {
namespace {

// The font file of every run pango shaped in `layout`.
std::set<std::string> fonts_used(const TextLayout& layout) {
  std::set<std::string> files;
  PangoLayoutIter* it = pango_layout_get_iter(layout.pango());
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    if (run == nullptr) continue;
    PangoFont* font = run->item->analysis.font;
    if (!PANGO_IS_FC_FONT(font)) {
      files.insert("(not a fontconfig font)");
      continue;
    }
    FcChar8* file = nullptr;
    if (FcPatternGetString(pango_fc_font_get_pattern(PANGO_FC_FONT(font)), FC_FILE, 0, &file) ==
        FcResultMatch) {
      files.insert(reinterpret_cast<const char*>(file));
    } else {
      files.insert("(no file)");
    }
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  return files;
}

TEST(Text, UsesOnlyThePrivateFonts) {
  const auto files = private_font_files();
  ASSERT_GE(files.size(), 3u);
  EXPECT_NE(files[0].find("DejaVuSans.ttf"), std::string::npos);
  const std::set<std::string> private_set(files.begin(), files.end());

  // Text of many scripts, in both weights, with emoji and characters none of
  // the private fonts has: every run is shaped with a private font, never
  // with one the machine happens to have.
  TextRenderer tr;
  const std::string mixed =
      "Inbox \u00e9\u00df \u0416\u0438\u0437\u043d\u044c \u03a9\u03bc\u03ad\u03b3\u03b1 "
      "\u4f60\u597d\u4e16\u754c \u3053\u3093\u306b\u3061\u306f \ud55c\uad6d\uc5b4 "
      "\u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd "
      "\u0928\u092e\u0938\u094d\u0924\u0947 "
      "\u1203\u1208 \U0001F600\U0001F44D \u2764\ufe0f \u2603 \U0001D11E";
  std::set<std::string> used;
  for (const u8 weight : {u8{0}, u8{3}}) {
    const auto layout = tr.layout(mixed, 15.0f, weight, false, 0);
    ASSERT_TRUE(layout);
    for (const auto& f : fonts_used(*layout)) used.insert(f);
  }
  // Regular, bold, the emoji font and the fallback for CJK all took part.
  EXPECT_EQ(used.size(), private_set.size());
  for (const auto& f : used) EXPECT_TRUE(private_set.contains(f)) << f;
}

TEST(Text, LineHeightRule) {
  TextRenderer tr;
  auto [w, h] = tr.measure("Inbox", 15.0f);
  EXPECT_GT(w, 20.0f);
  EXPECT_FLOAT_EQ(h, 18.75f);
  // Pango's own logical height agrees with the rule.
  auto l = tr.layout("Inbox", 15.0f, 0, false, 0);
  EXPECT_EQ(l->line_count(), 1);
  auto [w2, h2] = tr.measure("one\ntwo\nthree", 12.0f);
  EXPECT_FLOAT_EQ(h2, 45.0f);
  (void)w2;
  tr.set_text_scale(2.0f);
  auto [w3, h3] = tr.measure("Inbox", 15.0f);
  EXPECT_FLOAT_EQ(h3, 37.5f);
  EXPECT_NEAR(w3, 2 * w, 0.5f);
}

TEST(Text, MeasureIsMonotoneAndWrapGrowsHeight) {
  TextRenderer tr;
  const std::string s = "The quick brown fox jumps over the lazy dog";
  f32 last = 0;
  for (std::size_t n = 1; n <= s.size(); ++n) {
    const f32 w = tr.measure(std::string_view(s).substr(0, n), 13.0f).first;
    EXPECT_GE(w + 0.01f, last) << n;
    last = w;
  }
  auto [ww, wh] = tr.measure(s, 15.0f, true, 120.0);
  EXPECT_LE(ww, 120.0f);
  EXPECT_GT(wh, 18.75f * 2);
  // Bold is wider than regular.
  EXPECT_GT(tr.measure_weighted(s, 15.0f, 3).first, tr.measure_weighted(s, 15.0f, 0).first);
}

TEST(Text, DrawRecordsRunsAndPaintsInColour) {
  TextRenderer tr;
  Scene scene;
  const Color c = Color::from_rgb8(255, 40, 40);
  tr.draw_text_weighted(scene, Affine::translate(10, 20), "Hello", c, 20.0f, 0);
  tr.draw_text_weighted(scene, Affine::identity(), "", c, 20.0f, 0);  // nothing
  auto run = scene.find_text("Hello");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->origin, (Point{10, 20}));
  EXPECT_EQ(run->color, c);
  EXPECT_FLOAT_EQ(run->size, 20.0f);
  EXPECT_EQ(scene.text_runs().size(), 1u);
  OffscreenRenderer r(120, 60);
  Pixels px = r.render_resilient(scene);
  // Some pixel inside the run's box is mostly the text colour; none outside.
  auto [w, h] = tr.measure("Hello", 20.0f);
  int inked = 0;
  for (u32 y = 0; y < 60; ++y) {
    for (u32 x = 0; x < 120; ++x) {
      const Color p = px.at(x, y);
      if (p.a > 0.5f) {
        EXPECT_GE(x, 9u);
        EXPECT_LE(x, 10 + static_cast<u32>(w) + 1);
        EXPECT_GE(y, 20u);
        EXPECT_LE(y, 20 + static_cast<u32>(h));
        if (p.r > 0.9f && p.g < 0.3f) ++inked;
      }
    }
  }
  EXPECT_GT(inked, 20);
}

TEST(Text, CacheHitsReturnTheSameLayout) {
  TextRenderer tr;
  auto a = tr.layout("cached", 14.0f, 0, false, 0);
  auto b = tr.layout("cached", 14.0f, 0, false, 0);
  EXPECT_EQ(a.get(), b.get());
  auto c = tr.layout("cached", 14.0f, 3, false, 0);
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(tr.cache_stats().hits, 1u);
  EXPECT_EQ(tr.cache_stats().misses, 2u);
}

TEST(Text, TheCacheKeepsWhatWasUsedLastWithinItsCapacity) {
  // Scrolling through many new texts: the cache never holds more than its
  // capacity (4096), and a text used all along stays kept.
  TextRenderer tr;
  const auto hot = tr.layout("used all along", 14.0f, 0, false, 0);
  for (int i = 0; i < 10000; ++i) {
    (void)tr.layout("text " + std::to_string(i), 14.0f, 0, false, 0);
    if (i % 1000 == 0) {
      EXPECT_EQ(tr.layout("used all along", 14.0f, 0, false, 0).get(), hot.get()) << i;
    }
  }
  EXPECT_LE(tr.cache_stats().entries, 4096u);
  EXPECT_EQ(tr.layout("used all along", 14.0f, 0, false, 0).get(), hot.get());
  // The newest are kept, the oldest dropped.
  const std::uint64_t misses = tr.cache_stats().misses;
  (void)tr.layout("text 9999", 14.0f, 0, false, 0);
  EXPECT_EQ(tr.cache_stats().misses, misses);
  (void)tr.layout("text 0", 14.0f, 0, false, 0);
  EXPECT_EQ(tr.cache_stats().misses, misses + 1);
}

TEST(Text, ColourEmojiAndFallbackGlyphs) {
  TextRenderer tr;
  // Emoji (also those the text font has a plain glyph for, asked for in
  // colour with U+FE0F) are drawn in colour at the size of the text.
  for (const char* emoji : {"🚀", "❤️", "☀️"}) {
    Scene scene;
    tr.draw_text_weighted(scene, Affine::identity(), emoji, kBlack, 30.0f, 0);
    OffscreenRenderer r(60, 50);
    Pixels px = r.render_resilient(scene);
    // A colour glyph has inked pixels that are neither black nor grey.
    int coloured = 0;
    for (u32 y = 0; y < 50; ++y) {
      for (u32 x = 0; x < 60; ++x) {
        const Color p = px.at(x, y);
        if (p.a > 0.5f && (std::fabs(p.r - p.g) > 0.2f || std::fabs(p.g - p.b) > 0.2f)) ++coloured;
      }
    }
    EXPECT_GT(coloured, 30) << emoji;
    auto [w, h] = tr.measure(emoji, 30.0f);
    EXPECT_LT(w, 50.0f) << emoji;  // scaled down from the font's bitmap size
    EXPECT_FLOAT_EQ(h, 37.5f);
  }
  // The fullwidth plus comes from the fallback font: no unknown glyph.
  auto l = tr.layout("＋ Category", 11.0f, 0, false, 0);
  EXPECT_EQ(pango_layout_get_unknown_glyphs_count(l->pango()), 0);
}

TEST(Text, RichSpansShareTheLineHeightOfPlainText) {
  TextRenderer tr;
  std::vector<RichSpan> spans = {
      RichSpan{"Hello ", std::nullopt, std::nullopt, false},
      RichSpan{"@ana", Color::from_rgb8(0, 128, 255), Color::from_rgba8(0, 0, 255, 60), true},
      RichSpan{" there", std::nullopt, std::nullopt, false},
  };
  RichTextLayout rl = RichTextLayout::shape(tr, spans, 15.0f, 400.0);
  EXPECT_NEAR(rl.height(), 18.75, 0.01);
  RichTextLayout narrow = RichTextLayout::shape(tr, spans, 15.0f, 40.0);
  EXPECT_GT(narrow.height(), 18.75 * 2);
  Scene scene;
  tr.draw_rich(scene, Affine::translate(3, 4), rl, kWhite);
  auto run = scene.find_text("Hello @ana there");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->color, kWhite);
  // Tests can read which part was drawn in which colour.
  const auto& drawn = run->command->text->spans();
  ASSERT_EQ(drawn.size(), 3u);
  EXPECT_EQ(drawn[1].text, "@ana");
  EXPECT_EQ(*drawn[1].color, Color::from_rgb8(0, 128, 255));
  EXPECT_TRUE(drawn[1].strong);
}

}  // namespace
}  // namespace zarn_ui
