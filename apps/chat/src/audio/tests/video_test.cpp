/*
 * Tests for video capture. Most tests build an appsrc-to-appsink pipeline with
 * launch_video_pipeline, push hand-made buffers, and wait through count_arrivals until the sink
 * holds them. They then wrap the pipeline in a VideoCapture and check what pull_latest_video_frame
 * or pull_latest_i420_frame returns. Other tests use the camera through the test-picture variable,
 * try launch strings that must be refused, and start a screen capture with no PipeWire reachable.
 */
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

// Counts in `arrived` the frames reaching the pipeline's sink, without
// taking them.
void count_arrivals(const ParsedPipeline& launched, std::atomic<int>& arrived) {
  // The appsink emits new-sample only with emit-signals on. The callback only counts and never
  // pulls, so every sample stays queued for the pull under test.
  g_object_set(launched.element.get(), "emit-signals", TRUE, nullptr);
  // The leading plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
  // Each test declares its capture after the counter, so the pipeline is stopped before the
  // counter it writes to goes away.
  g_signal_connect(launched.element.get(), "new-sample",
                   G_CALLBACK(+[](GstElement*, gpointer count) {
                     ++*static_cast<std::atomic<int>*>(count);
                     return GST_FLOW_OK;
                   }),
                   &arrived);
}

TEST(VideoCapture, ThreeWaitingFramesGiveTheThird) {
  auto launched = launch_video_pipeline(
      "appsrc name=src format=time caps=video/x-raw,format=RGBA,width=2,height=1,framerate=30/1 ! "
      "appsink name=sink sync=false");
  ASSERT_TRUE(launched);
  std::atomic<int> arrived{0};
  count_arrivals(*launched, arrived);
  GstElement* src = gst_bin_get_by_name(GST_BIN(launched->pipeline.get()), "src");
  ASSERT_NE(src, nullptr);
  for (std::uint8_t frame = 1; frame <= 3; ++frame) {
    // A 2 x 1 RGBA picture is 2 * 1 * 4 = 8 bytes. Every byte holds the frame number, so the bytes
    // pulled tell which frame came out.
    const std::uint8_t bytes[8] = {frame, frame, frame, frame, frame, frame, frame, frame};
    GstBuffer* buffer = gst_buffer_new_memdup(bytes, sizeof bytes);
    // Timestamps of 33, 66 and 99 ms, spaced as at the caps' 30/1 rate.
    GST_BUFFER_PTS(buffer) = frame * 33 * GST_MSECOND;
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
  }
  gst_object_unref(src);
  // Waiting until all three are in the sink makes the pull see every frame at once, rather than
  // whatever had arrived so far.
  ASSERT_TRUE(wait_for([&] { return arrived.load() == 3; }));

  // The 2 x 1 size is stored but not checked by pull_latest_video_frame, which copies the buffer
  // as it is.
  VideoCapture capture(std::move(launched->pipeline), std::move(launched->element), 2, 1);
  auto latest = pull_latest_video_frame(capture);
  ASSERT_TRUE(latest);
  // Eight bytes of 3: the third frame, the newest.
  EXPECT_EQ(*latest, std::vector<std::uint8_t>(8, 3));
  EXPECT_FALSE(pull_latest_video_frame(capture)) << "the older frames were discarded";
}

TEST(VideoCapture, CameraGivesI420PlanesOfItsSize) {
  // No camera here: the test picture stands in, as the tests allow.
  zarn::testing::ScopedEnv test_sources{kTestSourcesVariable, "1"};
  auto camera = start_camera_capture(CAMERA_WIDTH, CAMERA_HEIGHT);
  ASSERT_TRUE(camera);
  // The test picture is scaled to the requested size, so the camera's fixed 640 x 480 comes back
  // as asked.
  EXPECT_EQ(camera->width, 640u);
  EXPECT_EQ(camera->height, 480u);
  std::optional<std::vector<std::uint8_t>> frame;
  // The assignment inside the predicate keeps the frame that ended the wait; each earlier poll
  // found nothing waiting.
  ASSERT_TRUE(wait_for([&] { return (frame = pull_latest_i420_frame(*camera)).has_value(); }));
  // I420 at 640 x 480: 307200 Y bytes plus two 320 x 240 chroma planes of 76800 = 460800, that is
  // 640 * 480 * 3 / 2.
  EXPECT_EQ(frame->size(), 640u * 480u * 3u / 2u);
}

