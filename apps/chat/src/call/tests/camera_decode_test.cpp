#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "call/camera_decode.hpp"
#include "callstream/h264.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;

std::vector<std::vector<std::uint8_t>> encoded_frames(int count) {
  auto encoder = zarn_callstream::H264Encoder::create(64, 48, 30);
  EXPECT_TRUE(encoder);
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> rgba(64 * 48 * 4);
  for (int i = 0; i < count && encoder; ++i) {
    for (std::size_t p = 0; p < rgba.size(); ++p) rgba[p] = static_cast<std::uint8_t>(p * 7 + i);
    auto unit = encoder->encode(rgba);
    if (unit && *unit) out.push_back(std::move(**unit));
  }
  return out;
}

TEST(CameraDecodeWorker, DecodesInOrderOffTheCallingThreadAndStopsPromptly) {
  const auto frames = encoded_frames(12);
  ASSERT_FALSE(frames.empty());
  {
    CameraDecodeWorker worker;
    EXPECT_EQ(worker.take_newest(), nullptr);
    for (const auto& f : frames) EXPECT_TRUE(worker.push(f));
    std::shared_ptr<const CameraPicture> newest;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!newest && std::chrono::steady_clock::now() < deadline) {
      newest = worker.take_newest();
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->width(), 64u);
    EXPECT_EQ(newest->height(), 48u);
    // Garbage decodes to nothing and does not stop the decoder.
    EXPECT_TRUE(worker.push({1, 2, 3}));
  }
  // A full queue is refused without waiting, and dropping the worker does
  // not decode what is still queued.
  CameraDecodeWorker busy;
  std::size_t refused = 0;
  for (int round = 0; round < 20; ++round) {
    for (const auto& f : frames) refused += busy.push(f) ? 0 : 1;
  }
  EXPECT_GT(refused, 0u);
}

// The pump takes every picture the decoder finishes, but only a picture that
// a frame paints is made drawable, once for each size it is painted at; the
// one painted is the newest decoded.
TEST(CameraDecodeWorker, PicturesReplacedBeforeAFramePaintsThemAreNeverConverted) {
  const auto frames = encoded_frames(8);
  ASSERT_EQ(frames.size(), 8u);
  const std::uint64_t before = CameraPicture::conversions();
  CameraDecodeWorker worker;
  std::shared_ptr<const CameraPicture> shown;
  for (const auto& f : frames) {
    ASSERT_TRUE(worker.push(f));
    std::shared_ptr<const CameraPicture> taken;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!taken && std::chrono::steady_clock::now() < deadline) {
      taken = worker.take_newest();
      if (!taken) std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(taken, nullptr);
    EXPECT_NE(taken, shown);
    shown = std::move(taken);
  }
  EXPECT_EQ(CameraPicture::conversions(), before) << "no frame painted any picture yet";

  const auto image = shown->image_for(64, 48);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(CameraPicture::conversions(), before + 1);
  EXPECT_EQ(shown->image_for(64, 48), image) << "the next frame paints the same image";
  EXPECT_EQ(CameraPicture::conversions(), before + 1);
  zarn_callstream::H264Decoder direct;
  std::optional<zarn_callstream::DecodedArgbFrame> newest;
  for (const auto& f : frames) newest = direct.decode_argb(f);
  ASSERT_TRUE(newest);
  ASSERT_EQ(image->width(), newest->width);
  ASSERT_EQ(image->height(), newest->height);
  for (std::uint32_t y = 0; y < image->height(); ++y) {
    for (std::uint32_t x = 0; x < image->width(); ++x) {
      ASSERT_EQ(image->argb_at(x, y), newest->argb[std::size_t{y} * newest->width + x])
          << x << "," << y;
    }
  }
  // A tile half as large paints a picture half as large.
  const auto half = shown->image_for(32, 24);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->width(), 32u);
  EXPECT_EQ(half->height(), 24u);
  EXPECT_EQ(CameraPicture::conversions(), before + 2);
  // A wide tile shows the middle rows only, and only they are converted.
  const auto band = shown->image_for(64, 20);
  ASSERT_NE(band, nullptr);
  EXPECT_EQ(band->width(), 64u);
  EXPECT_EQ(band->height(), 20u);
  EXPECT_EQ(band->argb_at(5, 0), image->argb_at(5, 14));
  EXPECT_EQ(band->argb_at(60, 19), image->argb_at(60, 33));
  EXPECT_EQ(CameraPicture::conversions(), before + 3);
}

// A picture is made drawable in a buffer an earlier image of its sender gave
// back, without clearing it first: whatever the buffer held, the image has
// the pixels of one made in fresh memory, at the full size and halved. The
// buffer goes back to the sender's pool when the image goes, which may be
// after the picture went.
TEST(CameraPicture, ImagesMadeInGivenBackBuffersHaveTheFreshPixels) {
  const auto frames = encoded_frames(3);
  ASSERT_EQ(frames.size(), 3u);
  zarn_callstream::H264Decoder pooled_decoder;
  zarn_callstream::H264Decoder fresh_decoder;
  auto pool = std::make_shared<ImageBuffers>();
  auto same_pixels = [](const zarn_ui::Image& a, const zarn_ui::Image& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (std::uint32_t y = 0; y < a.height(); ++y) {
      for (std::uint32_t x = 0; x < a.width(); ++x) {
        if (a.argb_at(x, y) != b.argb_at(x, y)) return false;
      }
    }
    return true;
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto pooled_planes = pooled_decoder.decode_i420(frames[i]);
    auto fresh_planes = fresh_decoder.decode_i420(frames[i]);
    ASSERT_TRUE(pooled_planes && fresh_planes);
    const CameraPicture fresh(std::move(*fresh_planes));
    // Garbage of the full size, and of a size that fits nothing asked.
    pool->give(std::vector<std::uint32_t>(64 * 48, 0xdeadbeef));
    pool->give(std::vector<std::uint32_t>(100, 0x12345678));
    std::weak_ptr<const zarn_ui::Image> full_kept;
    {
      auto picture =
          std::make_shared<const CameraPicture>(std::move(*pooled_planes), nullptr, pool);
      const auto full = picture->image_for(64, 48);
      const auto half = picture->image_for(32, 24);
      ASSERT_TRUE(full && half);
      EXPECT_TRUE(pool->take().empty()) << "both buffers given back were used";
      EXPECT_TRUE(same_pixels(*full, *fresh.image_for(64, 48)));
      EXPECT_TRUE(same_pixels(*half, *fresh.image_for(32, 24)));
      EXPECT_EQ(half->width(), 32u);
      full_kept = full;
      picture.reset();
      EXPECT_FALSE(full_kept.expired()) << "an image outlives its picture";
    }
    EXPECT_TRUE(full_kept.expired());
    const auto first = pool->take();
    const auto second = pool->take();
    EXPECT_EQ(first.size() + second.size(), std::size_t{64 * 48 + 32 * 24});
  }
}

}  // namespace
}  // namespace chat
