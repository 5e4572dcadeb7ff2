#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scoped_env.hpp"
#include "media/call_peers.hpp"
#include "media/peer_transport.hpp"
#include "media/receiving.hpp"
#include "media/tests/peer_helpers.hpp"
#include "p2p/address.hpp"
#include "p2p/endpoint.hpp"

namespace chat {
namespace {

using namespace media_testing;
using zarn::testing::ScopedEnv;

TEST(PeerMediaTransport, StartFollowsTheDesktopSession) {
  const auto loopback = p2p::EndpointConfig::loopback();
  {
    ScopedEnv dbus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(media_desktop_session());
    auto t = start_media_transport(loopback);
    EXPECT_FALSE(t->is_networked());
    EXPECT_EQ(t->local_ticket(), "sim://local");
  }
  {
    ScopedEnv dbus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", "");  // empty counts as set
    auto t = start_media_transport(loopback);
    EXPECT_TRUE(t->is_networked());
    auto addr = p2p::parse_ticket(t->local_ticket());
    ASSERT_TRUE(addr) << t->local_ticket();
    ASSERT_EQ(addr->addrs.size(), 1u);
    EXPECT_TRUE(std::get<p2p::IpAddr>(addr->addrs[0]).addr.starts_with("127.0.0.1:"));
    // A fresh key, so a fresh ticket, at every start.
    auto other = start_media_transport(loopback);
    EXPECT_NE(other->local_ticket(), t->local_ticket());
  }
  {
    ScopedEnv dbus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    p2p::EndpointConfig bad = loopback;
    bad.bind_addrs = {"not-an-address"};
    auto t = start_media_transport(bad);  // the bind fails: calls stay local
    EXPECT_FALSE(t->is_networked());
    EXPECT_EQ(t->local_ticket(), "sim://local");
  }
  {
    ScopedEnv bind("ZARN_CHAT_MEDIA_BIND", "127.0.0.1:0,[::1]:0,");
    EXPECT_EQ(media_endpoint_config_from_env().bind_addrs,
              (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
  }
  {
    ScopedEnv bind("ZARN_CHAT_MEDIA_BIND", nullptr);
    EXPECT_EQ(media_endpoint_config_from_env().bind_addrs, p2p::EndpointConfig{}.bind_addrs);
  }
}

TEST(PeerMediaTransport, AFailedStartKeepsTheEndpointsCodeAndNamesTheStep) {
  p2p::EndpointConfig config = p2p::EndpointConfig::loopback();
  config.bind_addrs = {"not an address"};
  const auto t = PeerMediaTransport::start(config);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, p2p::Errc::invalid_config);
  EXPECT_EQ(t.error().text(), "bind: bad bind address: not an address");
}

TEST(PeerMediaTransport, TwoPeersExchangeEveryKindBothWaysInOrder) {
  auto a = start_loopback();
  auto b = start_loopback();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->is_networked());

  EXPECT_FALSE(a->connect(a->local_ticket()));
  EXPECT_FALSE(a->connect("sim://local"));
  EXPECT_FALSE(a->connect(""));
  EXPECT_FALSE(a->connect("{\"id\":\"00\",\"addrs\":[]}"));
  EXPECT_EQ(a->peer_count(), 0u);
  EXPECT_FALSE(a->send_frame(frame("u_a", 0, MediaKind::Microphone)));  // no peers

  EXPECT_EQ(a->writers_started(), 0u);  // none of those started a writer
  join(*a, {{"u_b", b->local_ticket()}});
  EXPECT_TRUE(a->connect(b->local_ticket()));  // already connected: one writer
  // a may also speak under a 256-byte name: the largest frame below.
  const std::string long_name(256, 'a');
  join(*b, {{"u_a", a->local_ticket()}, {long_name, a->local_ticket()}});
  EXPECT_EQ(a->writers_started(), 1u);
  EXPECT_EQ(a->peer_count(), 1u);
  EXPECT_TRUE(a->has_peer(b->local_ticket()));

  MediaFrame invalid = frame("u_a", 1, MediaKind::Camera);
  invalid.name.clear();
  EXPECT_FALSE(a->send_frame(invalid));

  constexpr std::uint64_t kFrames = 60;
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    const auto kind = static_cast<MediaKind>(i % 3);
    // Frames queue up while the handshake runs.
    EXPECT_TRUE(a->send_frame(frame("u_a", i, kind, 10 + i * 100)));
    EXPECT_TRUE(b->send_frame(frame("u_b", 1000 + i, kind, 5 + i)));
  }
  auto at_b = receive(*b, kFrames);
  auto at_a = receive(*a, kFrames);
  ASSERT_EQ(at_b.size(), kFrames);
  ASSERT_EQ(at_a.size(), kFrames);
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    const auto kind = static_cast<MediaKind>(i % 3);
    EXPECT_EQ(at_b[i], frame("u_a", i, kind, 10 + i * 100));
    EXPECT_EQ(at_a[i], frame("u_b", 1000 + i, kind, 5 + i));
  }
  // The largest frame travels too.
  MediaFrame largest = frame(long_name, 99, MediaKind::Screen, MEDIA_PAYLOAD_LIMIT);
  EXPECT_TRUE(a->send_frame(largest));
  auto big = receive(*b, 1);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0], largest);
  EXPECT_EQ(b->receive_state().frames_dropped.load(), 0u);
  EXPECT_EQ(a->writers_started(), 1u);
}

