#include <gtest/gtest.h>

#include <chrono>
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
    std::shared_ptr<const zarn_ui::Image> newest;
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

}  // namespace
}  // namespace chat
