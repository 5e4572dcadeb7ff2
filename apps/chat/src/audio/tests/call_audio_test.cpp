#include "audio/call_audio.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "probe.hpp"

namespace chat {
namespace {

using testing::wait_for;

MediaFrame audio(const std::string& sender, std::uint64_t sequence) {
  MediaFrame f;
  f.name = sender;
  f.kind = MediaKind::Microphone;
  f.sequence = sequence;
  f.timestamp = {sequence / 50, static_cast<std::uint32_t>(sequence % 50) * 20'000'000u};
  f.payload = {0xf8, 0xff, 0xfe};  // one Opus frame of silence
  return f;
}

// What reached a playback, in order, as (sender, sequence).
struct Pushed {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> frames;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  std::vector<std::pair<std::string, std::uint64_t>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(frames, {});
  }
};

class CallAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ensure_gstreamer()) GTEST_SKIP() << "GStreamer is not available";
    audio_.set_push_observer(
        [this](const MediaFrame& f, std::optional<std::uint64_t>, const AudioPlayback&) {
          std::lock_guard lock(pushed_.mutex);
          pushed_.frames.emplace_back(f.name, f.sequence);
        });
    audio_.set_members({"u_b", "u_c"});
  }

  DuplicateFilter filter_;
  CallAudio audio_{filter_};
  Pushed pushed_;
};

// Only members are heard, each frame once and in order: repeated and stale
// ones are dropped by the filter the pump shares.
TEST_F(CallAudioTest, PlaysMembersOnlyOnceEachInOrder) {
  for (const auto& f : {audio("u_x", 1), audio("u_b", 1), audio("u_b", 1), audio("u_c", 4),
                        audio("u_b", 2), audio("u_c", 3), audio("u_b", 3)}) {
    audio_.take(f);
  }
  ASSERT_TRUE(wait_for([&] { return pushed_.size() >= 4; }));
  EXPECT_EQ(pushed_.take(), (std::vector<std::pair<std::string, std::uint64_t>>{
                                {"u_b", 1}, {"u_c", 4}, {"u_b", 2}, {"u_b", 3}}));
  EXPECT_TRUE(audio_.playing("u_b"));
  EXPECT_TRUE(audio_.playing("u_c"));
  EXPECT_FALSE(audio_.playing("u_x"));
  EXPECT_EQ(filter_.last("u_b", MediaKind::Microphone), 3u);
}

// Deafened, audio still counts as seen; a forgotten sender's playback and
// sequences go at once, and whatever of it arrives afterwards is not played
// until it is a member again, starting afresh.
TEST_F(CallAudioTest, DeafenAndForgetReachTheAudioThreadBeforeLaterFrames) {
  audio_.take(audio("u_b", 10));
  ASSERT_TRUE(wait_for([&] { return audio_.playing("u_b"); }));
  audio_.set_deafened(true);
  audio_.take(audio("u_b", 11));
  ASSERT_TRUE(wait_for([&] { return filter_.last("u_b", MediaKind::Microphone) == 11u; }));
  audio_.set_deafened(false);
  audio_.take(audio("u_b", 11));  // seen while deafened: not played now
  audio_.take(audio("u_b", 12));
  ASSERT_TRUE(wait_for([&] { return pushed_.size() >= 2; }));
  EXPECT_EQ(pushed_.take(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"u_b", 10}, {"u_b", 12}}));

  audio_.forget("u_b");
  EXPECT_FALSE(audio_.playing("u_b"));
  audio_.take(audio("u_b", 13));  // in flight when it left
  audio_.take(audio("u_c", 1));
  ASSERT_TRUE(wait_for([&] { return pushed_.size() >= 1; }));
  EXPECT_EQ(pushed_.take(), (std::vector<std::pair<std::string, std::uint64_t>>{{"u_c", 1}}));
  EXPECT_FALSE(audio_.playing("u_b"));
  EXPECT_FALSE(filter_.last("u_b", MediaKind::Microphone));

  // Back, its first frames lost on the way: heard from its first one that
  // arrives.
  audio_.set_members({"u_b", "u_c"});
  audio_.take(audio("u_b", 5));
  ASSERT_TRUE(wait_for([&] { return audio_.playing("u_b"); }));
  EXPECT_EQ(pushed_.take(), (std::vector<std::pair<std::string, std::uint64_t>>{{"u_b", 5}}));
}

}  // namespace
}  // namespace chat