TEST(PeerMediaTransport, AReceivedFrameWakesTheReceiverWithTheFrameReadyToDrain) {
  // Outlives the transports: a reader may call the hook as it ends.
  struct Woken {
    std::atomic<int> count{0};
  };
  auto woken = std::make_shared<Woken>();
  auto a = start_loopback();
  auto b = start_loopback();
  ASSERT_TRUE(a && b);
  join(*a, {{"u_b", b->local_ticket()}});
  join(*b, {{"u_a", a->local_ticket()}});
  PeerMediaTransport* receiver = b.get();
  b->set_receive_wake([woken] { woken->count.fetch_add(1); });
  EXPECT_EQ(woken->count.load(), 0);

  ASSERT_TRUE(a->send_frame(frame("u_a", 0, MediaKind::Microphone)));
  ASSERT_TRUE(eventually([&] { return woken->count.load() >= 1; }));
  // The frame was queued before the wake: the drain that answers it has it.
  auto got = receiver->drain_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame("u_a", 0, MediaKind::Microphone));

  // Every frame wakes; a removed hook is not called again.
  ASSERT_TRUE(a->send_frame(frame("u_a", 1, MediaKind::Camera)));
  ASSERT_TRUE(eventually([&] { return woken->count.load() >= 2; }));
  b->set_receive_wake({});
  ASSERT_TRUE(a->send_frame(frame("u_a", 2, MediaKind::Microphone)));
  EXPECT_EQ(receive(*b, 2).size(), 2u);
  EXPECT_EQ(woken->count.load(), 2);
}

// A peer that takes the connection and its stream but reads nothing until
// told to; then it reads frames until it has seen `marker`.
struct StalledPeer {
  p2p::Endpoint endpoint = *p2p::Endpoint::bind(p2p::EndpointConfig::loopback());
  std::optional<p2p::Router> router{std::in_place, endpoint};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag released_once;
  std::mutex m;
  std::vector<std::uint64_t> sequences;
  std::atomic<bool> saw_marker{false};
  std::uint64_t marker = 0;

  ~StalledPeer() {
    let_read();
    router.reset();  // joins the handler before what it uses goes away
  }
  void let_read() {
    std::call_once(released_once, [this] { release.set_value(); });
  }

  std::string start(std::uint64_t marker_sequence) {
    marker = marker_sequence;
    router->accept(std::string(MEDIA_ALPN), [this](p2p::Connection c) {
      auto rs = c.accept_uni();
      if (!rs) return;
      released.wait();
      (void)read_media_stream(
          [&](std::span<std::uint8_t> out) { return rs->read_exact(out).has_value(); },
          [&](MediaFrame f) {
            std::lock_guard lock(m);
            sequences.push_back(f.sequence);
            if (f.sequence == marker) saw_marker = true;
            return !saw_marker;
          });
    });
    EXPECT_TRUE(router->spawn());
    return *p2p::write_ticket(endpoint.addr());
  }
};

