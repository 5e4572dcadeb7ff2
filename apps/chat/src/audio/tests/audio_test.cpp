#include "audio/audio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/cues.hpp"
#include "audio/video.hpp"
#include "probe.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using testing::find_by_factory;
using testing::make_fake_microphone_noisy;
using testing::PadCounter;
using testing::wait_for;

// Real Opus packets from the microphone pipeline (a test tone when the
// machine has no microphone).
std::vector<std::vector<std::uint8_t>> microphone_packets(std::size_t count) {
  auto capture = start_audio_capture();
  EXPECT_TRUE(capture);
  std::vector<std::vector<std::uint8_t>> packets;
  if (!capture) return packets;
  wait_for([&] {
    for (auto& p : drain_audio_packets(*capture)) packets.push_back(std::move(p));
    return packets.size() >= count;
  });
  EXPECT_GE(packets.size(), count);
  if (packets.size() > count) packets.resize(count);
  return packets;
}

// Counts the decoded samples a playback pipeline hands on.
std::unique_ptr<PadCounter> decoded_samples(const AudioPlayback& playback) {
  GstElement* decoder = find_by_factory(playback.pipeline(), "opusdec");
  EXPECT_NE(decoder, nullptr);
  auto counter = std::make_unique<PadCounter>(decoder, "src");
  gst_object_unref(decoder);
  return counter;
}

// Where packets go on a playback's time line, as the playback's clock runs:
// each follows the one before 20 ms on while they keep up, a late one
// starts the line again just ahead of the clock, and one that would play
// too far ahead (a burst after a stall) is dropped.
TEST(AudioPlayout, PacketsKeepCloseAheadOfThePlaybackClock) {
  constexpr std::uint64_t L = AUDIO_PLAYOUT_LEAD_MS;
  constexpr std::uint64_t M = AUDIO_PLAYOUT_MAX_LEAD_MS;
  struct Step {
    std::optional<std::uint64_t> running;  // the clock's running time
    std::optional<std::uint64_t> placed;   // where the packet goes
    std::uint64_t clock_after;
  };
  const std::vector<Step> steps = {
      {std::nullopt, 0, 20},            // not running yet: one after the other
      {std::nullopt, 20, 40},           //
      {100, 100 + L, 120 + L},          // late: just ahead of the clock
      {110, 120 + L, 140 + L},          // in time: the next place
      {115, 140 + L, 160 + L},          //
      {160 + L - M, 160 + L, 180 + L},  // the furthest ahead still placed
      {115, std::nullopt, 180 + L},     // a burst: dropped, the line stays
      {180 + L, 180 + L, 200 + L},      // caught up: exactly in time
      {1000, 1000 + L, 1020 + L},       // after a silence: ahead again
  };
  std::uint64_t clock_ms = 0;
  AudioLeadWindow window;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audio_playout_time(clock_ms, window, steps[i].running), steps[i].placed);
    EXPECT_EQ(clock_ms, steps[i].clock_after);
  }
}

// A time line that stays a whole packet further ahead than it needs for a
// whole window (the packets came early once and never late since) moves a
// packet closer: the packet that ends the window is dropped.
TEST(AudioPlayout, ALeadThatIsNotNeededShrinksAfterAWindow) {
  constexpr std::uint64_t L = AUDIO_PLAYOUT_LEAD_MS;
  std::uint64_t clock_ms = 0;
  AudioLeadWindow window;
  // Starts L ahead, then two packets at once: 2 packets + L ahead from then on.
  std::uint64_t running = 1;
  ASSERT_EQ(audio_playout_time(clock_ms, window, running), running + L);
  ASSERT_EQ(audio_playout_time(clock_ms, window, running), running + L + 20);
  std::size_t dropped = 0;
  std::uint64_t lead_before = 0;
  std::uint64_t lead_after = 0;
  for (int i = 0; i < 120; ++i) {  // 2.4 s of packets in time
    running += 20;
    const std::uint64_t lead = clock_ms - running;
    if (!audio_playout_time(clock_ms, window, running)) {
      ++dropped;
      lead_before = lead;
      continue;
    }
    if (dropped > 0 && lead_after == 0) lead_after = clock_ms - 20 - running;
  }
  EXPECT_GE(dropped, 1u);
  EXPECT_GE(lead_before, L + 20);
  EXPECT_LT(lead_after, lead_before);
  EXPECT_GE(lead_after, L);
}

