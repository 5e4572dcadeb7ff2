// Three processes in a call over loopback QUIC, each a headless live ChatApp
// with its own document and GStreamer's test sources behind the microphone
// and the camera. One of them shares its screen, leaves and comes back,
// once with its participant entry reaching the others 6 s after its
// connections, once with the entry there before it connects.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "call_driver.hpp"
#include "services.hpp"

namespace chat::calls {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kChannel = "c_threeprocess";

struct Trio {
  fs::path root = fs::temp_directory_path() / ("zarn_chat_call3_" + std::to_string(::getpid()));
  std::unique_ptr<CallPeer> a;
  std::unique_ptr<CallPeer> b;
  std::unique_ptr<CallPeer> c;  // the one who leaves and rejoins
  std::string a_id;
  std::string b_id;
  std::string c_id;

  Trio() { fs::remove_all(root); }
  ~Trio() {
    a.reset();
    b.reset();
    c.reset();
    fs::remove_all(root);
  }
};

// Every direction between the three: (listener, sender id).
struct Direction {
  CallPeer* to;
  std::string from;
  std::string label;  // "b->a": from b to a
};

// The samples decoded and pictures shown in each direction, asking every
// listener at once.
std::vector<std::pair<std::uint64_t, std::uint64_t>> heard_and_seen(
    const std::vector<Direction>& directions) {
  std::vector<CallPeer*> listeners;
  for (const Direction& d : directions) {
    if (std::ranges::find(listeners, d.to) == listeners.end()) listeners.push_back(d.to);
  }
  auto answers = stats_of(listeners);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const Direction& d : directions) {
    auto& s =
        answers[static_cast<std::size_t>(std::ranges::find(listeners, d.to) - listeners.begin())];
    out.emplace_back(s["samples." + d.from], s["pictures." + d.from]);
  }
  return out;
}

// Waits until, in every direction, both audio and pictures moved past what
// they were when called; how long after `since` that was, or nothing. Says
// when each direction's audio and pictures came, so that a slow rejoin
// shows which of them held it up.
std::optional<Clock::duration> every_direction_flows(const std::vector<Direction>& directions,
                                                     Clock::time_point since) {
  const auto before = heard_and_seen(directions);
  std::vector<std::optional<Clock::duration>> heard(directions.size());
  std::vector<std::optional<Clock::duration>> seen(directions.size());
  std::optional<Clock::duration> took;
  const bool all = wait_for(
      [&] {
        const auto now = heard_and_seen(directions);
        const auto at = Clock::now() - since;
        for (std::size_t i = 0; i < directions.size(); ++i) {
          if (!heard[i] && now[i].first > before[i].first) heard[i] = at;
          if (!seen[i] && now[i].second > before[i].second) seen[i] = at;
        }
        for (std::size_t i = 0; i < directions.size(); ++i) {
          if (!heard[i] || !seen[i]) return false;
        }
        took = at;
        return true;
      },
      60s);
  auto ms = [](const std::optional<Clock::duration>& d) {
    return d ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count())
             : std::string("-");
  };
  std::string line = "heard/seen (ms):";
  for (std::size_t i = 0; i < directions.size(); ++i) {
    line += " " + directions[i].label + " " + ms(heard[i]) + "/" + ms(seen[i]);
  }
  std::printf("%s\n", line.c_str());
  return all ? took : std::nullopt;
}

// True once `p` keeps no playback, decoder or screen receiver for `sender`.
bool released(CallPeer& p, const std::string& sender) {
  return wait_for([&] {
    auto s = p.stats();
    return s["playback." + sender] == 0 && s["decoder." + sender] == 0 &&
           s["receiver." + sender] == 0;
  });
}

