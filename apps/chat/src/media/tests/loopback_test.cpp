/*
 * Checks LoopbackMediaTransport directly and through the MediaTransport interface. Frames passed
 * to send_frame come back from drain_received in order. The queue holds at most 128 frames, and
 * each drain takes at most 64. Invalid frames are refused even when there is room. Publishing
 * kinds and adding participants ignore repeats, and connect accepts any ticket without queueing
 * anything.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "media/transport.hpp"

namespace chat {
namespace {

// Derives the timestamp from the sequence in 20 ms steps, so sequence 51 gives {1, 20'000'000}.
// The one-byte payload is the sequence cut to 8 bits.
MediaFrame frame(std::uint64_t sequence, MediaKind kind = MediaKind::Microphone) {
  MediaFrame f;
  f.name = "u_me";
  f.payload = {static_cast<std::uint8_t>(sequence)};
  f.sequence = sequence;
  f.kind = kind;
  f.timestamp = {sequence / 50, static_cast<std::uint32_t>(sequence % 50) * 20'000'000};
  return f;
}

TEST(LoopbackMediaTransport, FramesComeBackInOrderThroughTheInterface) {
  std::unique_ptr<MediaTransport> t = std::make_unique<LoopbackMediaTransport>();
  EXPECT_FALSE(t->is_networked());
  EXPECT_EQ(t->local_ticket(), "sim://local");
  EXPECT_TRUE(t->drain_received().empty());

  EXPECT_TRUE(t->send_frame(frame(0, MediaKind::Microphone)));
  EXPECT_TRUE(t->send_frame(frame(1, MediaKind::Camera)));
  EXPECT_TRUE(t->send_frame(frame(2, MediaKind::Screen)));
  auto got = t->drain_received();
  ASSERT_EQ(got.size(), 3u);
  // The cast relies on Microphone, Camera and Screen converting to 0, 1 and 2, the kinds sent
  // above for sequences 0 to 2.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], frame(i, static_cast<MediaKind>(i)));
  EXPECT_TRUE(t->drain_received().empty());
}

// Trace: 128 sends fill the queue and the 129th is refused. The first drain returns sequences
// 0–63, which frees room for 500. The next drain returns 64–127, and the one after that returns
// only 500.
TEST(LoopbackMediaTransport, QueueHoldsAtMost128AndDrains64AtATime) {
  LoopbackMediaTransport t;
  for (std::uint64_t i = 0; i < 128; ++i) ASSERT_TRUE(t.send_frame(frame(i)));
  EXPECT_FALSE(t.send_frame(frame(128)));  // the 129th is dropped
  EXPECT_EQ(t.queued(), 128u);
  auto first = t.drain_received();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front().sequence, 0u);
  EXPECT_EQ(first.back().sequence, 63u);
  // Room again after a drain.
  EXPECT_TRUE(t.send_frame(frame(500)));
  auto second = t.drain_received();
  ASSERT_EQ(second.size(), 64u);
  EXPECT_EQ(second.front().sequence, 64u);
  EXPECT_EQ(second.back().sequence, 127u);
  auto third = t.drain_received();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].sequence, 500u);

  // Once the queue is empty again, 100 sends all fit, and they come out as a batch of 64 followed
  // by a batch of 36.
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(t.send_frame(frame(i)));
  auto a = t.drain_received();
  auto b = t.drain_received();
  ASSERT_EQ(a.size(), 64u);
  ASSERT_EQ(b.size(), 36u);
  EXPECT_EQ(a.back().sequence, 63u);
  EXPECT_EQ(b.front().sequence, 64u);
  EXPECT_EQ(b.back().sequence, 99u);
}

TEST(LoopbackMediaTransport, InvalidFramesAreRefusedEvenWithRoom) {
  LoopbackMediaTransport t;
  MediaFrame empty_name = frame(1);
  empty_name.name.clear();
  MediaFrame long_name = frame(2);
  long_name.name.assign(257, 'x');
  MediaFrame big = frame(3);
  big.payload.assign(MEDIA_PAYLOAD_LIMIT + 1, 0);
  MediaFrame late = frame(4);
  // A timestamp with a very large seconds value is refused, just like the empty name, the 257-byte
  // name and the oversized payload.
  late.timestamp = {18'446'744'073'709'552ull, 0};
  for (auto* f : {&empty_name, &long_name, &big, &late}) EXPECT_FALSE(t.send_frame(*f));
  EXPECT_EQ(t.queued(), 0u);
  // The limits are inclusive: a 256-byte name with a payload of exactly MEDIA_PAYLOAD_LIMIT is
  // accepted.
  MediaFrame largest = frame(5);
  largest.payload.assign(MEDIA_PAYLOAD_LIMIT, 0);
  largest.name.assign(256, 'x');
  EXPECT_TRUE(t.send_frame(largest));
}

TEST(LoopbackMediaTransport, AnnouncementsAndConnect) {
  LoopbackMediaTransport t;
  t.publish_kind(MediaKind::Screen);
  t.publish_kind(MediaKind::Microphone);
  t.publish_kind(MediaKind::Screen);
  t.unpublish_kind(MediaKind::Camera);  // never published: nothing changes
  // A repeated publish keeps the first position, and unpublishing a kind that was never published
  // is a no-op.
  EXPECT_EQ(t.published_kinds(), (std::vector{MediaKind::Screen, MediaKind::Microphone}));
  t.unpublish_kind(MediaKind::Screen);
  EXPECT_EQ(t.published_kinds(), (std::vector{MediaKind::Microphone}));
  t.publish_kind(MediaKind::Screen);
  // A kind published again after being unpublished goes to the end of the list.
  EXPECT_EQ(t.published_kinds(), (std::vector{MediaKind::Microphone, MediaKind::Screen}));

  t.add_participant({"u_a", 0});
  t.add_participant({"u_b", 0});
  t.add_participant({"u_a", 0});
  t.add_participant({"u_a", 1});  // another flag is another record
  // Participants are de-duplicated on the pair of user and flag, in first-added order.
  EXPECT_EQ(t.participants(), (std::vector<MediaParticipant>{{"u_a", 0}, {"u_b", 0}, {"u_a", 1}}));

  // Connect returns true for every ticket, even empty or malformed ones, and queues no frames.
  for (std::string_view ticket : {"", "sim://local", "not a ticket", "{\"id\":\"x\"}"}) {
    EXPECT_TRUE(t.connect(ticket)) << ticket;
  }
  EXPECT_EQ(t.queued(), 0u);
}

}  // namespace
}  // namespace chat
