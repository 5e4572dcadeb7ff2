#include "audio/audio.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "audio/cues.hpp"
#include "audio/video.hpp"
#include "probe.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using testing::find_by_factory;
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

TEST(AudioPlayback, EachPacketAdvancesTheClockBy20MsAndEmptyOnesAreIgnored) {
  const auto packets = microphone_packets(3);
  ASSERT_EQ(packets.size(), 3u);
  auto playback = start_audio_playback();
  ASSERT_TRUE(playback);
  PadCounter pushed(playback->source(), "src");

  struct Step {
    bool empty;
    std::uint64_t clock_after;
  };
  std::size_t next = 0;
  for (Step s :
       {Step{false, 20}, Step{true, 20}, Step{false, 40}, Step{true, 40}, Step{false, 60}}) {
    if (s.empty) {
      push_audio_packet(*playback, {});
    } else {
      push_audio_packet(*playback, packets[next++]);
    }
    EXPECT_EQ(playback->clock_ms, s.clock_after);
  }
  ASSERT_TRUE(wait_for([&] { return pushed.times().size() >= 3; }));
  EXPECT_EQ(pushed.times(), (std::vector<GstClockTime>{0, 20'000'000, 40'000'000}));
}

TEST(AudioPlayback, MicrophonePacketsComeOutOfTheDecoderAs48kHzAudio) {
  const auto packets = microphone_packets(25);
  ASSERT_EQ(packets.size(), 25u);
  for (const auto& p : packets) EXPECT_FALSE(p.empty());
  auto playback = start_audio_playback();
  ASSERT_TRUE(playback);
  auto decoded = decoded_samples(*playback);
  for (const auto& p : packets) push_audio_packet(*playback, p);
  EXPECT_TRUE(wait_for([&] { return decoded->samples() >= 25u * 960u; }))
      << decoded->samples() << " samples";
  EXPECT_EQ(decoded->rate(), 48000);
  EXPECT_EQ(decoded->samples(), 25u * 960u);
}

// Two senders, two playbacks: each keeps its own 20 ms-per-packet clock and
// its own decoder, whatever the interleaving.
TEST(AudioPlaybacks, TwoSendersKeepTheirOwnTiming) {
  const auto packets = microphone_packets(20);
  ASSERT_EQ(packets.size(), 20u);
  AudioPlaybacks playbacks;
  playbacks.push("u_a", packets[0]);
  playbacks.push("u_b", packets[0]);
  ASSERT_EQ(playbacks.size(), 2u);
  auto a = decoded_samples(*playbacks.find("u_a"));
  auto b = decoded_samples(*playbacks.find("u_b"));
  for (std::size_t i = 1; i < packets.size(); ++i) {
    playbacks.push("u_a", packets[i]);
    playbacks.push("u_b", packets[i]);
    if (i % 2 == 0) playbacks.push("u_a", {});  // empty packets change nothing
  }
  EXPECT_EQ(playbacks.find("u_a")->clock_ms, 20u * 20u);
  EXPECT_EQ(playbacks.find("u_b")->clock_ms, 20u * 20u);
  // The first packet of each went through before the counters were set.
  EXPECT_TRUE(wait_for([&] { return a->samples() >= 19u * 960u && b->samples() >= 19u * 960u; }));
  EXPECT_EQ(a->rate(), 48000);
  EXPECT_EQ(b->rate(), 48000);

  playbacks.release("u_a");
  EXPECT_EQ(playbacks.find("u_a"), nullptr);
  playbacks.push("u_a", packets[0]);  // a sender that comes back starts afresh
  EXPECT_EQ(playbacks.find("u_a")->clock_ms, 20u);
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