TEST(PeerMediaTransport, AFullPeerQueueMissesFramesTheOtherPeerGetsAll) {
  auto a = start_loopback();
  auto b = start_loopback();
  ASSERT_TRUE(a && b);
  StalledPeer c;
  const std::uint64_t kMarker = 1'000'000;
  const std::string c_ticket = c.start(kMarker);
  join(*a, {{"u_b", b->local_ticket()}, {"u_c", c_ticket}});
  join(*b, {{"u_a", a->local_ticket()}});
  EXPECT_EQ(a->peer_count(), 2u);

  // Far more than the stalled peer's queue and stream windows can hold
  // (about 384 frames of this size).
  constexpr std::uint64_t kFrames = 576;
  constexpr std::size_t kPayload = 64 << 10;
  std::uint64_t received_by_b = 0;
  for (std::uint64_t i = 0; i < kFrames; i += 64) {
    for (std::uint64_t k = i; k < i + 64; ++k) {
      ASSERT_TRUE(a->send_frame(frame("u_a", k, MediaKind::Screen, kPayload))) << k;
    }
    auto got = receive(*b, 64);
    ASSERT_EQ(got.size(), 64u);
    for (const auto& f : got) EXPECT_EQ(f.sequence, received_by_b++);
  }
  EXPECT_EQ(a->peer_count(), 2u);

  // Let the stalled peer read; the marker gets through once its queue has room.
  c.let_read();
  std::uint64_t marker_sends = 0;
  EXPECT_TRUE(eventually([&] {
    if (c.saw_marker) return true;
    (void)a->send_frame(frame("u_a", kMarker, MediaKind::Screen, 8));
    ++marker_sends;
    std::this_thread::sleep_for(20ms);
    return false;
  }));
  std::lock_guard lock(c.m);
  ASSERT_FALSE(c.sequences.empty());
  std::uint64_t below_marker = 0;
  for (std::size_t i = 0; i < c.sequences.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(c.sequences[i - 1], c.sequences[i]);
    }
    if (c.sequences[i] < kMarker) ++below_marker;
  }
  EXPECT_LT(below_marker, kFrames);  // it missed frames
  RecordProperty("stalled_peer_got", std::to_string(below_marker));
  EXPECT_EQ(c.sequences.front(), 0u);
}

TEST(PeerMediaTransport, APeerThatGoesAwayIsDroppedWithoutBlocking) {
  auto a = start_loopback();
  auto b = start_loopback();
  ASSERT_TRUE(a && b);
  const std::string b_ticket = b->local_ticket();
  join(*a, {{"u_b", b_ticket}});
  join(*b, {{"u_a", a->local_ticket()}});
  ASSERT_TRUE(a->send_frame(frame("u_a", 0, MediaKind::Microphone)));
  ASSERT_EQ(receive(*b, 1).size(), 1u);
  ASSERT_TRUE(b->send_frame(frame("u_b", 0, MediaKind::Microphone)));
  ASSERT_EQ(receive(*a, 1).size(), 1u);

  b.reset();  // the peer goes away

  // Every call of the UI thread keeps returning at once while the writer
  // notices the closed connection; the send after that drops the peer.
  auto slowest = Clock::duration::zero();
  std::uint64_t seq = 1;
  const bool dropped = eventually([&] {
    const auto t0 = Clock::now();
    const bool accepted = a->send_frame(frame("u_a", seq++, MediaKind::Camera, 4096));
    (void)a->drain_received();
    slowest = std::max(slowest, Clock::now() - t0);
    return !accepted && a->peer_count() == 0;
  });
  EXPECT_TRUE(dropped);
  EXPECT_LT(slowest, 2s);  // nothing waited for the network
  EXPECT_FALSE(a->has_peer(b_ticket));

  // The next connect with the ticket starts a new writer (which will not get
  // through: nobody listens any more); the transport still drops at once.
  EXPECT_TRUE(a->connect(b_ticket));
  EXPECT_EQ(a->writers_started(), 2u);
  const auto t0 = Clock::now();
  a.reset();
  EXPECT_LT(Clock::now() - t0, 10s);
}