TEST(ThreeProcessCall, ALeaverIsReleasedAndARejoinerFlowsAgainWhateverComesFirst) {
#ifdef ZARN_SANITIZE
  // The fake screen stalls under the sanitizers (see the screen-share tests).
  constexpr bool share = false;
#else
  constexpr bool share = true;
#endif
  testing::TempDir dir;
  std::optional<testing::PrivateBus> bus;
  std::optional<testing::PrivatePipeWire> pipewire;
  std::vector<std::string> c_env;
  if (share) {
    bus = testing::PrivateBus::start(dir.path());
    ASSERT_TRUE(bus) << "dbus-daemon did not start";
    pipewire = testing::PrivatePipeWire::start(dir.path(), bus->address());
    ASSERT_TRUE(pipewire) << "PipeWire with a fake screen did not start";
    ASSERT_TRUE(
        bus->start_portal(R"({"nodes": [)" + std::to_string(pipewire->screen_node()) + "]}"));
    // As in the two-process share: the camera stays GStreamer's test source.
    c_env = {"DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "XDG_RUNTIME_DIR=" + dir.path().string(),
             "PIPEWIRE_REMOTE=", "GST_PLUGIN_FEATURE_RANK=pipewiresrc:none"};
  }

  Trio t;
  t.a = std::make_unique<CallPeer>(ZARN_CHAT_CALL_PEER, t.root / "a");
  t.b = std::make_unique<CallPeer>(ZARN_CHAT_CALL_PEER, t.root / "b");
  t.c = std::make_unique<CallPeer>(ZARN_CHAT_CALL_PEER, t.root / "c", c_env);
  CallPeer& a = *t.a;
  CallPeer& b = *t.b;
  CallPeer& c = *t.c;
  ASSERT_TRUE(a.running() && b.running() && c.running());
  t.a_id = a.id();
  t.b_id = b.id();
  t.c_id = c.id();
  ASSERT_FALSE(t.a_id.empty() || t.b_id.empty() || t.c_id.empty());
  const std::string join = std::string("join ") + kChannel;

  ASSERT_EQ(a.ask("go"), "OK");
  ASSERT_EQ(a.ask(std::string("channel ") + kChannel), "OK");
  ASSERT_EQ(a.ask(join), "OK");
  ASSERT_TRUE(carry_changes(a, {&b, &c}));
  for (CallPeer* p : {&b, &c}) {
    ASSERT_EQ(p->ask("go"), "OK");
    ASSERT_EQ(p->ask(join), "OK");
  }
  ASSERT_TRUE(carry_changes(b, {&a, &c}));
  ASSERT_TRUE(carry_changes(c, {&a, &b}));

  const std::vector<Direction> all = {{&a, t.b_id, "b->a"}, {&a, t.c_id, "c->a"},
                                      {&b, t.a_id, "a->b"}, {&b, t.c_id, "c->b"},
                                      {&c, t.a_id, "a->c"}, {&c, t.b_id, "b->c"}};
  ASSERT_TRUE(every_direction_flows(all, Clock::now())) << a.ask("stats") << "\n"
                                                        << b.ask("stats") << "\n"
                                                        << c.ask("stats");

  if (share) {
    ASSERT_EQ(c.ask("share"), "OK");
    ASSERT_TRUE(wait_for(
        [&] { return a.stats()["screens." + t.c_id] >= 1 && b.stats()["screens." + t.c_id] >= 1; },
        60s))
        << a.ask("stats") << "\n"
        << c.ask("stats");
    EXPECT_EQ(a.stats()["receiver." + t.c_id], 1u);
  }
  for (CallPeer* p : {&a, &b}) {
    auto s = p->stats();
    EXPECT_EQ(s["playback." + t.c_id], 1u);
    EXPECT_EQ(s["decoder." + t.c_id], 1u);
  }

  enum class First { connection, entry };
  for (const First first : {First::connection, First::entry}) {
    const bool entry_late = first == First::connection;
    SCOPED_TRACE(entry_late ? "the entry 6 s after the connection" : "the entry first");

    // c leaves: as soon as they learn of it, a and b let go of everything
    // they kept for c.
    ASSERT_EQ(c.ask("leave"), "OK");
    ASSERT_TRUE(carry_changes(c, {&a, &b}));
    for (CallPeer* p : {&a, &b}) EXPECT_TRUE(released(*p, t.c_id)) << p->ask("stats");

    Clock::time_point listed;
    if (entry_late) {
      // c rejoins and dials a and b at once; they learn of it 6 s later.
      ASSERT_EQ(c.ask(join), "OK");
      std::this_thread::sleep_for(6s);
      ASSERT_TRUE(carry_changes(c, {&a, &b}));
      listed = Clock::now();
    } else {
      // c's entry reaches a and b before c runs a frame: they dial c first.
      ASSERT_EQ(c.ask("pause"), "OK");
      ASSERT_EQ(c.ask(join), "OK");
      ASSERT_TRUE(carry_changes(c, {&a, &b}));
      std::this_thread::sleep_for(500ms);
      listed = Clock::now();
      ASSERT_EQ(c.ask("go"), "OK");
      // That frame starts c's media again: part of the time it takes.
      std::printf("c's first frame back answered %lld ms after c was listed\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - listed)
                          .count()));
    }
    const auto took = every_direction_flows(all, listed);
    ASSERT_TRUE(took) << a.ask("stats") << "\n" << b.ask("stats") << "\n" << c.ask("stats");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*took).count();
    std::printf("every direction flowing again %lld ms after c was listed (%s)\n",
                static_cast<long long>(ms), entry_late ? "entry 6 s late" : "entry first");
    RecordProperty(entry_late ? "rejoin_entry_late_ms" : "rejoin_entry_first_ms",
                   static_cast<int>(ms));
    // Measured within a second on a quiet machine; the bound here leaves
    // room for a loaded one.
    EXPECT_LT(*took, 10s);
  }
}

}  // namespace
}  // namespace chat::calls