// On a running playback: packets pushed at their pace follow each other
// 20 ms apart just ahead of its clock, a burst never runs more than the
// longest lead ahead, and empty packets are ignored.
TEST(AudioPlayback, PacketsFollowTheirPaceAndABurstStaysClose) {
  const auto packets = microphone_packets(12);
  ASSERT_EQ(packets.size(), 12u);
  auto playback = start_audio_playback();
  ASSERT_TRUE(playback);
  PadCounter pushed(playback->source(), "src");

  const auto before = playback_running_ms(playback->pipeline());
  ASSERT_TRUE(before);
  const auto first = push_audio_packet(*playback, packets[0]);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, *before);
  EXPECT_LE(*first, *playback_running_ms(playback->pipeline()) + AUDIO_PLAYOUT_LEAD_MS);
  EXPECT_FALSE(push_audio_packet(*playback, {}));
  EXPECT_EQ(playback->clock_ms, *first + AUDIO_PACKET_MS);

  // All twelve at once: only those that stay within the longest lead go.
  std::size_t placed = 1;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    if (auto at = push_audio_packet(*playback, packets[i])) {
      ++placed;
      EXPECT_LE(*at, *playback_running_ms(playback->pipeline()) + AUDIO_PLAYOUT_MAX_LEAD_MS);
    }
  }
  EXPECT_LT(placed, packets.size());
  ASSERT_TRUE(wait_for([&] { return pushed.times().size() >= placed; }));
  const auto times = pushed.times();
  for (std::size_t i = 1; i < placed; ++i) {
    EXPECT_EQ(times[i], times[i - 1] + AUDIO_PACKET_MS * GST_MSECOND) << i;
  }
}

// Pushes `packets` one every 20 ms, as a sender's arrive; the places used.
std::vector<std::uint64_t> push_paced(AudioPlaybacks& playbacks, const std::string& sender,
                                      const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::uint64_t> at;
  playbacks.set_push_observer(
      [&](const std::string&, std::optional<std::uint64_t> pts_ms, const AudioPlayback&) {
        if (pts_ms) at.push_back(*pts_ms);
      });
  for (const auto& p : packets) {
    // A push that came late is not made up for by a burst.
    std::this_thread::sleep_for(20ms);
    playbacks.push(sender, p);
  }
  playbacks.set_push_observer(nullptr);
  return at;
}

TEST(AudioPlayback, MicrophonePacketsComeOutOfTheDecoderAs48kHzAudio) {
  const auto packets = microphone_packets(25);
  ASSERT_EQ(packets.size(), 25u);
  for (const auto& p : packets) EXPECT_FALSE(p.empty());
  AudioPlaybacks playbacks;
  playbacks.push("u_a", packets[0]);
  ASSERT_NE(playbacks.find("u_a"), nullptr);
  auto decoded = decoded_samples(*playbacks.find("u_a"));
  const std::vector<std::vector<std::uint8_t>> rest(packets.begin() + 1, packets.end());
  EXPECT_EQ(push_paced(playbacks, "u_a", rest).size(), 24u) << "at their pace none is dropped";
  EXPECT_TRUE(wait_for([&] { return decoded->samples() >= 24u * 960u; }))
      << decoded->samples() << " samples";
  EXPECT_EQ(decoded->rate(), 48000);
  // Every paced packet comes out once; the first one may have gone through
  // before the tap was in place.
  const std::size_t samples = decoded->samples();
  EXPECT_TRUE(samples == 24u * 960u || samples == 25u * 960u) << samples << " samples";
}

