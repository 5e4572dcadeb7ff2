// The live loop under SDL's dummy video driver: synthetic SDL events reach the
// widget in order and in physical pixels, an idle widget keeps getting its
// ticks, and quitting saves the document for the next start.

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "ui/launch.hpp"

namespace zarn_ui {
namespace {

namespace fs = std::filesystem;

struct Seen {
  std::vector<std::string> log;
  int syncs = 0;
  int syncs_after_input = 0;
  std::optional<std::uint64_t> runs_before;
  std::vector<std::chrono::steady_clock::time_point> idle_times;
};

// Pushes a burst of input on its first frame, then waits for idle ticks and
// quits. Every sync counts the start in the document.
class ProbeWidget : public Widget {
 public:
  explicit ProbeWidget(Seen& seen) : seen_(seen) {}

  void sync(WorkspaceDoc& doc) override {
    ++seen_.syncs;
    if (seen_.syncs == 1) {
      auto v = doc.get(WorkspaceDoc::root(), "runs");
      std::uint64_t runs = 0;
      if (v && *v) {
        if (const auto* s = std::get_if<zarn::crdt::Scalar>(&**v)) {
          if (const auto* n = s->get_if<std::uint64_t>()) runs = *n;
        }
      }
      seen_.runs_before = runs;
      (void)doc.put(WorkspaceDoc::root(), "runs", zarn::crdt::Scalar::u64(runs + 1));
      push_input();
    }
    if (got_input_ && ++seen_.syncs_after_input >= 3) {
      seen_.idle_times.push_back(std::chrono::steady_clock::now());
      if (seen_.idle_times.size() == 3) {
        SDL_Event q{};
        q.type = SDL_QUIT;
        SDL_PushEvent(&q);
      }
    }
  }

  bool handle_event(const Event& e, EventContext& ctx, f64 scale, WorkspaceDoc&) override {
    got_input_ = true;
    seen_.syncs_after_input = 0;
    std::string s;
    if (const auto* m = std::get_if<PointerMoved>(&e)) {
      s = "move " + std::to_string(static_cast<int>(m->position.x / scale)) + "," +
          std::to_string(static_cast<int>(m->position.y / scale));
    } else if (const auto* b = std::get_if<PointerButton>(&e)) {
      s = std::string(b->pressed ? "press" : "release");
    } else if (const auto* k = std::get_if<KeyEvent>(&e)) {
      s = "key " + (k->named ? std::to_string(static_cast<int>(*k->named)) : k->text) + " mods " +
          std::to_string(k->modifiers.bits);
    } else if (const auto* t = std::get_if<TextEvent>(&e)) {
      s = "text " + t->text;
    } else if (const auto* w = std::get_if<WheelEvent>(&e)) {
      s = "wheel " + std::to_string(static_cast<int>(w->dy));
    } else {
      return false;
    }
    EXPECT_DOUBLE_EQ(ctx.scale, scale);
    seen_.log.push_back(s);
    return true;
  }

  void draw(Scene& scene, const Affine& t, TextRenderer&, const Theme& theme,
            FrameContext&) override {
    scene.fill(t, theme.colors.background, rect());
  }
  std::string_view type_name() const override { return "ProbeWidget"; }

