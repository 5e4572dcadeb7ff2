#include "audio/cues.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "probe.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using testing::find_by_factory;
using testing::wait_for;

// Bounds for what a loaded machine (or the sanitizers) may delay: a cue's
// stopper runs on its own thread, after its pipeline was brought up.
#if defined(ZARN_SANITIZE)
constexpr int kSlow = 3;
#else
constexpr int kSlow = 1;
#endif

// What a cue's stopper saw: the tone its pipeline played, the state it had
// been set to and the one the stopper took it to, and when that was.
struct Stopped {
  std::uint32_t frequency;
  std::uint32_t played_hz;
  GstState before;
  GstState state;
  std::chrono::steady_clock::duration after;
};

class CueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cues_ = make_cue_state();
    ASSERT_TRUE(cues_.audio_available);
    set_cue_stop_observer_for_testing([this](const CueStopped& s) {
      GstElement* source = find_by_factory(s.pipeline, "audiotestsrc");
      double hz = 0;
      if (source) {
        g_object_get(source, "freq", &hz, nullptr);
        gst_object_unref(source);
      }
      std::lock_guard lock(mutex_);
      stopped_.push_back(
          Stopped{s.frequency, static_cast<std::uint32_t>(hz), s.before, s.state, s.after});
    });
  }
  void TearDown() override { set_cue_stop_observer_for_testing(nullptr); }

  std::vector<Stopped> stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  CueState cues_;
  std::mutex mutex_;
  std::vector<Stopped> stopped_;
};

// Joining plays 523 Hz and leaving 784 Hz; when they follow at once each
// has its own pipeline, which its stopper owns: still playing when the
// stopper takes it to NULL 260 ms after its start, and freed after that.
TEST_F(CueTest, JoinAndLeaveAtOnceEachReachNullAfterTheirStopper) {
  auto join = play_join_cue(cues_);
  EXPECT_EQ(cues_.last_cue, 0);
  auto leave = play_leave_cue(cues_);
  EXPECT_EQ(cues_.last_cue, 1);
  ASSERT_TRUE(join);
  ASSERT_TRUE(leave);

  ASSERT_TRUE(wait_for([&] { return stopped().size() == 2; }, kSlow * 20000ms));
  auto seen = stopped();
  std::sort(seen.begin(), seen.end(),
            [](const Stopped& a, const Stopped& b) { return a.frequency < b.frequency; });
  EXPECT_EQ(seen[0].frequency, JOIN_CUE_HZ);
  EXPECT_EQ(seen[1].frequency, LEAVE_CUE_HZ);
  for (const Stopped& s : seen) {
    EXPECT_EQ(s.played_hz, s.frequency);
    EXPECT_EQ(s.before, GST_STATE_PLAYING) << s.frequency;
    EXPECT_EQ(s.state, GST_STATE_NULL) << s.frequency;
    EXPECT_GE(s.after, CUE_LIFETIME) << s.frequency;
  }
  // Only the stopper held the pipelines: they are gone with it.
  EXPECT_TRUE(wait_for(
      [&] {
        GstElement* a = join->lock();
        GstElement* b = leave->lock();
        if (a) gst_object_unref(a);
        if (b) gst_object_unref(b);
        return !a && !b;
      },
      kSlow * 10000ms));
}

TEST_F(CueTest, ADisabledToneDoesNothing) {
  EXPECT_FALSE(play_test_tone(false, true));
  EXPECT_FALSE(play_test_tone(false, false));
  std::this_thread::sleep_for(CUE_LIFETIME + 100ms);
  EXPECT_TRUE(stopped().empty());
}

// A cue needs a thread to stop it later; without one the cue is skipped
// (stopped at once, nothing returned), and the join and leave that play it
// go on as if it had sounded.
TEST_F(CueTest, ACueWithoutAStopperThreadIsSkipped) {
  set_cue_threads_unavailable_for_testing(true);
  std::optional<CueHandle> join;
  std::optional<CueHandle> leave;
  EXPECT_NO_THROW(join = play_join_cue(cues_));
  EXPECT_NO_THROW(leave = play_leave_cue(cues_));
  set_cue_threads_unavailable_for_testing(false);
  EXPECT_FALSE(join);
  EXPECT_FALSE(leave);
  EXPECT_EQ(cues_.last_cue, 1);
  std::this_thread::sleep_for(CUE_LIFETIME + 100ms);
  EXPECT_TRUE(stopped().empty());
  // Cues play again once threads can be had.
  auto again = play_join_cue(cues_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(wait_for([&] { return stopped().size() == 1; }, kSlow * 20000ms));
}

}  // namespace
}  // namespace chat