TEST(PeerMediaTransport, StreamFramingOnTheReceivingSide) {
  auto a = start_loopback();
  ASSERT_TRUE(a);
  RawSender d;
  join(*a, {{"u_d", d.ticket()}});
  ASSERT_TRUE(d.open(a->local_ticket()));
  std::vector<std::uint8_t> bytes = {0, 0, 0, 0};  // a zero length is skipped
  auto f1 = stream_bytes(frame("u_d", 1, MediaKind::Camera));
  bytes.insert(bytes.end(), f1.begin(), f1.end());
  std::vector<std::uint8_t> junk = {5, 0, 0, 0, 9, 9, 9, 9, 9};  // undecodable: skipped
  bytes.insert(bytes.end(), junk.begin(), junk.end());
  auto f2 = stream_bytes(frame("u_d", 2, MediaKind::Screen));
  bytes.insert(bytes.end(), f2.begin(), f2.end());
  auto too_large = media_stream_prefix(static_cast<std::uint32_t>(MEDIA_STREAM_FRAME_LIMIT + 1));
  bytes.insert(bytes.end(), too_large.begin(), too_large.end());
  auto f3 = stream_bytes(frame("u_d", 3, MediaKind::Microphone));
  bytes.insert(bytes.end(), f3.begin(), f3.end());
  ASSERT_TRUE(d.write(bytes));

  auto got = receive(*a, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], frame("u_d", 1, MediaKind::Camera));
  EXPECT_EQ(got[1], frame("u_d", 2, MediaKind::Screen));
  // The oversized length ended the reading and the connection goes.
  auto closed = std::async(std::launch::async, [&] { return d.connection.wait_closed(); });
  EXPECT_EQ(closed.wait_for(20s), std::future_status::ready);
  d.endpoint.close();
  EXPECT_TRUE(a->drain_received().empty());
  EXPECT_EQ(a->receive_state().frames_decoded.load(), 2u);
}

