#include "audio/portal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "base/testing/scoped_env.hpp"
#include "services.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using zarn::testing::ScopedEnv;

// Every step succeeds, no delays, no errors; each case changes only what
// it names.
std::string behaviour(const std::string& changes) {
  return R"({"responses": {}, "delays_ms": {}, "errors": [], "nodes": [36, 99])" +
         (changes.empty() ? std::string() : ", " + changes) + "}";
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testing::PrivateBus::start(dir_.path());
    ASSERT_TRUE(bus) << "dbus-daemon did not start";
    bus_.emplace(std::move(*bus));
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
  }

  bool start_portal(const std::string& parameters = behaviour("")) {
    return bus_->start_portal(parameters);
  }

  std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const auto& [name, args] : bus_->portal_calls()) names.push_back(name);
    return names;
  }

  // The portal's calls once `done` holds for them, or as they stand after a
  // generous bound (a loaded machine delays what the mock records).
  template <class F>
  std::vector<std::string> calls_once(F&& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    auto names = call_names();
    while (!done(names) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      names = call_names();
    }
    return names;
  }

  testing::TempDir dir_;
  std::optional<testing::PrivateBus> bus_;
  std::optional<ScopedEnv> env_;
};

TEST_F(PortalTest, ChoosingGivesTheFirstStreamsNodeWithTheExactOptions) {
  ASSERT_TRUE(start_portal());
  auto source = run_screen_cast_portal(5s);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->node, 36u);
  EXPECT_EQ(source->width, 1280u);
  EXPECT_EQ(source->height, 960u);
  ASSERT_TRUE(source->session);
  EXPECT_EQ(call_names(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start"}));

  // Monitor and window, the cursor in the picture, one source, nothing
  // persisted and no restore token; the handle token is fresh each time.
  auto options = bus_->select_sources_options();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(
      std::regex_replace(options[0], std::regex("handle_token='[A-Za-z0-9_]+'"), "handle_token=T"),
      "cursor_mode=uint32 2 handle_token=T multiple=false persist_mode=uint32 0 types=uint32 3");

  // The session stays open while the source is held and is closed with it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(call_names().size(), 3u);
  source.reset();
  std::vector<std::string> names;
  EXPECT_TRUE(std::ranges::any_of(std::vector<int>(50), [&](int) {
    std::this_thread::sleep_for(20ms);
    names = call_names();
    return names.size() == 4;
  }));
  EXPECT_EQ(names.back(), "SessionClose");
}

// Every way the exchange can fail gives nothing; a session made on the way
// is closed again.
TEST_F(PortalTest, FailuresGiveNothingAndCloseTheSession) {
  ASSERT_TRUE(start_portal());
  struct Case {
    const char* name;
    std::string behaviour;
    std::chrono::milliseconds limit;
    bool session_made;
  };
  const std::vector<Case> cases = {
      {"create cancelled", behaviour(R"("responses": {"CreateSession": 1})"), 5000ms, false},
      {"create other", behaviour(R"("responses": {"CreateSession": 2})"), 5000ms, false},
      {"select cancelled", behaviour(R"("responses": {"SelectSources": 1})"), 5000ms, true},
      {"select other", behaviour(R"("responses": {"SelectSources": 2})"), 5000ms, true},
      {"start cancelled", behaviour(R"("responses": {"Start": 1})"), 5000ms, true},
      {"start other", behaviour(R"("responses": {"Start": 2})"), 5000ms, true},
      {"no streams", behaviour(R"("nodes": [])"), 5000ms, true},
      {"method error", behaviour(R"("errors": ["SelectSources"])"), 5000ms, true},
      {"time-out", behaviour(R"("delays_ms": {"Start": 3000})"), 300ms, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(bus_->configure_portal(c.behaviour)) << c.name;
    const std::size_t before = call_names().size();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_screen_cast_portal(c.limit)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << c.name;
    // A close that is due is awaited; one that must not come gets a moment
    // to show itself.
    if (!c.session_made) std::this_thread::sleep_for(100ms);
    auto names = calls_once([&](const std::vector<std::string>& n) {
      return !c.session_made ||
             std::count(n.begin() + static_cast<long>(before), n.end(), "SessionClose") >= 1;
    });
    const bool closed = std::count(names.begin() + static_cast<long>(before), names.end(),
                                   std::string("SessionClose")) == 1;
    EXPECT_EQ(closed, c.session_made) << c.name;
  }
}

TEST_F(PortalTest, NoPortalOrNoBusGivesNothingAtOnce) {
  EXPECT_FALSE(run_screen_cast_portal(5s)) << "no portal on the bus";
  testing::TempDir empty;
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", empty.path().c_str());
  EXPECT_FALSE(run_screen_cast_portal(5s)) << "no session bus";
}

// The exchange runs on a worker: the caller goes on drawing frames while
// the desktop takes 5 s to answer, and gets the answer once.
TEST_F(PortalTest, ThePickerLeavesTheCallerFreeWhileThePortalWaits) {
  ASSERT_TRUE(start_portal(behaviour(R"("delays_ms": {"Start": 5000})")));
  PortalScreenSourcePicker picker;
  ASSERT_TRUE(picker.request());
  EXPECT_FALSE(picker.request()) << "one request at a time";
  EXPECT_TRUE(picker.pending());

  int frames = 0;
  auto longest = std::chrono::steady_clock::duration::zero();
  auto last = std::chrono::steady_clock::now();
  std::optional<ScreenSourceAnswer> answer;
  const auto end = last + 15s;
  while (!answer && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(16ms);  // one frame's drawing
    answer = picker.take_answer();
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
    ++frames;
  }
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->source);
  EXPECT_EQ(answer->source->node, 36u);
  EXPECT_GE(frames, 100) << "frames drawn while the portal waited";
  EXPECT_LT(longest, 1s) << "a frame waited for the portal";
  EXPECT_FALSE(picker.pending());
  EXPECT_FALSE(picker.take_answer()) << "the answer comes once";
  EXPECT_TRUE(picker.request()) << "a new request after the answer";
}

// Dropping the picker while the desktop still asks ends the request and
// closes the half-made session, without waiting out the time limit.
TEST_F(PortalTest, DroppingThePickerCancelsTheRequest) {
  ASSERT_TRUE(start_portal(behaviour(R"("delays_ms": {"SelectSources": 60000})")));
  {
    PortalScreenSourcePicker picker;
    ASSERT_TRUE(picker.request());
    // Dropped while the desktop is asking for the sources.
    calls_once([](const std::vector<std::string>& n) { return n.size() >= 2; });
  }
  auto names = calls_once([](const std::vector<std::string>& n) {
    return std::ranges::find(n, "SessionClose") != n.end();
  });
  EXPECT_EQ(names, (std::vector<std::string>{"CreateSession", "SelectSources", "SessionClose"}));
}

}  // namespace
}  // namespace chat
