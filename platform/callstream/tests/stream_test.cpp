/*
 * Tests for VideoStreamSender and VideoStreamReceiver on synthetic camera-like scenes. The sender
 * paces offered RGBA frames to 30 per second, refuses frames and creation parameters of the wrong
 * size or rate, and asks for a key frame on request. Each offer returns either an error, an empty
 * result for a dropped frame, or a chunk. Timestamps are built by hand from one start time, so
 * pacing depends only on the given times. The receiver turns each chunk into pictures at the sent
 * size within 30 dB PSNR.
 */
#include "callstream/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "pictures.hpp"

namespace zarn_callstream {
namespace {

using namespace std::chrono_literals;
using Clock = VideoStreamSender::Clock;
using testing::psnr;
using testing::scene;

// Defaults to 320x240 at 30 fps; a failed create is recorded as a test failure.
VideoStreamSender make_sender(std::uint32_t w = 320, std::uint32_t h = 240) {
  auto sender = VideoStreamSender::create(w, h, 30);
  if (!sender) ADD_FAILURE() << sender.error().text();
  return std::move(*sender);
}

// Frames offered faster than 30 per second are thinned to at most 30 per
// second; a 60 Hz caller with jitter still gets the full 30.
TEST(VideoStreamSender, PacesToThirtyFramesPerSecond) {
  struct Case {
    std::chrono::microseconds interval;
    std::chrono::microseconds jitter;  // alternately added and taken away
    int min_chunks, max_chunks;        // over 3 s of offers
  };
  // At 16.667 ms for 3 s there are 180 offers, thinned to about 90, hence 89 to 91; at 50 ms all
  // 60 offers pass, hence 59 to 61.
  for (Case c :
       {Case{16'667us, 0us, 89, 91}, Case{16'667us, 1'500us, 89, 91}, Case{10'000us, 0us, 89, 91},
        Case{1'000us, 0us, 89, 91}, Case{50'000us, 0us, 59, 61}}) {
    VideoStreamSender sender = make_sender();
    const auto frame = scene(320, 240, 0);
    const auto start = Clock::now();
    int chunks = 0;
    for (int i = 0; start + i * c.interval < start + 3s; ++i) {
      // Odd offers come late by the jitter and even ones early, so the first offer lands before
      // start.
      const auto t = start + i * c.interval + (i % 2 ? c.jitter : -c.jitter);
      auto out = sender.offer_frame(frame, t);
      ASSERT_TRUE(out) << out.error().text();
      // An empty result with no error means pacing dropped the frame.
      if (*out) ++chunks;
    }
    EXPECT_GE(chunks, c.min_chunks) << c.interval.count() << "us";
    EXPECT_LE(chunks, c.max_chunks) << c.interval.count() << "us";
  }
}

TEST(VideoStreamSender, TwoFramesCloseTogetherGiveOneChunk) {
  VideoStreamSender sender = make_sender();
  const auto frame = scene(320, 240, 0);
  const auto t = Clock::now();
  auto first = sender.offer_frame(frame, t);
  ASSERT_TRUE(first && *first);
  // 10 ms is inside the 33.3 ms frame interval, so this offer is dropped; 34 ms is outside it.
  auto second = sender.offer_frame(frame, t + 10ms);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto third = sender.offer_frame(frame, t + 34ms);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(VideoStreamSender, AFrameOfTheWrongSizeIsAnError) {
  VideoStreamSender sender = make_sender(1280, 960);
  // The last size is a whole 640x480 frame, which is still wrong for a 1280x960 sender.
  for (std::size_t bytes : {std::size_t{0}, std::size_t{4}, std::size_t{1280 * 960 * 4 - 4},
                            std::size_t{1280 * 960 * 4 + 1}, std::size_t{640 * 480 * 4}}) {
    std::vector<std::uint8_t> frame(bytes, 1);
    auto out = sender.offer_frame(frame, Clock::now());
    ASSERT_FALSE(out) << bytes;
    EXPECT_EQ(out.error().code, Errc::frame_size);
    EXPECT_EQ(out.error().text(),
              "frame is " + std::to_string(bytes) + " bytes, expected 1280x960x4 (4915200)");
  }
}

TEST(VideoStreamSender, CreateRejectsSizesItCannotCode) {
  // Zero width, odd width and zero rate are each refused.
  EXPECT_FALSE(VideoStreamSender::create(0, 960, 30));
  EXPECT_FALSE(VideoStreamSender::create(1281, 960, 30));
  EXPECT_FALSE(VideoStreamSender::create(1280, 960, 0));
}

// Screen frames go through sender and receiver as whole pictures.
TEST(VideoStream, ScreenPicturesArriveAtTheirSize) {
  VideoStreamSender sender = make_sender(1280, 960);
  VideoStreamReceiver receiver;
  auto t = Clock::now();
  int pictures = 0;
  for (int i = 0; i < 10; ++i, t += 34ms) {
    const auto source = scene(1280, 960, i);
    auto chunk = sender.offer_frame(source, t);
    ASSERT_TRUE(chunk && *chunk) << i;
    auto frames = receiver.push(**chunk);
    ASSERT_EQ(frames.size(), 1u) << i;
    EXPECT_EQ(frames.back().width, 1280u);
    EXPECT_EQ(frames.back().height, 960u);
    EXPECT_GE(psnr(source, frames.back().rgba), 30.0);
    ++pictures;
  }
  EXPECT_EQ(pictures, 10);
}

// A receiver joining mid-share shows nothing until a key frame; asking the
// sender for one gives it a picture on the next chunk.
TEST(VideoStream, AJoiningReceiverGetsAPictureOnTheNextChunkWhenAKeyFrameIsAsked) {
  VideoStreamSender sender = make_sender();
  auto t = Clock::now();
  for (int i = 0; i < 5; ++i, t += 34ms) ASSERT_TRUE(sender.offer_frame(scene(320, 240, i), t));
  VideoStreamReceiver late;
  auto chunk = sender.offer_frame(scene(320, 240, 5), t);
  ASSERT_TRUE(chunk && *chunk);
  // The first five chunks began with the only key frame, so this chunk needs earlier pictures and
  // shows nothing.
  EXPECT_TRUE(late.push(**chunk).empty());
  t += 34ms;
  sender.request_key_frame();
  chunk = sender.offer_frame(scene(320, 240, 6), t);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ(late.push(**chunk).size(), 1u);
}

}  // namespace
}  // namespace zarn_callstream
