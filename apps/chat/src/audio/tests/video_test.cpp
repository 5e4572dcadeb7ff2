#include "audio/video.hpp"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "probe.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using testing::wait_for;

TEST(VideoCapture, ThreeWaitingFramesGiveTheThird) {
  auto launched = launch_video_pipeline(
      "appsrc name=src format=time caps=video/x-raw,format=RGBA,width=2,height=1,framerate=30/1 ! "
      "appsink name=sink sync=false");
  ASSERT_TRUE(launched);
  // Count the frames reaching the sink without taking them.
  std::atomic<int> arrived{0};
  g_object_set(launched->element.get(), "emit-signals", TRUE, nullptr);
  g_signal_connect(launched->element.get(), "new-sample",
                   G_CALLBACK(+[](GstElement*, gpointer count) {
                     ++*static_cast<std::atomic<int>*>(count);
                     return GST_FLOW_OK;
                   }),
                   &arrived);
  GstElement* src = gst_bin_get_by_name(GST_BIN(launched->pipeline.get()), "src");
  ASSERT_NE(src, nullptr);
  for (std::uint8_t frame = 1; frame <= 3; ++frame) {
    const std::uint8_t bytes[8] = {frame, frame, frame, frame, frame, frame, frame, frame};
    GstBuffer* buffer = gst_buffer_new_memdup(bytes, sizeof bytes);
    GST_BUFFER_PTS(buffer) = frame * 33 * GST_MSECOND;
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
  }
  gst_object_unref(src);
  ASSERT_TRUE(wait_for([&] { return arrived.load() == 3; }));

  VideoCapture capture(std::move(launched->pipeline), std::move(launched->element), 2, 1);
  auto latest = pull_latest_video_frame(capture);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, std::vector<std::uint8_t>(8, 3));
  EXPECT_FALSE(pull_latest_video_frame(capture)) << "the older frames were discarded";
}

TEST(VideoCapture, CameraGivesRgbaFramesOfItsSize) {
  // No camera here: the test picture stands in, as the tests allow.
  zarn::testing::ScopedEnv test_sources{kTestSourcesVariable, "1"};
  auto camera = start_camera_capture(CAMERA_WIDTH, CAMERA_HEIGHT);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->width, 640u);
  EXPECT_EQ(camera->height, 480u);
  std::optional<std::vector<std::uint8_t>> frame;
  ASSERT_TRUE(wait_for([&] { return (frame = pull_latest_video_frame(*camera)).has_value(); }));
  EXPECT_EQ(frame->size(), 640u * 480u * 4u);
}

TEST(VideoCapture, LaunchStringsThatCannotCaptureGiveNothing) {
  for (const char* launch :
       {"this is not ! a pipeline (", "videotestsrc", "videotestsrc ! fakesink",
        "videotestsrc ! fakesink name=sink", "appsrc name=sink ! fakesink"}) {
    EXPECT_FALSE(launch_video_pipeline(launch)) << launch;
  }
}

TEST(VideoCapture, ScreenWithoutPipeWireGivesNothing) {
  const zarn::testing::TempDir dir("zarn-nopw");
  zarn::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  zarn::testing::ScopedEnv remote("PIPEWIRE_REMOTE", nullptr);
  EXPECT_FALSE(start_screen_capture(36, SCREEN_WIDTH, SCREEN_HEIGHT));
}

}  // namespace
}  // namespace chat