// Two senders, two playbacks: each keeps its own time line and its own
// decoder, whatever the interleaving; one that comes back starts afresh.
TEST(AudioPlaybacks, TwoSendersKeepTheirOwnTiming) {
  const auto packets = microphone_packets(20);
  ASSERT_EQ(packets.size(), 20u);
  AudioPlaybacks playbacks;
  playbacks.push("u_a", packets[0]);
  playbacks.push("u_b", packets[0]);
  ASSERT_EQ(playbacks.size(), 2u);
  auto a = decoded_samples(*playbacks.find("u_a"));
  auto b = decoded_samples(*playbacks.find("u_b"));
  std::map<std::string, std::vector<std::uint64_t>> at;
  playbacks.set_push_observer(
      [&](const std::string& sender, std::optional<std::uint64_t> pts_ms, const AudioPlayback&) {
        if (pts_ms) at[sender].push_back(*pts_ms);
      });
  for (std::size_t i = 1; i < packets.size(); ++i) {
    std::this_thread::sleep_for(20ms);
    playbacks.push("u_a", packets[i]);
    playbacks.push("u_b", packets[i]);
    if (i % 2 == 0) playbacks.push("u_a", {});  // empty packets change nothing
  }
  playbacks.set_push_observer(nullptr);
  EXPECT_EQ(at["u_a"].size(), 19u);
  EXPECT_EQ(at["u_b"].size(), 19u);
  EXPECT_TRUE(wait_for([&] { return a->samples() >= 19u * 960u && b->samples() >= 19u * 960u; }));
  EXPECT_EQ(a->rate(), 48000);
  EXPECT_EQ(b->rate(), 48000);

  const std::uint64_t a_clock = playbacks.find("u_a")->clock_ms;
  EXPECT_GE(a_clock, 19u * AUDIO_PACKET_MS);
  playbacks.release("u_a");
  EXPECT_EQ(playbacks.find("u_a"), nullptr);
  playbacks.push("u_a", packets[0]);  // a sender that comes back starts afresh
  EXPECT_LT(playbacks.find("u_a")->clock_ms, a_clock);
  playbacks.release_all();
  EXPECT_TRUE(playbacks.empty());
}

TEST(AudioCapture, AnEmptySinkGivesNoPacketsAtOnce) {
  ASSERT_TRUE(ensure_gstreamer());
  auto parsed = parse_pipeline("appsrc name=src ! appsink name=sink sync=false", "sink");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(set_playing(parsed->pipeline.get()));
  AudioCapture capture(std::move(parsed->pipeline), std::move(parsed->element));
  EXPECT_TRUE(drain_audio_packets(capture).empty());
}

// The call tests turn the fake microphone into noise on every capture they
// see start (each unmute starts one), while it already streams: that must
// never race the source's own thread. Many captures in a row, each turned
// at once, each then giving packets that differ from one another.
TEST(AudioCapture, TheFakeMicrophoneTurnsToNoiseWhileItStreams) {
  for (int i = 0; i < 60; ++i) {
    auto capture = start_audio_capture();
    ASSERT_TRUE(capture);
    if (!make_fake_microphone_noisy(capture->pipeline())) GTEST_SKIP() << "a real microphone";
    std::vector<std::vector<std::uint8_t>> packets;
    ASSERT_TRUE(wait_for([&] {
      for (auto& p : drain_audio_packets(*capture)) packets.push_back(std::move(p));
      return packets.size() >= 2 && packets[packets.size() - 1] != packets[packets.size() - 2];
    })) << "capture "
        << i << ": " << packets.size() << " packets, all alike";
  }
}

// With GStreamer failing to initialise, no pipeline starts and no cue
// plays.
TEST(Audio, WithoutGStreamerEveryStartGivesNothingAndNoCuePlays) {
  set_gstreamer_unavailable_for_testing(true);
  CueState cues = make_cue_state();
  EXPECT_FALSE(cues.audio_available);
  EXPECT_EQ(cues.last_cue, 2);
  EXPECT_FALSE(play_join_cue(cues));
  EXPECT_EQ(cues.last_cue, 0);
  EXPECT_FALSE(play_leave_cue(cues));
  EXPECT_EQ(cues.last_cue, 1);
  EXPECT_FALSE(start_audio_capture());
  EXPECT_FALSE(start_audio_playback());
  EXPECT_FALSE(start_camera_capture(CAMERA_WIDTH, CAMERA_HEIGHT));
  EXPECT_FALSE(start_screen_capture(36, SCREEN_WIDTH, SCREEN_HEIGHT));
  AudioPlaybacks playbacks;
  const std::uint8_t packet[] = {1, 2, 3};
  playbacks.push("u_a", packet);
  EXPECT_TRUE(playbacks.empty());
  set_gstreamer_unavailable_for_testing(false);
  EXPECT_TRUE(make_cue_state().audio_available);
}

}  // namespace
}  // namespace chat
