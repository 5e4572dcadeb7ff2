/*
 * Tests the send and receive helpers above the transport. media_timestamp turns a per-kind
 * sequence into a time that saturates rather than wrapping. send_media_frame uses one counter
 * shared by all kinds and stops a kind, or the whole call, through a status message and
 * unpublishing. DuplicateFilter and accept_received drop stale, repeated and own frames.
 * call_members and connect_call_peers set the member list first, then connect to and add each
 * other member.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "media/call_peers.hpp"
#include "media/receiving.hpp"
#include "media/sending.hpp"
#include "media/transport.hpp"

namespace chat {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Converts milliseconds to {seconds, nanoseconds}; for example, 140 becomes {0, 140'000'000}.
MediaTimestamp ms(std::uint64_t millis) {
  return MediaTimestamp{millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000u};
}

TEST(MediaTimestamp, FollowsTheSequenceOfEachKind) {
  struct Case {
    MediaKind kind;
    std::uint64_t sequence;
    MediaTimestamp expected;
  };
  // The cases show microphone frames 20 ms apart (sequence 7 gives 140 ms) and camera and screen
  // frames 33 ms apart (sequence 1000 gives 33 s). U64_MAX / 20 + 1 microphone steps overflow and
  // saturate, while U64_MAX / 20 still fits exactly.
  const Case cases[] = {
      {MediaKind::Microphone, 0, {0, 0}},
      {MediaKind::Microphone, 7, ms(140)},
      {MediaKind::Microphone, 50, {1, 0}},
      {MediaKind::Camera, 3, ms(99)},
      {MediaKind::Screen, 1000, {33, 0}},
      // Saturates at the largest millisecond value instead of wrapping.
      {MediaKind::Camera, U64_MAX, ms(U64_MAX)},
      {MediaKind::Microphone, U64_MAX / 20 + 1, ms(U64_MAX)},
      {MediaKind::Microphone, U64_MAX / 20, ms(U64_MAX / 20 * 20)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_timestamp(c.kind, c.sequence), c.expected)
        << static_cast<int>(c.kind) << " " << c.sequence;
  }
  // Every derived time is a valid frame time.
  MediaFrame f{"u_a", {}, media_timestamp(MediaKind::Camera, U64_MAX), 0, MediaKind::Camera};
  // Even the saturated time passes validate_media_frame.
  EXPECT_TRUE(validate_media_frame(f));
}

// Holds a loopback transport together with the sequence counter and status that send_media_frame
// updates in place, so tests can inspect both after a send.
struct Sender {
  LoopbackMediaTransport transport;
  std::uint64_t sequence = 0;
  std::optional<std::string> status;

  MediaSendResult send(MediaKind kind, std::size_t payload_size) {
    return send_media_frame({transport, sequence, status}, "u_me", kind,
                            media_timestamp(kind, sequence),
                            std::vector<std::uint8_t>(payload_size, 7));
  }
};

TEST(SendMediaFrame, OneCounterForEveryKindAndTheFrameTimes) {
  Sender s;
  EXPECT_EQ(s.send(MediaKind::Microphone, 10), MediaSendResult::Sent);
  EXPECT_EQ(s.send(MediaKind::Camera, 10), MediaSendResult::Sent);
  EXPECT_EQ(s.send(MediaKind::Screen, MEDIA_PAYLOAD_LIMIT), MediaSendResult::Sent);
  // All three kinds draw from one counter; the camera frame therefore gets sequence 1 and its
  // timestamp is camera step 1, 33 ms.
  EXPECT_EQ(s.sequence, 3u);
  auto got = s.transport.drain_received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].sequence, 0u);
  EXPECT_EQ(got[0].timestamp, (MediaTimestamp{0, 0}));
  EXPECT_EQ(got[1].sequence, 1u);
  EXPECT_EQ(got[1].timestamp, ms(33));
  EXPECT_EQ(got[2].sequence, 2u);
  EXPECT_EQ(got[2].kind, MediaKind::Screen);
  EXPECT_EQ(got[2].name, "u_me");
  EXPECT_FALSE(s.status);

  // A transport that refuses the frame (its queue is full) changes nothing.
  for (int i = 0; i < 128; ++i) s.send(MediaKind::Microphone, 1);
  // Queue refusals are not reported: the 129th send after the drain still returns Sent and
  // advances the sequence to 3 + 129 = 132.
  EXPECT_EQ(s.send(MediaKind::Microphone, 1), MediaSendResult::Sent);
  EXPECT_EQ(s.sequence, 132u);
  EXPECT_FALSE(s.status);
}

TEST(SendMediaFrame, PayloadOverTheLimitStopsOnlyThatKind) {
  struct Case {
    MediaKind kind;
    std::size_t size;
    const char* status;
  };
  const Case cases[] = {
      {MediaKind::Camera, 3'000'000,
       "Camera stopped: encoded frame (3000000 bytes) exceeds Chat's 2097152 byte media limit"},
      {MediaKind::Microphone, MEDIA_PAYLOAD_LIMIT + 1,
       "Microphone stopped: encoded frame (2097153 bytes) exceeds Chat's 2097152 byte media "
       "limit"},
      {MediaKind::Screen, MEDIA_PAYLOAD_LIMIT + 1,
       "Screen sharing stopped: encoded frame (2097153 bytes) exceeds Chat's 2097152 byte "
       "media limit"},
  };
  for (const Case& c : cases) {
    Sender s;
    s.sequence = 5;
    for (auto k : {MediaKind::Microphone, MediaKind::Camera, MediaKind::Screen}) {
      s.transport.publish_kind(k);
    }
    // An oversized payload returns PayloadTooLarge and sets a status naming the kind, the size and
    // the limit. It consumes no sequence and queues nothing.
    EXPECT_EQ(s.send(c.kind, c.size), MediaSendResult::PayloadTooLarge);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.sequence, 5u);
    EXPECT_EQ(s.transport.queued(), 0u);
    // Of the three published kinds, only the one that was too large is unpublished.
    EXPECT_EQ(s.transport.published_kinds().size(), 2u);
    EXPECT_EQ(std::ranges::count(s.transport.published_kinds(), c.kind), 0);
  }
}

TEST(SendMediaFrame, AnExhaustedCounterStopsEverythingForTheCall) {
  Sender s;
  s.sequence = U64_MAX - 1;
  for (auto k : {MediaKind::Screen, MediaKind::Microphone}) s.transport.publish_kind(k);
  // Sending at U64_MAX - 1 succeeds and moves the counter to U64_MAX, which no send may use.
  EXPECT_EQ(s.send(MediaKind::Camera, 4), MediaSendResult::Sent);
  EXPECT_EQ(s.sequence, U64_MAX);
  for (int i = 0; i < 2; ++i) {  // every later send says the same
    EXPECT_EQ(s.send(MediaKind::Microphone, 4), MediaSendResult::SequenceExhausted);
    EXPECT_EQ(s.status, std::string(MEDIA_SEQUENCE_LIMIT_STATUS));
    // Exhaustion unpublishes every kind and leaves the counter at U64_MAX.
    EXPECT_TRUE(s.transport.published_kinds().empty());
    EXPECT_EQ(s.sequence, U64_MAX);
  }
  EXPECT_EQ(s.transport.queued(), 1u);
  // The payload limit is looked at first.
  EXPECT_EQ(s.send(MediaKind::Camera, MEDIA_PAYLOAD_LIMIT + 1), MediaSendResult::PayloadTooLarge);
}

// Sequences are tracked separately for each sender and kind, and only a higher sequence is
// accepted. A sequence-0 frame at time {0, 0} resets every kind of that sender, and is accepted
// even when repeated; a sequence 0 at a later time counts as stale.
TEST(DuplicateFilter, PerSenderAndKindAndStartingOver) {
  DuplicateFilter f;
  const MediaTimestamp t{1, 0};
  struct Step {
    const char* sender;
    MediaKind kind;
    std::uint64_t sequence;
    MediaTimestamp time;
    bool accepted;
  };
  const Step steps[] = {
      {"u_a", MediaKind::Camera, 5, t, true},
      {"u_a", MediaKind::Camera, 5, t, false},  // repeated
      {"u_a", MediaKind::Camera, 4, t, false},  // stale
      {"u_a", MediaKind::Camera, 6, t, true},
      {"u_a", MediaKind::Microphone, 5, t, true},  // kinds are apart
      {"u_a", MediaKind::Microphone, 5, t, false},
      {"u_b", MediaKind::Camera, 1, t, true},  // senders are apart
      {"u_a", MediaKind::Screen, 100, t, true},
      {"u_a", MediaKind::Camera, 0, t, false},  // sequence 0 at a later time: stale
      // A starts over after rejoining: its first frame resets every kind of
      // A, so the kinds that follow on the shared counter are heard at once.
      {"u_a", MediaKind::Microphone, 0, {0, 0}, true},
      {"u_a", MediaKind::Camera, 1, ms(33), true},
      {"u_a", MediaKind::Screen, 2, ms(66), true},
      {"u_a", MediaKind::Microphone, 3, ms(60), true},
      {"u_a", MediaKind::Camera, 1, ms(33), false},
      {"u_b", MediaKind::Camera, 1, t, false},  // other senders keep their entries
      {"u_b", MediaKind::Camera, 0, {0, 0}, true},
      {"u_b", MediaKind::Camera, 0, {0, 0}, true},  // always taken
  };
  for (const Step& s : steps) {
    EXPECT_EQ(f.accept(s.sender, s.kind, s.sequence, s.time), s.accepted)
        << s.sender << " kind " << static_cast<int>(s.kind) << " seq " << s.sequence;
  }
  EXPECT_EQ(f.last("u_a", MediaKind::Camera), 1u);
  EXPECT_EQ(f.last("u_b", MediaKind::Microphone), std::nullopt);
  // Two senders remain, u_a with several kinds and u_b; clear() then forgets all of them.
  EXPECT_EQ(f.size(), 2u);
  f.clear();
  EXPECT_TRUE(f.accept("u_a", MediaKind::Camera, 1, t));
}

TEST(DuplicateFilter, ReceivedFramesDropOwnAndRepeatedKeepingOrder) {
  auto frame = [](std::string name, std::uint64_t seq, MediaKind kind) {
    return MediaFrame{std::move(name), {1}, ms(seq * 20 + 1), seq, kind};
  };
  DuplicateFilter filter;
  std::vector<MediaFrame> in = {
      frame("u_me", 1, MediaKind::Microphone), frame("u_b", 3, MediaKind::Camera),
      frame("u_b", 3, MediaKind::Camera), frame("u_c", 1, MediaKind::Microphone),
      frame("u_b", 4, MediaKind::Microphone)};
  // Frames under the local name "u_me" are dropped without recording anything, the repeated u_b
  // camera 3 is dropped, and the order of the rest is kept.
  auto out = accept_received(in, "u_me", filter);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], in[1]);
  EXPECT_EQ(out[1], in[3]);
  EXPECT_EQ(out[2], in[4]);
  EXPECT_EQ(filter.last("u_me", MediaKind::Microphone), std::nullopt);  // own frames leave no entry
}

// Records the calls a transport gets, in order.
class RecordingTransport final : public MediaTransport {
 public:
  std::vector<std::string> calls;
  bool is_networked() const override { return true; }
  std::string local_ticket() const override { return "t_me"; }
  bool connect(std::string_view ticket) override {
    calls.push_back("connect " + std::string(ticket));
    // Only the ticket "t_bad" makes connect fail, which lets the test see that a failed connect
    // still adds the participant.
    return ticket != "t_bad";
  }
  void publish_kind(MediaKind) override {}
  void unpublish_kind(MediaKind) override {}
  void add_participant(MediaParticipant p) override {
    calls.push_back("participant " + p.user + " " + std::to_string(p.flag));
  }
  bool send_frame(MediaFrame) override { return false; }
  std::vector<MediaFrame> drain_received() override { return {}; }
  void set_call_members(std::span<const CallMember> members) override {
    std::string line = "members";
    for (const auto& m : members) line += " " + m.user + "=" + m.ticket;
    calls.push_back(line);
  }
};

TEST(ConnectCallPeers, MembersFirstThenEachOtherParticipantWithATicket) {
  struct Participant {
    std::string user;
    std::optional<std::string> ticket;
  };
  const std::vector<Participant> participants = {
      {"u_b", "t_b"}, {"u_me", "t_me"}, {"u_c", std::nullopt}, {"u_d", "t_bad"}};
  // The result leaves out the local user and any participant without a ticket, so four
  // participants become two members.
  const auto members = call_members("u_me", participants);
  ASSERT_EQ(members.size(), 2u);
  RecordingTransport t;
  connect_call_peers(t, members);
  // set_call_members runs first, then connect and add_participant with flag 0 for each member,
  // even after a failed connect.
  EXPECT_EQ(t.calls,
            (std::vector<std::string>{"members u_b=t_b u_d=t_bad", "connect t_b",
                                      "participant u_b 0", "connect t_bad", "participant u_d 0"}));
  t.calls.clear();
  // An empty member list still calls set_call_members, which clears the members.
  connect_call_peers(t, {});  // outside a call: nobody is a member
  EXPECT_EQ(t.calls, (std::vector<std::string>{"members"}));
}

}  // namespace
}  // namespace chat
