#include "audio/preview.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace chat {
namespace {

// Encoded camera frames reach the preview player as pictures of the
// camera's size; a frame that gives no picture leaves the player as it was.
TEST(CameraPreview, EncodedCameraFramesShowAsPictures) {
  auto encoder = zarn_callstream::H264Encoder::create(640, 480, 30);
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> frame(640 * 480 * 4, 0x60);
  auto key = encoder->encode(frame);
  ASSERT_TRUE(key && *key);
  auto next = encoder->encode(frame);
  ASSERT_TRUE(next && *next);

  zarn_ui::VideoPlayer player;
  CameraPreview preview;
  EXPECT_FALSE(preview.feed(player, **next, std::chrono::milliseconds(33)))
      << "no picture before a key frame";
  EXPECT_FALSE(player.has_picture());
  const std::uint8_t junk[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  EXPECT_FALSE(preview.feed(player, junk, std::chrono::milliseconds(40)));
  ASSERT_TRUE(preview.feed(player, **key, std::chrono::milliseconds(66)));
  ASSERT_TRUE(player.has_picture());
  EXPECT_EQ(player.picture()->width(), 640u);
  EXPECT_EQ(player.picture()->height(), 480u);
  EXPECT_EQ(player.frames_received(), 1u);
}

}  // namespace
}  // namespace chat
