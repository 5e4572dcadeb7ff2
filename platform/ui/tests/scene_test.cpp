/*
 * Checks that a recorded Scene replays to the expected pixels through OffscreenRenderer, that bad
 * commands are dropped without losing the rest of the frame, and that scenes can be appended and
 * inserted with their path points intact. Each drawing test records fill, stroke and layer
 * commands, renders them with render_resilient and samples single pixels with Pixels::at,
 * comparing colours within a tolerance. The image tests cover cropping and averaging in
 * paint_image_cover, a PNG round trip, refusal of junk and oversized headers, and the path where a
 * given-back pixel buffer is reused and then handed back through a callback.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ui/image.hpp"
#include "ui/offscreen.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"

namespace zarn_ui {
namespace {

// Compares all four channels within tol; the default 0.02 is about five steps of an 8-bit channel
// (0.02 * 255 = 5.1), so small rounding from the renderer passes.
bool near(const Color& a, const Color& b, f32 tol = 0.02f) {
  return std::fabs(a.r - b.r) <= tol && std::fabs(a.g - b.g) <= tol &&
         std::fabs(a.b - b.b) <= tol && std::fabs(a.a - b.a) <= tol;
}

TEST(Scene, ReplayFillsStrokesAndRoundedCorners) {
  Scene s;
  const Color red = Color::from_rgb8(255, 0, 0);
  const Color blue = Color::from_rgb8(0, 0, 255);
  s.fill(Affine::identity(), red, Rect{10, 10, 50, 30});
  s.fill(Affine::translate(100, 0), blue, RoundedRect{Rect{0, 0, 40, 40}, 14});
  s.fill(Affine::identity(), Color::from_rgb8(0, 255, 0), Circle{Point{200, 20}, 10});
  s.stroke(Stroke{2.0}, Affine::identity(), kWhite, Line{Point{0, 60}, Point{100, 60}});
  OffscreenRenderer r(240, 80);
  Pixels px = r.render_resilient(s);
  ASSERT_EQ(px.width, 240u);
  EXPECT_TRUE(near(px.at(30, 20), red));
  // The canvas starts transparent, so a pixel just outside the red rectangle has nothing painted
  // on it.
  EXPECT_TRUE(near(px.at(9, 20), kTransparent));
  EXPECT_TRUE(near(px.at(120, 20), blue));
  // The rounded corner leaves the very corner empty.
  EXPECT_LT(px.at(100, 0).a, 0.1f);
  EXPECT_TRUE(near(px.at(200, 20), Color::from_rgb8(0, 255, 0)));
  // This point is 15 away from the circle's centre, past its radius of 10, so it stays empty.
  EXPECT_LT(px.at(200, 35).a, 0.1f);
  // The 2-wide stroke along y = 60 covers this pixel in the middle of the line.
  EXPECT_TRUE(near(px.at(50, 60), kWhite));
  // last_skipped counts the commands the renderer dropped in its last render; every command here
  // is valid.
  EXPECT_EQ(r.last_skipped(), 0u);
}

TEST(Scene, ClipAndAlphaLayers) {
  Scene s;
  // The first layer clips the full white fill to its 20x20 clip; the second lets the fill through
  // only inside its own clip, at half opacity.
  s.push_layer(BlendMode{}, 1.0f, Affine::identity(), Rect{0, 0, 20, 20});
  s.fill(Affine::identity(), kWhite, Rect{0, 0, 100, 100});
  s.pop_layer();
  s.push_layer(BlendMode{}, 0.5f, Affine::identity(), Rect{50, 0, 100, 100});
  s.fill(Affine::identity(), kWhite, Rect{0, 0, 100, 100});
  s.pop_layer();
  EXPECT_EQ(s.open_layers(), 0);
  OffscreenRenderer r(100, 100);
  Pixels px = r.render_resilient(s);
  EXPECT_TRUE(near(px.at(10, 10), kWhite));
  // (30, 30) lies outside the first clip and left of the second clip's x = 50, so nothing covers
  // it.
  EXPECT_LT(px.at(30, 30).a, 0.01f);  // outside the first clip, before the second
  EXPECT_NEAR(px.at(70, 70).a, 0.5f, 0.02f);
}

TEST(Scene, BadCommandsDoNotLoseTheFrame) {
  Scene s;
  s.fill(Affine::identity(), kWhite, Rect{0, 0, 10, 10});
  // Three commands are skipped: this NaN rectangle, the zero-scale transform below and the pop
  // with no open layer.
  s.fill(Affine::identity(), kWhite, Rect{NAN, 0, 10, 10});
  s.fill(Affine::scale(0), kWhite, Rect{0, 0, 10, 10});
  s.pop_layer();                                                            // unbalanced
  // Left open to the end, this layer is still composited: the fill inside it comes out at half
  // alpha.
  s.push_layer(BlendMode{}, 0.5f, Affine::identity(), Rect{0, 0, 50, 50});  // never popped
  s.fill(Affine::identity(), kWhite, Rect{20, 20, 30, 30});
  OffscreenRenderer r(50, 50);
  Pixels px = r.render_resilient(s);
  EXPECT_EQ(r.last_skipped(), 3u);
  EXPECT_TRUE(near(px.at(5, 5), kWhite));
  EXPECT_NEAR(px.at(25, 25).a, 0.5f, 0.02f);
}

TEST(Scene, PathsAppendAndReset) {
  BezPath p;
  p.move_to({0, 0}).line_to({10, 0}).line_to({10, 10}).close();
  Scene inner;
  inner.fill(Affine::identity(), kWhite, p);
  Scene outer;
  outer.fill(Affine::identity(), kBlack, Rect{0, 0, 1, 1});
  // Appending copies inner's command and its path into outer; the command keeps the translation
  // separately, and its PathRange now points into outer's own path store.
  outer.append(inner, Affine::translate(5, 5));
  ASSERT_EQ(outer.commands().size(), 2u);
  const Command& c = outer.commands()[1];
  EXPECT_EQ(c.transform.translation(), (Point{5, 5}));
  auto els = outer.path(std::get<PathRange>(c.shape));
  // Four elements: move_to, two line_to and close; element 1 is the first line_to, untransformed.
  ASSERT_EQ(els.size(), 4u);
  EXPECT_EQ(els[1].p[0], (Point{10, 0}));
  outer.reset();
  EXPECT_TRUE(outer.empty());
}

// A scene recorded later lands in the middle of another, inside the layer it
// was marked in, and both scenes' paths still resolve to their own points.
TEST(Scene, InsertLandsWhereItWasMarked) {
  BezPath triangle;
  triangle.move_to({0, 0}).line_to({10, 0}).line_to({10, 10}).close();
  BezPath line;
  line.move_to({1, 2}).line_to({3, 4});
  Scene outer;
  outer.fill(Affine::identity(), kBlack, triangle);
  outer.push_layer(BlendMode{}, 1.0f, Affine::identity(), Rect{0, 0, 50, 50});
  // mark is 2 here: the triangle fill and the push_layer, so an insert at mark lands inside that
  // layer, before the white fill.
  const std::size_t mark = outer.commands().size();
  outer.fill(Affine::identity(), kWhite, Rect{0, 0, 5, 5});
  outer.pop_layer();
  Scene field;
  field.push_layer(BlendMode{}, 1.0f, Affine::identity(), Rect{0, 0, 9, 9});
  field.stroke(Stroke{1.0}, Affine::identity(), kWhite, line);
  field.pop_layer();
  // Field's three commands go in at the mark, giving 4 + 3 = 7; their path is copied into outer's
  // store so its range still resolves to the two-point line.
  outer.insert(mark, field);
  // An index past the end with an empty scene changes nothing.
  outer.insert(99, Scene{});  // past the end: nothing to add

  const auto commands = outer.commands();
  ASSERT_EQ(commands.size(), 7u);
  const CommandKind kinds[] = {
      CommandKind::fill,      CommandKind::push_layer, CommandKind::push_layer, CommandKind::stroke,
      CommandKind::pop_layer, CommandKind::fill,       CommandKind::pop_layer};
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(commands[i].kind, kinds[i]) << i;
  EXPECT_EQ(outer.path(std::get<PathRange>(commands[0].shape))[1].p[0], (Point{10, 0}));
  const auto inserted = outer.path(std::get<PathRange>(commands[3].shape));
  ASSERT_EQ(inserted.size(), 2u);
  EXPECT_EQ(inserted[1].p[0], (Point{3, 4}));
  EXPECT_EQ(outer.open_layers(), 0);
}

TEST(Scene, ImageCoverCropsTheCentre) {
  // A 4x2 picture: left half red, right half blue; covering a 10x10 square
  // shows the middle two columns (one red, one blue).
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool left = x < 2;
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(left ? 255 : 0), 0,
                               static_cast<std::uint8_t>(left ? 0 : 255), 255});
    }
  }
  auto img = Image::from_rgba(4, 2, rgba);
  ASSERT_TRUE(img);
  Scene s;
  // Cover scales by max(10/4, 10/2) = 5, so the 10-wide square shows 10 / 5 = 2 source columns,
  // centred: x0 = (4 - 2) / 2 = 1 and x1 = 3.
  paint_image_cover(s, Affine::identity(), Rect{0, 0, 10, 10}, img, 0);
  const Command& c = s.commands()[0];
  EXPECT_DOUBLE_EQ(c.image_src.x0, 1.0);
  EXPECT_DOUBLE_EQ(c.image_src.x1, 3.0);
  OffscreenRenderer r(10, 10);
  Pixels px = r.render_resilient(s);
  EXPECT_GT(px.at(1, 5).r, 0.8f);
  EXPECT_GT(px.at(8, 5).b, 0.8f);
}

TEST(Scene, StrongDownscaleAveragesInsteadOfAliasing) {
  // A 64x64 checkerboard of red and blue pixels shrunk to 4x4 looks purple.
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Neighbouring pixels alternate, so each of the 16x16 source blocks behind one output pixel
      // is half red and half blue; averaging gives about 0.5 in both, while sampling one pixel
      // would give 0 or 1.
      const bool red = (x + y) % 2 == 0;
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(red ? 255 : 0), 0,
                               static_cast<std::uint8_t>(red ? 0 : 255), 255});
    }
  }
  auto img = Image::from_rgba(64, 64, rgba);
  Scene s;
  paint_image_cover(s, Affine::identity(), Rect{0, 0, 4, 4}, img, 0);
  OffscreenRenderer r(4, 4);
  Pixels px = r.render_resilient(s);
  for (u32 y = 0; y < 4; ++y) {
    for (u32 x = 0; x < 4; ++x) {
      EXPECT_NEAR(px.at(x, y).r, 0.5f, 0.1f);
      EXPECT_NEAR(px.at(x, y).b, 0.5f, 0.1f);
    }
  }
}

TEST(Offscreen, PngRoundTrip) {
  Scene s;
  s.fill(Affine::identity(), Color::from_rgb8(10, 200, 30), Rect{0, 0, 7, 3});
  // Alpha 128 comes back as about 128 / 255 = 0.502, the value checked at (3, 4).
  s.fill(Affine::identity(), Color::from_rgba8(255, 255, 255, 128), Rect{0, 3, 7, 5});
  OffscreenRenderer r(7, 5);
  Pixels px = r.render_resilient(s);
  std::vector<std::uint8_t> png = encode_png(px);
  ASSERT_GT(png.size(), 8u);
  auto back = decode_png_pixels(png);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->width, 7u);
  EXPECT_EQ(back->height, 5u);
  // The decoded bytes must equal the rendered ones exactly, not merely within a tolerance.
  EXPECT_EQ(back->rgba, px.rgba);
  EXPECT_EQ(ColorCompat::g(back->at(3, 1)), 200);
  EXPECT_NEAR(back->at(3, 4).a, 0.5f, 0.01f);
}

TEST(Image, DecodeRejectsJunkAndHugeHeaders) {
  const std::uint8_t junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(decode_image(junk));
  // A PNG header that claims 100000 x 100000.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0,    13,
                                   'I',  'H', 'D', 'R', 0,    1,    0x86, 0xa0, 0, 1, 0x86, 0xa0};
  auto r = decode_image(png);
  ASSERT_FALSE(r);
  // The oversized header is refused with a decode error before any pixels are read.
  EXPECT_EQ(r.error().code, Errc::decode);
  EXPECT_NE(r.error().text().find("out of range"), std::string::npos);
  const std::uint8_t bad_jpeg[] = {0xff, 0xd8, 0xff, 0xe0, 0, 0};
  EXPECT_FALSE(decode_image(bad_jpeg));
}

// An image made in a buffer an earlier one gave back has the pixels of one
// made fresh, whatever the buffer held or how large it was; the buffer goes
// back when the image goes, and when the image is refused.
TEST(Image, MadeInAGivenBackBufferHasTheFreshPixelsAndGivesItBack) {
  constexpr u32 w = 5, h = 3;
  std::vector<std::uint8_t> rgba(w * h * 4);
  // The bytes wrap modulo 256, so neighbouring bytes differ and a misplaced channel would show.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const auto fresh = Image::from_rgba(w, h, rgba);
  ASSERT_TRUE(fresh);
  struct Case {
    const char* name;
    std::size_t words;
  };
  // Buffers of 0, 4, 15 and 64 words, all filled with one value, must give the same pixels as the
  // fresh image; only the 15-word one already fits 5x3.
  for (const Case& c :
       {Case{"empty", 0}, Case{"smaller", 4}, Case{"same size", w * h}, Case{"larger", 64}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint32_t>> returned;
    auto give_back = [&returned](std::vector<std::uint32_t> px) {
      returned.push_back(std::move(px));
    };
    {
      auto image =
          Image::from_rgba(w, h, rgba, std::vector<std::uint32_t>(c.words, 0xdeadbeef), give_back);
      ASSERT_TRUE(image);
      for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) ASSERT_EQ(image->argb_at(x, y), fresh->argb_at(x, y));
      }
      EXPECT_TRUE(returned.empty()) << "kept while the image lives";
    }
    // The buffer is given back once, when the image is destroyed, resized to exactly 5 * 3 = 15
    // words.
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].size(), std::size_t{w} * h) << "ready for the next of this size";
  }
  // Refused pictures give their buffer back too.
  std::vector<std::vector<std::uint32_t>> returned;
  auto give_back = [&returned](std::vector<std::uint32_t> px) {
    returned.push_back(std::move(px));
  };
  // Eight bytes cannot hold 5 * 3 * 4 = 60, and seven words cannot hold 15, so both are refused
  // and each buffer comes back at the size it was passed in.
  EXPECT_FALSE(
      Image::from_rgba(w, h, std::span(rgba).first(8), std::vector<std::uint32_t>(9), give_back));
  EXPECT_FALSE(Image::from_argb32(w, h, std::vector<std::uint32_t>(7), give_back));
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_EQ(returned[0].size(), 9u);
  EXPECT_EQ(returned[1].size(), 7u);
}

}  // namespace
}  // namespace zarn_ui