// GStreamer pads each I420 row to 4 bytes: a 6 x 2 picture comes with rows
// of 8 (Y) and 4 (U, V) bytes, and is handed on packed, 6 and 3 bytes a row.
// A picture of another size or format than the capture's gives nothing.
TEST(VideoCapture, I420PlanesArePackedWhateverTheSourceStrides) {
  // What the capture gives of one buffer pushed with `caps`, once the
  // buffer reached its sink.
  auto push = [](const char* caps, std::uint32_t width, std::uint32_t height,
                 const std::vector<std::uint8_t>& bytes) {
    auto launched = launch_video_pipeline(std::string("appsrc name=src format=time caps=") + caps +
                                          " ! appsink name=sink sync=false");
    EXPECT_TRUE(launched);
    if (!launched) return std::optional<std::vector<std::uint8_t>>{};
    std::atomic<int> arrived{0};
    count_arrivals(*launched, arrived);
    GstElement* src = gst_bin_get_by_name(GST_BIN(launched->pipeline.get()), "src");
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(buffer) = 0;
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
    gst_object_unref(src);
    // EXPECT rather than ASSERT, since the lambda must return an optional; a failure is recorded
    // and the pull still runs.
    EXPECT_TRUE(wait_for([&] { return arrived.load() == 1; }));
    VideoCapture capture(std::move(launched->pipeline), std::move(launched->element), width,
                         height);
    return pull_latest_i420_frame(capture);
  };
  // Chroma of a 6 x 2 picture is 3 x 1. Each row carries 6 or 3 used bytes and its padding of
  // zeros, 24 bytes in all.
  const std::vector<std::uint8_t> padded = {1,  2,  3,  4,  5,  6,  0, 0,  // Y row 0
                                            7,  8,  9,  10, 11, 12, 0, 0,  // Y row 1
                                            20, 21, 22, 0,                 // U
                                            30, 31, 32, 0};                // V
  const char* i420 = "video/x-raw,format=I420,width=6,height=2,framerate=30/1";
  const auto packed = push(i420, 6, 2, padded);
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20, 21, 22,
                                                30, 31, 32}));
  // The caps say 6 wide while the capture expects 8, so the size check refuses the picture.
  EXPECT_FALSE(push(i420, 8, 2, padded)) << "another size than the capture's";
  // An RGBA buffer of the right 6 x 2 size (48 bytes) is still refused for its format.
  EXPECT_FALSE(push("video/x-raw,format=RGBA,width=6,height=2,framerate=30/1", 6, 2,
                    std::vector<std::uint8_t>(6 * 2 * 4, 9)))
      << "not I420";
}

TEST(VideoCapture, LaunchStringsThatCannotCaptureGiveNothing) {
  // The first string does not parse; none of the others has an app sink named "sink" (one has only
  // a fakesink, the last names its appsrc "sink").
  for (const char* launch :
       {"this is not ! a pipeline (", "videotestsrc", "videotestsrc ! fakesink",
        "videotestsrc ! fakesink name=sink", "appsrc name=sink ! fakesink"}) {
    EXPECT_FALSE(launch_video_pipeline(launch)) << launch;
  }
}

TEST(VideoCapture, ScreenWithoutPipeWireGivesNothing) {
  const zarn::testing::TempDir dir("zarn-nopw");
  // With the runtime directory pointed at a new directory and PIPEWIRE_REMOTE given no value, the
  // screen source has no daemon to reach and the start must fail.
  zarn::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  zarn::testing::ScopedEnv remote("PIPEWIRE_REMOTE", nullptr);
  EXPECT_FALSE(start_screen_capture(36, SCREEN_WIDTH, SCREEN_HEIGHT));
}

}  // namespace
}  // namespace chat
