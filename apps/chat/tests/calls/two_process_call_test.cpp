// Two processes in a call over loopback QUIC, each a headless live ChatApp
// with its own data directory and document, with GStreamer's test sources
// behind the microphone and the camera. The test carries each side's
// document changes to the other.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "call_driver.hpp"
#include "services.hpp"

namespace chat::calls {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "c_twoprocess";

struct Call {
  fs::path root = fs::temp_directory_path() / ("zarn_chat_call_" + std::to_string(::getpid()));
  std::unique_ptr<CallPeer> a;
  std::unique_ptr<CallPeer> b;
  std::string a_id;
  std::string b_id;

  Call() { fs::remove_all(root); }
  ~Call() {
    a.reset();
    b.reset();
    fs::remove_all(root);
  }

  std::unique_ptr<CallPeer> start(const char* name, const std::vector<std::string>& env = {}) {
    return std::make_unique<CallPeer>(ZARN_CHAT_CALL_PEER, root / name, env);
  }
  // a and b in the call, b from a copy of a's document.
  bool join_both() {
    a_id = a->id();
    b_id = b->id();
    return !a_id.empty() && a_id != b_id && a->ask("go") == "OK" &&
           a->ask("channel " + std::string(kChannel)) == "OK" &&
           a->ask("join " + std::string(kChannel)) == "OK" && carry_changes(*a, {b.get()}) &&
           b->ask("go") == "OK" && b->ask("join " + std::string(kChannel)) == "OK" && exchange();
  }
  // Each side's changes reach the other.
  bool exchange() { return carry_changes(*a, {b.get()}) && carry_changes(*b, {a.get()}); }
};

std::uint64_t value(CallPeer& p, const std::string& key) {
  return p.stats()[key];
}

// True when the counter `key` of `p` comes to rest: it does not move for
// `quiet`. What was already in flight may still arrive first, later on a
// busy machine, so the quiet spell is awaited within `limit`; a stream that
// keeps flowing never gives one.
bool stays_still(CallPeer& p, const std::string& key, std::chrono::milliseconds quiet = 1000ms,
                 std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto before = value(p, key);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(quiet);
    const auto now = value(p, key);
    if (now == before) return true;
    before = now;
  }
  return false;
}

bool grows(CallPeer& p, const std::string& key, std::chrono::milliseconds limit = 30s) {
  const auto before = value(p, key);
  return wait_for([&] { return value(p, key) > before; }, limit);
}

TEST(TwoProcessCall, HearAndSeeMuteDeafenLeaveRejoinAndRestart) {
  Call call;
  call.a = call.start("a");
  call.b = call.start("b");
  ASSERT_TRUE(call.a->running() && call.b->running());
  call.a_id = call.a->id();
  call.b_id = call.b->id();
  ASSERT_FALSE(call.a_id.empty());
  ASSERT_NE(call.a_id, call.b_id);
  CallPeer& a = *call.a;

  // b starts from a copy of a's document.
  ASSERT_EQ(a.ask("go"), "OK");
  ASSERT_EQ(a.ask("channel " + std::string(kChannel)), "OK");
  ASSERT_EQ(a.ask("join " + std::string(kChannel)), "OK");
  ASSERT_TRUE(carry_changes(a, {call.b.get()}));
  ASSERT_EQ(call.b->ask("go"), "OK");
  ASSERT_EQ(call.b->ask("join " + std::string(kChannel)), "OK");
  ASSERT_TRUE(call.exchange());

  // Both hear real Opus audio and see 640 x 480 H.264 pictures.
  const std::string samples_of_b = "samples." + call.b_id;
  const std::string samples_of_a = "samples." + call.a_id;
  const std::string pictures_of_b = "pictures." + call.b_id;
  const std::string pictures_of_a = "pictures." + call.a_id;
  ASSERT_TRUE(wait_for([&] {
    auto sa = a.stats();
    auto sb = call.b->stats();
    return sa[samples_of_b] > 0 && sb[samples_of_a] > 0 && sa[pictures_of_b] > 0 &&
           sb[pictures_of_a] > 0;
  })) << a.ask("stats")
      << "\n"
      << call.b->ask("stats");
  EXPECT_EQ(a.picture_size(call.b_id), "640x480");
  EXPECT_EQ(call.b->picture_size(call.a_id), "640x480");

  // Mute, deafen and camera off act within a few frames.
  const std::string mic_of_a = "recv.Microphone." + call.a_id;
  ASSERT_EQ(a.ask("set muted 1"), "OK");
  EXPECT_TRUE(stays_still(*call.b, mic_of_a));
  ASSERT_EQ(a.ask("set muted 0"), "OK");
  EXPECT_TRUE(grows(*call.b, samples_of_a));
  ASSERT_EQ(call.b->ask("set deafened 1"), "OK");
  EXPECT_TRUE(stays_still(*call.b, samples_of_a));
  EXPECT_TRUE(grows(*call.b, mic_of_a));  // still arriving, not played
  ASSERT_EQ(call.b->ask("set deafened 0"), "OK");
  EXPECT_TRUE(grows(*call.b, samples_of_a));
  ASSERT_EQ(a.ask("set camera_off 1"), "OK");
  EXPECT_TRUE(stays_still(*call.b, pictures_of_a));
  ASSERT_EQ(a.ask("set camera_off 0"), "OK");
  EXPECT_TRUE(grows(*call.b, pictures_of_a));

  // Leave and rejoin: every kind resumes both ways.
  ASSERT_EQ(call.b->ask("leave"), "OK");
  ASSERT_TRUE(call.exchange());
  EXPECT_TRUE(stays_still(a, "recv.Microphone." + call.b_id));
  ASSERT_EQ(call.b->ask("join " + std::string(kChannel)), "OK");
  ASSERT_TRUE(call.exchange());
  EXPECT_TRUE(grows(a, samples_of_b));
  EXPECT_TRUE(grows(a, pictures_of_b));
  EXPECT_TRUE(grows(*call.b, samples_of_a));
  EXPECT_TRUE(grows(*call.b, pictures_of_a));

  // b is killed and restarted with the same data directory: the same user
  // with a new ticket, reached again.
  call.b->kill_now();
  call.b = call.start("b");
  ASSERT_EQ(call.b->id(), call.b_id);
  ASSERT_TRUE(carry_changes(a, {call.b.get()}));
  ASSERT_EQ(call.b->ask("go"), "OK");
  ASSERT_EQ(call.b->ask("join " + std::string(kChannel)), "OK");
  ASSERT_TRUE(call.exchange());
  EXPECT_TRUE(grows(a, samples_of_b));
  EXPECT_TRUE(grows(a, pictures_of_b));
  EXPECT_TRUE(wait_for([&] { return value(*call.b, samples_of_a) > 0; }));
  EXPECT_TRUE(wait_for([&] { return value(*call.b, pictures_of_a) > 0; }));
}

