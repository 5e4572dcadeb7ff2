// Hostile and broken peers against the receiving side of the peer transport.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/call_peers.hpp"
#include "media/peer_transport.hpp"
#include "media/tests/peer_helpers.hpp"

namespace chat {
namespace {

using namespace media_testing;

// Opens `count` connections to `ticket` at once; gives those that came up.
std::vector<p2p::Connection> open_many(p2p::Endpoint& from, const std::string& ticket, int count) {
  auto addr = p2p::parse_ticket(ticket);
  std::vector<p2p::Connecting> dials;
  for (int i = 0; i < count; ++i) dials.push_back(from.connect(*addr, MEDIA_ALPN));
  std::vector<p2p::Connection> out;
  for (auto& d : dials) {
    if (auto c = d.wait()) out.push_back(*c);
  }
  return out;
}

TEST(MediaAdmission, AStrangerUnderAMembersNameIsNeverHeard) {
  auto a = start_loopback({.grace = 300ms});
  ASSERT_TRUE(a);
  RawSender b;
  join(*a, {{"u_b", b.ticket()}});

  RawSender stranger;  // in no ticket of the call
  ASSERT_TRUE(stranger.open(a->local_ticket()));
  (void)stranger.send(frame("u_b", 1'000'000, MediaKind::Microphone));
  EXPECT_TRUE(stranger.closed_within(10s));
  EXPECT_TRUE(a->drain_received().empty());
  EXPECT_EQ(a->receive_state().streams.load(), 0u);
  EXPECT_EQ(a->receive_state().connections_refused.load(), 1u);

  ASSERT_TRUE(b.open(a->local_ticket()));
  ASSERT_TRUE(b.send(frame("u_b", 1, MediaKind::Microphone)));
  auto got = receive(*a, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame("u_b", 1, MediaKind::Microphone));
}

TEST(MediaAdmission, AMemberSpeakingUnderAnotherMembersNameIsDropped) {
  auto a = start_loopback();
  ASSERT_TRUE(a);
  RawSender b;
  RawSender c;
  join(*a, {{"u_b", b.ticket()}, {"u_c", c.ticket()}});
  ASSERT_TRUE(b.open(a->local_ticket()));
  ASSERT_TRUE(b.send(frame("u_b", 1, MediaKind::Camera)));
  // A forged frame with a huge sequence would silence u_c in the duplicate
  // filter; it never gets that far, and b's connection goes.
  (void)b.send(frame("u_c", 1'000'000'000, MediaKind::Camera));
  (void)b.send(frame("u_b", 2, MediaKind::Camera));
  EXPECT_TRUE(b.closed_within(10s));
  EXPECT_EQ(a->receive_state().connections_forged.load(), 1u);

  ASSERT_TRUE(c.open(a->local_ticket()));
  ASSERT_TRUE(c.send(frame("u_c", 1, MediaKind::Camera)));
  auto got = receive(*a, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], frame("u_b", 1, MediaKind::Camera));
  EXPECT_EQ(got[1], frame("u_c", 1, MediaKind::Camera));
}

TEST(MediaAdmission, FollowsTheCallAsMembersLeaveOrChangeTicket) {
  auto a = start_loopback({.grace = 300ms});
  auto b1 = start_loopback();
  auto b2 = start_loopback();  // the same user, restarted with a new ticket
  ASSERT_TRUE(a && b1 && b2);
  join(*a, {{"u_b", b1->local_ticket()}});
  join(*b1, {{"u_a", a->local_ticket()}});
  ASSERT_TRUE(b1->send_frame(frame("u_b", 1, MediaKind::Microphone)));
  ASSERT_EQ(receive(*a, 1).size(), 1u);
  ASSERT_TRUE(eventually([&] { return a->receive_state().readers() == 1; }));

  // u_b's ticket changes: the old endpoint is let go both ways.
  join(*a, {{"u_b", b2->local_ticket()}});
  EXPECT_FALSE(a->has_peer(b1->local_ticket()));
  EXPECT_TRUE(a->has_peer(b2->local_ticket()));
  EXPECT_TRUE(eventually([&] { return a->receive_state().readers() == 0; }));
  join(*b2, {{"u_a", a->local_ticket()}});
  // The old endpoint keeps trying; none of it is heard.
  std::vector<MediaFrame> got;
  std::uint64_t seq = 2;
  ASSERT_TRUE(eventually([&] {
    join(*b1, {{"u_a", a->local_ticket()}});
    (void)b1->send_frame(frame("u_b", seq, MediaKind::Microphone));
    (void)b2->send_frame(frame("u_b", 100 + seq, MediaKind::Microphone));
    ++seq;
    for (auto& f : a->drain_received()) got.push_back(std::move(f));
    std::this_thread::sleep_for(5ms);
    return got.size() >= 3 && a->receive_state().connections_refused.load() >= 1;
  }));
  for (const auto& f : got) EXPECT_GE(f.sequence, 100u) << "a frame of the old endpoint";

  // u_b leaves: nobody is heard or sent to.
  join(*a, {});
  EXPECT_EQ(a->peer_count(), 0u);
  EXPECT_TRUE(eventually([&] { return a->receive_state().readers() == 0; }));
  (void)a->drain_received();
  for (int i = 0; i < 20; ++i) {
    (void)b2->send_frame(frame("u_b", 1000 + i, MediaKind::Microphone));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(a->drain_received().empty());
  EXPECT_FALSE(a->send_frame(frame("u_a", 1, MediaKind::Microphone)));
}

// Frames a member sent before it left and that were still queued when it
// left are never drained, not even once it is back: its new stay would
// otherwise begin with the end of its last one. Another member's queued
// frames stay, in order.
TEST(MediaAdmission, WhatALeaverLeftQueuedIsNotDrainedWhenItComesBack) {
  auto a = start_loopback();
  ASSERT_TRUE(a);
  RawSender b;
  RawSender c;
  join(*a, {{"u_b", b.ticket()}, {"u_c", c.ticket()}});
  ASSERT_TRUE(b.open(a->local_ticket()));
  ASSERT_TRUE(c.open(a->local_ticket()));
  ASSERT_TRUE(c.send(frame("u_c", 1, MediaKind::Camera)));
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(b.send(frame("u_b", seq, MediaKind::Camera)));
  }
  ASSERT_TRUE(c.send(frame("u_c", 2, MediaKind::Camera)));
  ASSERT_TRUE(eventually([&] { return a->receive_state().frames_decoded.load() == 5; }));

  // u_b leaves and comes back before anything was drained.
  join(*a, {{"u_c", c.ticket()}});
  join(*a, {{"u_b", b.ticket()}, {"u_c", c.ticket()}});
  ASSERT_TRUE(b.open(a->local_ticket()));  // its old connection was closed
  ASSERT_TRUE(b.send(frame("u_b", 0, MediaKind::Camera)));
  ASSERT_TRUE(c.send(frame("u_c", 3, MediaKind::Camera)));
  auto got = receive(*a, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], frame("u_c", 1, MediaKind::Camera));
  EXPECT_EQ(got[1], frame("u_c", 2, MediaKind::Camera));
  // The newest two in either order: they came on two connections.
  EXPECT_TRUE((got[2] == frame("u_b", 0, MediaKind::Camera) &&
               got[3] == frame("u_c", 3, MediaKind::Camera)) ||
              (got[3] == frame("u_b", 0, MediaKind::Camera) &&
               got[2] == frame("u_c", 3, MediaKind::Camera)));
  EXPECT_TRUE(a->drain_received().empty());
}

TEST(MediaAdmission, EarlyConnectionsAreHeldOutsideTheHandlerThreadsAndBounded) {
  auto a = start_loopback({.grace = 20s, .held_per_source = 100, .held_total = 100});
  ASSERT_TRUE(a);
  // More early connections than the router has handler threads: holding
  // them takes none.
  RawSender stranger;
  auto first = open_many(stranger.endpoint, a->local_ticket(), 70);
  ASSERT_EQ(first.size(), 70u);
  ASSERT_TRUE(eventually([&] { return a->receive_state().held() == 70; }));
  auto more = open_many(stranger.endpoint, a->local_ticket(), 40);
  ASSERT_TRUE(eventually([&] { return a->receive_state().connections_refused.load() == 10; }))
      << more.size() << " " << a->receive_state().connections_refused.load() << " "
      << a->receive_state().held() << " " << a->receive_state().connections_held.load();
  EXPECT_EQ(a->receive_state().held(), 100u);

  // A participant whose connection arrives before we connect back is heard
  // once it becomes a member.
  auto b = start_loopback({.grace = 20s, .held_per_source = 1});
  ASSERT_TRUE(b);
  RawSender early;
  ASSERT_TRUE(early.open(b->local_ticket()));
  ASSERT_TRUE(early.send(frame("u_e", 3, MediaKind::Camera)));
  ASSERT_TRUE(eventually([&] { return b->receive_state().held() == 1; }));
  RawSender over;  // the same source address: over the bound, closed at once
  auto refused = open_many(over.endpoint, b->local_ticket(), 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(RawSender::closed_within(refused[0], 10s));
  join(*b, {{"u_e", early.ticket()}});
  auto got = receive(*b, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "u_e");
  EXPECT_EQ(b->receive_state().held(), 0u);
}

TEST(MediaAdmission, AFloodOfStrangersDoesNotKeepParticipantsOut) {
  auto a = start_loopback();
  auto b = start_loopback();
  ASSERT_TRUE(a && b);
  std::atomic<int> opened{0};
  std::thread flood([&] {
    RawSender stranger;
    for (int round = 0; round < 10; ++round) {
      opened += static_cast<int>(open_many(stranger.endpoint, a->local_ticket(), 50).size());
    }
  });
  EXPECT_TRUE(eventually([&] { return opened.load() >= 100; }));
  std::vector<MediaFrame> at_a;
  std::vector<MediaFrame> at_b;
  std::uint64_t seq = 0;
  // As the call's pump does each frame, the peers are dialled again until a
  // dial holds: behind hundreds of strangers' handshakes on a loaded machine
  // the first may time out.
  EXPECT_TRUE(eventually(
      [&] {
        join(*a, {{"u_b", b->local_ticket()}});
        join(*b, {{"u_a", a->local_ticket()}});
        (void)a->send_frame(frame("u_a", seq, MediaKind::Microphone));
        (void)b->send_frame(frame("u_b", seq, MediaKind::Microphone));
        ++seq;
        for (auto& f : a->drain_received()) at_a.push_back(std::move(f));
        for (auto& f : b->drain_received()) at_b.push_back(std::move(f));
        std::this_thread::sleep_for(5ms);
        return at_a.size() >= 5 && at_b.size() >= 5;
      },
      60s));
  flood.join();
  EXPECT_GE(opened.load(), 400);
  EXPECT_LE(a->receive_state().held(), MediaAdmissionLimits{}.held_per_source);
  for (const auto& f : at_a) EXPECT_EQ(f.name, "u_b");
}

TEST(MediaAdmission, BrokenStreamsEndOnlyTheirOwnConnection) {
  auto a = start_loopback();
  ASSERT_TRUE(a);
  RawSender random;
  RawSender cut;
  RawSender huge;
  RawSender good;
  join(*a, {{"u_r", random.ticket()},
            {"u_x", cut.ticket()},
            {"u_h", huge.ticket()},
            {"u_g", good.ticket()}});
  for (RawSender* s : {&random, &cut, &huge, &good}) ASSERT_TRUE(s->open(a->local_ticket()));

  std::mt19937 rng(16);
  std::vector<std::uint8_t> noise(256 << 10);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(rng());
  noise[0] = 16;  // 16 bytes that decode to nothing, then whatever the noise says
  noise[1] = noise[2] = noise[3] = 0;
  (void)random.write(noise);  // the reader may stop before all of it is sent
  (void)random.stream.finish();
  auto whole = stream_bytes(frame("u_x", 1, MediaKind::Screen, 4096));
  ASSERT_TRUE(cut.write(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 2000)));
  ASSERT_TRUE(cut.stream.finish());  // the stream stops in the middle of a frame
  auto prefix = media_stream_prefix(static_cast<std::uint32_t>(MEDIA_STREAM_FRAME_LIMIT + 1));
  ASSERT_TRUE(huge.write({prefix.begin(), prefix.end()}));
  std::vector<std::uint8_t> zero_then_frame = {0, 0, 0, 0};
  auto g1 = stream_bytes(frame("u_g", 1, MediaKind::Microphone));
  zero_then_frame.insert(zero_then_frame.end(), g1.begin(), g1.end());
  ASSERT_TRUE(good.write(zero_then_frame));

  EXPECT_TRUE(random.closed_within(10s));
  EXPECT_TRUE(huge.closed_within(10s));
  EXPECT_TRUE(cut.closed_within(10s));
  ASSERT_TRUE(good.send(frame("u_g", 2, MediaKind::Microphone)));
  auto got = receive(*a, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], frame("u_g", 1, MediaKind::Microphone));
  EXPECT_EQ(got[1], frame("u_g", 2, MediaKind::Microphone));
  EXPECT_EQ(a->receive_state().readers(), 1u);
}

}  // namespace
}  // namespace chat
