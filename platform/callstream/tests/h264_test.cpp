#include "callstream/h264.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "../src/yuv.hpp"
#include "pictures.hpp"

namespace zarn_callstream {
namespace {

using namespace std::chrono_literals;
using Clock = H264Encoder::Clock;
using testing::psnr;
using testing::scene;

constexpr auto kFrame = std::chrono::microseconds(33'333);

H264Encoder camera_encoder() {
  auto encoder = H264Encoder::create(640, 480, 30);
  if (!encoder) ADD_FAILURE() << encoder.error().text();
  return std::move(*encoder);
}

TEST(H264Encoder, RejectsSizesAndRatesItCannotCode) {
  struct Case {
    std::uint32_t w, h, fps;
    Errc code = Errc::unsupported_size;
  };
  for (Case c : {Case{0, 480, 30}, Case{640, 0, 30}, Case{641, 480, 30}, Case{640, 481, 30},
                 Case{8, 8, 30}, Case{8192, 480, 30}, Case{640, 480, 0, Errc::unsupported_rate},
                 Case{640, 480, 500, Errc::unsupported_rate}}) {
    auto encoder = H264Encoder::create(c.w, c.h, c.fps);
    ASSERT_FALSE(encoder) << c.w << "x" << c.h << "@" << c.fps;
    EXPECT_EQ(encoder.error().code, c.code) << encoder.error().text();
  }
}

TEST(H264Encoder, AFrameOfTheWrongSizeIsAnErrorAndTheEncoderCarriesOn) {
  H264Encoder encoder = camera_encoder();
  const std::size_t size = 640 * 480 * 4;
  for (std::size_t bytes :
       {std::size_t{0}, size - 1, size + 1, size / 2, std::size_t{1280 * 960 * 4}}) {
    std::vector<std::uint8_t> frame(bytes, 0x80);
    auto out = encoder.encode(frame);
    ASSERT_FALSE(out) << bytes;
    EXPECT_EQ(out.error().code, Errc::frame_size);
    EXPECT_EQ(out.error().text(),
              "frame is " + std::to_string(bytes) + " bytes, expected 640x480x4 (1228800)");
  }
  // A short frame that claims a full picture would be read past its end;
  // the right size still encodes afterwards.
  auto good = encoder.encode(scene(640, 480, 0));
  ASSERT_TRUE(good);
  ASSERT_TRUE(*good);
  EXPECT_FALSE((*good)->empty());
}

TEST(H264, CameraFramesRoundTripAtThirtyDecibelsOrBetter) {
  H264Encoder encoder = camera_encoder();
  H264Decoder decoder;
  auto t = Clock::now();
  double worst = 99;
  std::size_t bytes = 0;
  int decoded = 0;
  for (int i = 0; i < 45; ++i, t += kFrame) {
    const auto source = scene(640, 480, i);
    auto out = encoder.encode(source, t);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(*out) << "frame " << i;
    bytes += (*out)->size();
    auto picture = decoder.decode(**out);
    ASSERT_TRUE(picture) << "frame " << i;
    ASSERT_EQ(picture->width, 640u);
    ASSERT_EQ(picture->height, 480u);
    ASSERT_EQ(picture->rgba.size(), 640u * 480u * 4u);
    worst = std::min(worst, psnr(source, picture->rgba));
    ++decoded;
  }
  EXPECT_EQ(decoded, 45);
  EXPECT_GE(worst, 30.0);
  // About 1 Mbit/s at 30 fps: 1.5 s of frames well under 0.5 MB.
  EXPECT_LT(bytes, 500'000u);
}

// Key frames come first, at least every 2 s of frames, after 2 s of wall
// time however few frames there were, and whenever one is asked for.
TEST(H264Encoder, KeyFrames) {
  struct Step {
    std::chrono::milliseconds gap;  // time since the previous frame
    bool request;                   // request_key_frame before encoding
    bool key;                       // expected
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"first frame", {{0ms, false, true}, {33ms, false, false}}},
      {"asked for",
       {{0ms, false, true}, {33ms, false, false}, {33ms, true, true}, {33ms, false, false}}},
      {"slow capture",
       {{0ms, false, true}, {900ms, false, false}, {900ms, false, false}, {300ms, false, true}}},
  };
  for (const Case& c : cases) {
    H264Encoder encoder = camera_encoder();
    auto t = Clock::now();
    int i = 0;
    for (const Step& s : c.steps) {
      t += s.gap;
      if (s.request) encoder.request_key_frame();
      auto out = encoder.encode(scene(640, 480, i), t);
      ASSERT_TRUE(out && *out) << c.name << " step " << i;
      EXPECT_EQ(encoder.last_was_key_frame(), s.key) << c.name << " step " << i;
      ++i;
    }
  }

  // At 30 fps, key frames are never more than 60 frames apart.
  H264Encoder encoder = camera_encoder();
  auto t = Clock::now();
  int since_key = 0;
  int keys = 0;
  for (int i = 0; i < 200; ++i, t += kFrame) {
    auto out = encoder.encode(scene(640, 480, i), t);
    ASSERT_TRUE(out && *out);
    if (encoder.last_was_key_frame()) {
      ++keys;
      since_key = 0;
    } else {
      ++since_key;
    }
    EXPECT_LT(since_key, 60) << "frame " << i;
  }
  EXPECT_GE(keys, 4);
}

// A decoder that joins mid-stream gives nothing for the frames that need
// earlier pictures, then has a picture within 2 s of frames.
TEST(H264Decoder, JoiningMidStreamWaitsForTheNextKeyFrame) {
  H264Encoder encoder = camera_encoder();
  auto t = Clock::now();
  for (int i = 0; i < 17; ++i, t += kFrame) ASSERT_TRUE(encoder.encode(scene(640, 480, i), t));

  H264Decoder late;
  int first_picture = -1;
  for (int i = 17; i < 17 + 60 && first_picture < 0; ++i, t += kFrame) {
    const auto source = scene(640, 480, i);
    auto out = encoder.encode(source, t);
    ASSERT_TRUE(out && *out);
    auto picture = late.decode(**out);
    if (picture) {
      first_picture = i;
      EXPECT_TRUE(encoder.last_was_key_frame());
      EXPECT_GE(psnr(source, picture->rgba), 30.0);
    } else {
      EXPECT_FALSE(encoder.last_was_key_frame()) << "a key frame must decode";
    }
  }
  ASSERT_GE(first_picture, 0) << "no picture within 2 s of frames";
  EXPECT_GT(first_picture, 17) << "a frame needing earlier pictures was shown";
}

TEST(H264Decoder, ArgbWordsMatchTheRgbaPicturesAndSkippedPicturesKeepTheStream) {
  H264Encoder encoder = camera_encoder();
  auto t = Clock::now();
  std::vector<std::vector<std::uint8_t>> units;
  for (int i = 0; i < 6; ++i, t += kFrame) {
    auto out = encoder.encode(scene(640, 480, i), t);
    ASSERT_TRUE(out && *out);
    units.push_back(std::move(**out));
  }
  H264Decoder rgba_decoder;
  H264Decoder argb_decoder;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto rgba = rgba_decoder.decode(units[i]);
    // Pictures 1 to 3 are only decoded, not converted: the later ones must
    // still come out exactly as the decoder that converted everything.
    const bool convert = i == 0 || i > 3;
    auto argb = argb_decoder.decode_argb(units[i], convert);
    ASSERT_TRUE(rgba && argb) << i;
    EXPECT_EQ(argb->width, 640u);
    EXPECT_EQ(argb->height, 480u);
    if (!convert) {
      EXPECT_TRUE(argb->argb.empty());
      continue;
    }
    ASSERT_EQ(argb->argb.size() * 4, rgba->rgba.size());
    for (std::size_t p = 0; p < argb->argb.size(); ++p) {
      const std::uint8_t* px = &rgba->rgba[p * 4];
      const std::uint32_t want =
          0xFF000000u | (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
      ASSERT_EQ(argb->argb[p], want) << "picture " << i << " pixel " << p;
    }
  }
}

// A picture captured as I420 planes is coded as it is: the planes of an
// RGBA picture give, frame for frame (key frames included), the access units
// that picture gives. Planes of another length are refused, and the encoder
// carries on.
TEST(H264Encoder, I420PlanesCodeAsTheRgbaPictureTheyWereConvertedFrom) {
  H264Encoder from_rgba = camera_encoder();
  H264Encoder from_planes = camera_encoder();
  ASSERT_EQ(from_planes.i420_frame_bytes(), DecodedI420Frame::packed_bytes(640, 480));
  for (std::size_t bytes : {std::size_t{0}, from_planes.i420_frame_bytes() - 1,
                            from_planes.i420_frame_bytes() + 1, from_planes.frame_bytes()}) {
    auto out = from_planes.encode_i420(std::vector<std::uint8_t>(bytes, 0x80), Clock::now());
    ASSERT_FALSE(out) << bytes;
    EXPECT_EQ(out.error().code, Errc::frame_size);
  }
  auto t = Clock::now();
  std::vector<std::uint8_t> planes(from_planes.i420_frame_bytes());
  for (int i = 0; i < 8; ++i, t += kFrame) {
    if (i == 5) {
      from_rgba.request_key_frame();
      from_planes.request_key_frame();
    }
    const auto rgba = scene(640, 480, i);
    detail::rgba_to_i420(rgba.data(), 640, 480, planes.data());
    auto want = from_rgba.encode(rgba, t);
    auto got = from_planes.encode_i420(planes, t);
    ASSERT_TRUE(want && got) << i;
    ASSERT_TRUE(*want && *got) << i;
    EXPECT_TRUE(**want == **got) << "frame " << i;
    EXPECT_EQ(from_planes.last_was_key_frame(), from_rgba.last_was_key_frame()) << i;
  }
}

// Packed planes taken over convert as the same planes copied in; planes of
// another length are an empty picture.
TEST(DecodedI420Frame, PackedPlanesAreTakenOverAsTheyAre) {
  const auto rgba = scene(64, 48, 3);
  std::vector<std::uint8_t> planes(DecodedI420Frame::packed_bytes(64, 48));
  detail::rgba_to_i420(rgba.data(), 64, 48, planes.data());
  const std::uint8_t* u = planes.data() + 64 * 48;
  const DecodedI420Frame copied(planes.data(), u, u + 32 * 24, 64, 32, 64, 48);
  const std::uint8_t* kept = planes.data();
  DecodedI420Frame taken(std::move(planes), 64, 48);
  EXPECT_EQ(taken.planes().data(), kept) << "no copy";
  EXPECT_EQ(taken.width(), 64u);
  EXPECT_EQ(taken.height(), 48u);
  EXPECT_TRUE(taken.to_argb().argb == copied.to_argb().argb);
  EXPECT_TRUE(taken.to_argb(1).argb == copied.to_argb(1).argb);
  for (auto [w, h] : {std::pair{64u, 46u}, std::pair{0u, 48u}, std::pair{66u, 48u}}) {
    DecodedI420Frame wrong(std::vector<std::uint8_t>(DecodedI420Frame::packed_bytes(64, 48)), w, h);
    EXPECT_TRUE(wrong.planes().empty()) << w << "x" << h;
    EXPECT_EQ(wrong.width(), 0u);
    EXPECT_EQ(wrong.height(), 0u);
  }
}

// Planes kept for later give, whenever they are converted, the picture a
// direct conversion gives; planes not kept still move the decoder on.
TEST(H264Decoder, KeptPlanesConvertLaterToTheSamePicture) {
  H264Encoder encoder = camera_encoder();
  auto t = Clock::now();
  H264Decoder direct;
  H264Decoder kept;
  std::vector<DecodedI420Frame> pictures;
  std::vector<std::vector<std::uint32_t>> want;
  for (int i = 0; i < 5; ++i, t += kFrame) {
    auto out = encoder.encode(scene(640, 480, i), t);
    ASSERT_TRUE(out && *out);
    auto argb = direct.decode_argb(**out);
    const bool keep = i != 2;
    auto planes = kept.decode_i420(**out, keep);
    ASSERT_TRUE(argb && planes) << i;
    EXPECT_EQ(planes->width(), 640u);
    EXPECT_EQ(planes->height(), 480u);
    EXPECT_EQ(planes->planes().empty(), !keep);
    if (!keep) continue;
    pictures.push_back(std::move(*planes));
    want.push_back(std::move(argb->argb));
  }
  // Converted only now, after the decoder went on to later pictures.
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const DecodedArgbFrame got = pictures[i].to_argb();
    EXPECT_EQ(got.width, 640u);
    EXPECT_EQ(got.height, 480u);
    EXPECT_TRUE(got.argb == want[i]) << "picture " << i;
  }
}

// A picture is halved only while it still covers the area and its sides
// divide; to_argb never halves past that.
TEST(DecodedI420Frame, HalvesWhileThePictureStillCoversTheArea) {
  struct Case {
    std::uint32_t w, h;
    double area_w, area_h;
    unsigned halvings;
  };
  for (Case c :
       {Case{640, 480, 640, 480, 0}, Case{640, 480, 700, 100, 0}, Case{640, 480, 320, 240, 1},
        Case{640, 480, 300.5, 200, 1}, Case{640, 480, 321, 10, 0}, Case{640, 480, 100, 50, 2},
        Case{640, 480, 1, 1, 3}, Case{640, 480, 0, 0, 3}, Case{642, 480, 10, 10, 1},
        Case{20, 12, 1, 1, 2}, Case{33, 17, 1, 1, 0}}) {
    const std::vector<std::uint8_t> plane(std::size_t{c.w} * c.h, 128);
    const DecodedI420Frame frame(plane.data(), plane.data(), plane.data(), c.w, (c.w + 1) / 2, c.w,
                                 c.h);
    const unsigned n = frame.halvings_to_cover(c.area_w, c.area_h);
    EXPECT_EQ(n, c.halvings) << c.w << "x" << c.h << " over " << c.area_w << "x" << c.area_h;
    const DecodedArgbFrame argb = frame.to_argb(DecodedI420Frame::MAX_HALVINGS);
    const unsigned most = frame.halvings_to_cover(0, 0);
    EXPECT_EQ(argb.width, c.w >> most);
    EXPECT_EQ(argb.height, c.h >> most);
    EXPECT_EQ(argb.argb.size(), std::size_t{argb.width} * argb.height);
  }
}

// Only what shows of a picture that covers an area is converted: the centred
// part, in whole blocks, giving the pixels the whole picture has there.
TEST(DecodedI420Frame, ConvertsOnlyThePartThatCoversTheArea) {
  std::vector<std::uint8_t> plane(640 * 480);
  for (std::size_t i = 0; i < plane.size(); ++i) {
    plane[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  }
  const DecodedI420Frame frame(plane.data(), plane.data() + 7, plane.data() + 13, 640, 320, 640,
                               480);
  using Part = DecodedI420Frame::Part;
  struct Case {
    double w, h;
    unsigned halvings;
    Part part;
  };
  // Wide tiles cut rows, tall ones columns; a matching or empty area, none.
  for (Case c : {Case{389, 184, 0, Part{0, 88, 640, 304}}, Case{640, 480, 0, Part{0, 0, 640, 480}},
                 Case{0, 0, 3, Part{0, 0, 640, 480}}, Case{100, 300, 0, Part{240, 0, 160, 480}},
                 Case{160, 60, 2, Part{0, 120, 640, 240}}, Case{50, 120, 2, Part{220, 0, 200, 480}},
                 Case{300, 225, 1, Part{0, 0, 640, 480}}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(frame.halvings_to_cover(c.w, c.h), c.halvings);
    const Part part = frame.covered_part(c.w, c.h, c.halvings);
    EXPECT_EQ(part, c.part) << part.x << "," << part.y << " " << part.width << "x" << part.height;
    const DecodedArgbFrame whole = frame.to_argb(c.halvings);
    const DecodedArgbFrame cut = frame.to_argb(c.halvings, part);
    ASSERT_EQ(cut.width, part.width >> c.halvings);
    ASSERT_EQ(cut.height, part.height >> c.halvings);
    ASSERT_GE(static_cast<double>(cut.width), c.w);
    ASSERT_GE(static_cast<double>(cut.height), c.h);
    for (std::uint32_t y = 0; y < cut.height; ++y) {
      for (std::uint32_t x = 0; x < cut.width; ++x) {
        const std::size_t at =
            std::size_t{(part.y >> c.halvings) + y} * whole.width + (part.x >> c.halvings) + x;
        ASSERT_EQ(cut.argb[std::size_t{y} * cut.width + x], whole.argb[at]) << x << "," << y;
      }
    }
  }
  // A part off the blocks or outside the picture gives nothing.
  for (Part bad : {Part{1, 0, 64, 64}, Part{0, 0, 63, 64}, Part{600, 0, 64, 64},
                   Part{0, 480, 64, 2}, Part{0, 0, 0, 0}}) {
    EXPECT_TRUE(frame.to_argb(0, bad).argb.empty()) << bad.x << "," << bad.y;
  }
  EXPECT_TRUE(frame.to_argb(2, Part{2, 0, 64, 64}).argb.empty());
}

TEST(H264Decoder, EmptyInputGivesNothing) {
  H264Decoder decoder;
  EXPECT_FALSE(decoder.decode({}));
  EXPECT_FALSE(decoder.decode_argb({}));
  EXPECT_FALSE(decoder.decode_i420({}));
}

}  // namespace
}  // namespace zarn_callstream
