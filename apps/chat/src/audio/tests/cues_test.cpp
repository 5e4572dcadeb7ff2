#include "audio/cues.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "probe.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using testing::find_by_factory;
using testing::wait_for;

class CueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cues_ = make_cue_state();
    ASSERT_TRUE(cues_.audio_available);
    set_cue_stop_observer_for_testing([this](const CueStopped& stopped) {
      std::lock_guard lock(mutex_);
      stopped_.push_back(stopped);
    });
  }
  void TearDown() override { set_cue_stop_observer_for_testing(nullptr); }

  std::vector<CueStopped> stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  static std::uint32_t frequency(const CueHandle& cue) {
    GstElement* pipeline = cue.lock();
    if (!pipeline) return 0;
    GstElement* source = find_by_factory(pipeline, "audiotestsrc");
    double hz = 0;
    if (source) g_object_get(source, "freq", &hz, nullptr);
    if (source) gst_object_unref(source);
    gst_object_unref(pipeline);
    return static_cast<std::uint32_t>(hz);
  }

  CueState cues_;
  std::mutex mutex_;
  std::vector<CueStopped> stopped_;
};

// Joining plays 523 Hz and leaving 784 Hz; when they follow at once each
// has its own pipeline, alive and playing until its stopper sets it to
// NULL 260 ms after its start, and freed after that.
TEST_F(CueTest, JoinAndLeaveAtOnceEachReachNullAfterTheirStopper) {
  auto join = play_join_cue(cues_);
  EXPECT_EQ(cues_.last_cue, 0);
  auto leave = play_leave_cue(cues_);
  EXPECT_EQ(cues_.last_cue, 1);
  ASSERT_TRUE(join);
  ASSERT_TRUE(leave);

  // Held by its stopper, not just weakly: still there while it plays.
  EXPECT_EQ(frequency(*join), JOIN_CUE_HZ);
  EXPECT_EQ(frequency(*leave), LEAVE_CUE_HZ);
  GstElement* pipeline = join->lock();
  ASSERT_NE(pipeline, nullptr);
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline, &state, nullptr, GST_SECOND);
  EXPECT_EQ(state, GST_STATE_PLAYING);
  gst_object_unref(pipeline);

  ASSERT_TRUE(wait_for([&] { return stopped().size() == 2; }, 3000ms));
  for (const CueStopped& s : stopped()) {
    EXPECT_EQ(s.state, GST_STATE_NULL) << s.frequency;
    EXPECT_GE(s.after, CUE_LIFETIME) << s.frequency;
  }
  std::vector<std::uint32_t> frequencies;
  for (const CueStopped& s : stopped()) frequencies.push_back(s.frequency);
  std::sort(frequencies.begin(), frequencies.end());
  EXPECT_EQ(frequencies, (std::vector<std::uint32_t>{JOIN_CUE_HZ, LEAVE_CUE_HZ}));
  EXPECT_TRUE(wait_for(
      [&] {
        GstElement* a = join->lock();
        GstElement* b = leave->lock();
        if (a) gst_object_unref(a);
        if (b) gst_object_unref(b);
        return !a && !b;
      },
      2000ms));
}

TEST_F(CueTest, ADisabledToneDoesNothing) {
  EXPECT_FALSE(play_test_tone(false, true));
  EXPECT_FALSE(play_test_tone(false, false));
  std::this_thread::sleep_for(CUE_LIFETIME + 100ms);
  EXPECT_TRUE(stopped().empty());
}

}  // namespace
}  // namespace chat