// One side shares its screen through the desktop portal (a private bus with
// the mock portal, PipeWire with a fake screen node); the other gets its
// pictures at the share's 1280 x 960. Pressing the control again stops the
// share: the capture and its portal session close and no picture follows.
TEST(TwoProcessCall, AScreenShareReachesTheOtherSideAndStoppingClosesIt) {
#ifdef ZARN_SANITIZE
  // Under the sanitizers PipeWire's fake screen delivers its first picture and
  // then none within the bound; the release pass runs this share end to end.
  GTEST_SKIP() << "runs in the release build only";
#endif
  testing::TempDir dir;
  auto bus = testing::PrivateBus::start(dir.path());
  ASSERT_TRUE(bus) << "dbus-daemon did not start";
  auto pipewire = testing::PrivatePipeWire::start(dir.path(), bus->address());
  ASSERT_TRUE(pipewire) << "PipeWire with a fake screen did not start";
  ASSERT_TRUE(bus->start_portal(R"({"nodes": [)" + std::to_string(pipewire->screen_node()) + "]}"));

  Call call;
  call.a = call.start("a", {"DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                            "XDG_RUNTIME_DIR=" + dir.path(), "PIPEWIRE_REMOTE="});
  call.b = call.start("b");
  ASSERT_TRUE(call.a->running() && call.b->running());
  ASSERT_TRUE(call.join_both());
  CallPeer& a = *call.a;
  CallPeer& b = *call.b;
  const std::string screens_of_a = "screens." + call.a_id;

  ASSERT_EQ(a.ask("share"), "OK");
  ASSERT_TRUE(wait_for([&] { return value(a, "sharing") == 1; }, 60s)) << a.ask("stats");
  ASSERT_TRUE(wait_for([&] { return value(b, screens_of_a) >= 3; }, 60s)) << b.ask("stats");
  EXPECT_EQ(b.picture_size(call.a_id, "screens."), "1280x960");
  // The camera goes on beside the screen.
  EXPECT_TRUE(grows(b, "pictures." + call.a_id));

  ASSERT_EQ(a.ask("share"), "OK");  // the same control stops it
  EXPECT_EQ(value(a, "sharing"), 0u);
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& [name, args] : bus->portal_calls()) {
          if (name == "SessionClose") return true;
        }
        return false;
      },
      20s));
  EXPECT_TRUE(stays_still(b, screens_of_a));
  EXPECT_TRUE(grows(b, "pictures." + call.a_id));
}

}  // namespace
}  // namespace chat::calls