// The incoming queue holds 128 frames and a drain takes 64 at a time. A
// reader that finds it full never waits: the oldest waiting media frame
// makes room, and a lost camera frame names its sender for a key frame
// request. Key frame requests themselves are never the ones dropped.
TEST(PeerMediaTransport, AFullIncomingQueueDropsItsOldestAtOnceAndDrains64AtATime) {
  struct Case {
    const char* what;
    MediaKind kind;
    std::vector<std::string> video_losses;
  };
  const Case cases[] = {
      {"microphone", MediaKind::Microphone, {}},
      {"camera", MediaKind::Camera, {"u_d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = start_loopback();
    ASSERT_TRUE(a);
    RawSender d;
    join(*a, {{"u_d", d.ticket()}});
    ASSERT_TRUE(d.open(a->local_ticket()));
    MediaFrame request = frame("u_d", 0, MediaKind::Camera);
    request.payload = key_frame_request_payload("u_a");
    std::vector<std::uint8_t> bytes = stream_bytes(request);
    for (std::uint64_t i = 1; i <= 200; ++i) {
      auto f = stream_bytes(frame("u_d", i, c.kind));
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(d.write(bytes));
    // Nobody drains, yet the reader reads everything. A frame is counted
    // read before it is queued, and a drop once the queue made room: the
    // last frame's drop may still be on its way when the last read counts.
    const auto& counters = a->receive_state();
    ASSERT_TRUE(eventually([&] {
      return counters.frames_decoded.load() == 201 && counters.frames_dropped.load() >= 73;
    }));
    EXPECT_EQ(counters.frames_dropped.load(), 73u);
    EXPECT_EQ(a->take_video_losses(), c.video_losses);
    EXPECT_TRUE(a->take_video_losses().empty());
    std::vector<MediaFrame> got;
    for (std::size_t size : {64u, 64u, 0u}) {
      auto batch = a->drain_received();
      ASSERT_EQ(batch.size(), size);
      for (auto& f : batch) got.push_back(std::move(f));
    }
    // The request, then the newest 127 frames in order.
    ASSERT_EQ(got.size(), 128u);
    EXPECT_TRUE(is_key_frame_request(got[0]));
    for (std::uint64_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].sequence, 73 + i);
  }
}

// A receiver that falls behind for 2 s (it drains less than arrives) and
// then keeps up again gets, after the one queue's worth it kept, only what
// was sent since: the delay of the spell does not stay behind in the
// connection, where the stream's window would hold seconds of it.
TEST(PeerMediaTransport, AReceiverThatFallsBehindCatchesUpWithoutAddedDelay) {
  auto a = start_loopback();
  auto b = start_loopback();
  ASSERT_TRUE(a && b);
  join(*a, {{"u_b", b->local_ticket()}});
  join(*b, {{"u_a", a->local_ticket()}});

  // b sends a microphone frame and a camera frame of 4 KiB in turn every
  // 2 ms, a busy call at several times its rate; the payload says when.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread sender([&] {
    for (std::uint64_t seq = 0; !stop.load(); ++seq) {
      const auto kind = seq % 2 == 0 ? MediaKind::Microphone : MediaKind::Camera;
      MediaFrame f = frame("u_b", seq, kind, kind == MediaKind::Camera ? 4096 : 64);
      const auto at = Clock::now().time_since_epoch().count();
      std::memcpy(f.payload.data(), &at, sizeof at);
      (void)b->send_frame(std::move(f));
      sent.store(seq + 1);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto age_of = [](const MediaFrame& f) {
    Clock::rep at = 0;
    std::memcpy(&at, f.payload.data(), sizeof at);
    return Clock::now() - Clock::time_point(Clock::duration(at));
  };
  // Keeping up: how old frames are when they arrive on this machine now.
  std::vector<Clock::duration> before;
  ASSERT_TRUE(eventually([&] {
    for (const MediaFrame& f : a->drain_received()) before.push_back(age_of(f));
    std::this_thread::sleep_for(20ms);
    return before.size() >= 100;
  }));

  // The slow drain: one batch every 200 ms, less than arrives, for 2 s and
  // on until the queue has overflowed by two frames (a loaded machine may
  // send slower). The queue holds the kinds in turn, so two of its oldest
  // lost are one of each kind.
  const auto spell_start = Clock::now();
  while (Clock::now() - spell_start < 2s ||
         (a->receive_state().frames_dropped.load() < 2 && Clock::now() - spell_start < 30s)) {
    std::this_thread::sleep_for(200ms);
    (void)a->drain_received();
  }
  const std::uint64_t sent_at_resume = sent.load();

  // Keeping up again, a batch every 20 ms as the window's frames do.
  std::uint64_t from_the_spell = 0;
  std::vector<Clock::duration> ages;
  ASSERT_TRUE(eventually([&] {
    for (const MediaFrame& f : a->drain_received()) {
      if (f.sequence < sent_at_resume) {
        ++from_the_spell;
      } else {
        ages.push_back(age_of(f));
      }
    }
    std::this_thread::sleep_for(20ms);
    return ages.size() >= 300;
  }));
  stop = true;
  sender.join();
  // Besides our queue's worth, only what was still on its way (b's own
  // queue to us, on a loaded machine) may date from the spell.
  EXPECT_LE(from_the_spell, 2 * MEDIA_QUEUE_CAPACITY + 8);
  EXPECT_GT(a->receive_state().frames_dropped.load(), 0u);
  EXPECT_FALSE(a->take_video_losses().empty());
  // The newest frames after the catch-up carry no more than 100 ms of delay
  // beyond what frames carried before the spell (medians, so that a moment
  // of a loaded machine does not count as delay left by the spell).
  auto median = [](std::vector<Clock::duration> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  EXPECT_LT(median({ages.end() - 100, ages.end()}) - median(before), 100ms);
}

}  // namespace
}  // namespace chat