 private:
  static void push_input() {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = 100;
    e.motion.y = 50;
    SDL_PushEvent(&e);
    e = SDL_Event{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = 120;
    e.button.y = 60;
    SDL_PushEvent(&e);
    e.type = SDL_MOUSEBUTTONUP;
    SDL_PushEvent(&e);
    e = SDL_Event{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLK_ESCAPE;
    SDL_PushEvent(&e);
    e.key.keysym.sym = SDLK_b;
    e.key.keysym.mod = KMOD_LCTRL;
    SDL_PushEvent(&e);
    e = SDL_Event{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", "héllo");
    SDL_PushEvent(&e);
    e = SDL_Event{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = 2;
    e.wheel.preciseY = 2.0f;
    SDL_PushEvent(&e);
  }
  Seen& seen_;
  bool got_input_ = false;
};

TEST(LiveLoop, EventsIdleTicksAndSavedDocument) {
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  const fs::path dir = fs::temp_directory_path() / ("zarn_ui_live_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto run_once = [&](Seen& seen) {
    LaunchConfig cfg;
    cfg.app_id = "test.live";
    cfg.idle_tick_ms = 40;
    cfg.max_frames = 500;  // a bound in case quitting breaks
    cfg.window_size = [] { return std::pair<u32, u32>{640, 400}; };
    cfg.root_widget = [&seen]() -> std::unique_ptr<Widget> {
      return std::make_unique<ProbeWidget>(seen);
    };
    cfg.open_state = [&dir](std::string_view app_id, const persist::Options& o) {
      return persist::open_migrating(app_id, o, dir / "workspace.crdt");
    };
    return launch::run_with_args(cfg, {});
  };

  Seen first;
  ASSERT_EQ(run_once(first), 0);
  const std::vector<std::string> want = {
      "move 100,50",   "move 120,60",   "press",      "release",
      "key 42 mods 0", "key b mods 32", "text héllo", "wheel 2",
  };
  EXPECT_EQ(first.log, want);
  // Idle ticks came without input, about one per tick interval.
  ASSERT_EQ(first.idle_times.size(), 3u);
  const auto gap = first.idle_times[2] - first.idle_times[1];
  EXPECT_GE(gap, std::chrono::milliseconds(30));
  EXPECT_EQ(first.runs_before, 0u);

  Seen second;
  ASSERT_EQ(run_once(second), 0);
  EXPECT_EQ(second.runs_before, 1u);
  fs::remove_all(dir);
}

// In a call and without input: times each sync and counts drawings until
// 50 syncs have run (or, should syncing between frames be broken, until
// 20 s have passed).
struct CallCounts {
  std::vector<std::chrono::steady_clock::time_point> syncs;
  int draws = 0;
};

class CallWidget : public Widget {
 public:
  explicit CallWidget(CallCounts& counts) : counts_(counts) {}

  void sync(WorkspaceDoc&) override {
    counts_.syncs.push_back(std::chrono::steady_clock::now());
    const bool enough = counts_.syncs.size() >= 50 ||
                        counts_.syncs.back() - counts_.syncs.front() >= std::chrono::seconds(20);
    if (enough && !quit_sent_) {
      quit_sent_ = true;
      SDL_Event q{};
      q.type = SDL_QUIT;
      SDL_PushEvent(&q);
    }
  }
  void draw(Scene&, const Affine&, TextRenderer&, const Theme&, FrameContext&) override {
    ++counts_.draws;
  }
  bool needs_media_sync() const override { return true; }
  std::string_view type_name() const override { return "CallWidget"; }

 private:
  CallCounts& counts_;
  bool quit_sent_ = false;
};

TEST(LiveLoop, InACallSyncRunsEvery20msWithoutDrawing) {
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  const fs::path dir =
      fs::temp_directory_path() / ("zarn_ui_live_call_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  CallCounts counts;
  LaunchConfig cfg;
  cfg.app_id = "test.live";
  cfg.idle_tick_ms = 1000;
  cfg.max_frames = 50;  // a bound in case quitting breaks
  cfg.window_size = [] { return std::pair<u32, u32>{320, 200}; };
  cfg.root_widget = [&counts]() -> std::unique_ptr<Widget> {
    return std::make_unique<CallWidget>(counts);
  };
  cfg.open_state = [&dir](std::string_view app_id, const persist::Options& o) {
    return persist::open_migrating(app_id, o, dir / "workspace.crdt");
  };
  ASSERT_EQ(launch::run_with_args(cfg, {}), 0);
  // A sync every 20 ms reaches 50 in about a second; the idle tick alone
  // would give one a second, each with a drawing. The typical gap is judged
  // by its median, which a few late wake-ups on a loaded machine do not move.
  ASSERT_GE(counts.syncs.size(), 50u);
  std::vector<std::chrono::steady_clock::duration> gaps;
  for (std::size_t i = 1; i < counts.syncs.size(); ++i) {
    gaps.push_back(counts.syncs[i] - counts.syncs[i - 1]);
  }
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  const auto median = gaps[gaps.size() / 2];
  EXPECT_GE(median, std::chrono::milliseconds(15));
  EXPECT_LE(median, std::chrono::milliseconds(200));
  // Drawings: the first frame and one per idle tick, not one per sync.
  const auto elapsed = counts.syncs.back() - counts.syncs.front();
  EXPECT_LE(counts.draws, 2 + std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  RecordProperty(
      "median_sync_gap_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(median).count()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zarn_ui
