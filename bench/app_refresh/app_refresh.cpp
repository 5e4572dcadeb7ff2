// A frame's sync of the chat widget on the demo workspace grown to 50,000
// messages in one channel: the first frame with that channel open, the
// frames after it that read its older messages, and then with nothing
// changed, after one message arrives (sent here, or merged from another
// copy), and when another channel opens; and whole frames of a window
// (sync, the message list's layout, draw and replay) while the person
// scrolls up until the channel is read and shown to its top, then opening
// another channel and the big one again (which shows its newest messages,
// however far back it was read).
//
// Held against: the first frame under 16 ms; each later frame reading older
// messages under 16 ms (the whole frame's p99 and slowest are printed, and
// the slowest one's parts); a sync with nothing changed under 1 ms; a sync
// after one message arrives under 8 ms (median); the whole frames opening
// another channel and the big one again under 16 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/draw/message_list.hpp"
#include "app/refresh_cache.hpp"
#include "app/tests/whole_window.hpp"
#include "bench_common/workspace.hpp"
#include "doc/apply.hpp"
#include "doc/messages.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"
#include "ui/layout.hpp"
#include "ui/offscreen.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace {

using namespace chat;

constexpr std::size_t kMessages = bench::kGrownMessages;
constexpr std::string_view kBigChannel = bench::kGrownChannel;

WorkspaceDoc grown_doc() {
  return bench::grown_demo_workspace(kMessages);
}

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::unique_ptr<ChatApp> live_app() {
  auto a = ChatApp::new_seeded();
  a->live = true;
  a->open_thread.reset();
  a->current_channel = std::string(kBigChannel);
  return a;
}

// Spread of a set of step times.
struct Spread {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double at(double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  }
};

// The whole window at 1280 x 800 around the widget: what a frame costs
// after the sync (the message list's layout, the draw and its replay).
struct Window {
  zarn_ui::TextRenderer text;
  zarn_ui::Theme theme = zarn_ui::Theme::dark();
  zarn_ui::Scene scene;
  zarn_ui::OffscreenRenderer renderer{1280, 800};
  Window() { text.set_text_scale(theme.text_scale); }

  void layout_list(ChatApp& app) { update_message_list(app, text, theme.ui_scale()); }
  void draw(ChatApp& app) {
    zarn_ui::LayoutTree tree;
    zarn_ui::WidgetRegistry registry;
    const zarn_ui::NodeId root = app.build_layout(tree, registry);
    tree.compute(root, zarn_ui::Size{1280, 800});
    app.apply_layout(tree, root, zarn_ui::Point{0, 0});
    scene.reset();
    zarn_ui::FrameContext fc;
    app.draw(scene, zarn_ui::Affine{}, text, theme, fc);
    benchmark::DoNotOptimize(renderer.render_argb(scene).data());
  }
};

// The document, a copy that sends from elsewhere, and the live widget after
// its first frame and the frames that read the older messages.
struct World {
  WorkspaceDoc doc = grown_doc();
  WorkspaceDoc other = doc.fork();
  std::unique_ptr<ChatApp> app = live_app();
  World() {
    auto t0 = std::chrono::steady_clock::now();
    app->sync(doc);
    const double first = ms_since(t0);
    const std::size_t shown = app->messages.size();
    // Frames until every message is read and shown (as the person scrolls
    // to the top), each timed on the clock and in this thread's processor
    // time (which a loaded machine does not stretch).
    Spread wall;
    Spread cpu;
    const auto all = std::chrono::steady_clock::now();
    app->older_wanted = true;
    while (app->refresh_cache().reading_older() || !app->refresh_cache().shows_whole(*app)) {
      t0 = std::chrono::steady_clock::now();
      const double c0 = thread_ms();
      app->sync(doc);
      cpu.add(thread_ms() - c0);
      wall.add(ms_since(t0));
    }
    const double total = ms_since(all);
    std::printf("first frame: %.2f ms, showing the newest %zu messages (target under 16 ms)\n",
                first, shown);
    std::printf(
        "older messages read in %zu syncs over %.0f ms; a sync's median %.2f ms, p99 %.2f ms, "
        "slowest %.2f ms; processor time median %.2f ms, slowest %.2f ms\n",
        wall.v.size(), total, wall.at(0.5), wall.at(0.99), wall.at(1.0), cpu.at(0.5), cpu.at(1.0));
    send_message(doc, kBigChannel, "m_warm", "u_lena", 1782500000, "warm", std::nullopt,
                 std::nullopt, {}, std::nullopt);
    t0 = std::chrono::steady_clock::now();
    app->sync(doc);
    std::printf("first change after it: %.2f ms\n", ms_since(t0));
  }
};

// Whole frames of a window opening the big channel while the person scrolls
// up as fast as the older messages come: each frame syncs (reading a slice of
// older messages), lays out the message list, draws and replays. A step is
// one such frame; its parts are reported beside it.
void read_to_the_top(const WorkspaceDoc& source) {
  WorkspaceDoc doc = source.fork();
  auto app = live_app();
  Window window;
  Spread frame;
  Spread sync;
  Spread layout;
  Spread frame_cpu;
  // The slowest frame's parts, and the messages held after it.
  struct Slowest {
    double frame = 0, cpu = 0, sync = 0, layout = 0, draw = 0;
    std::size_t step = 0, held = 0;
  } slowest;
  std::size_t steps = 0;
  double first = 0;
  const auto all = std::chrono::steady_clock::now();
  do {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_ms();
    app->sync(doc);
    const double t_sync = ms_since(t0);
    window.layout_list(*app);
    const double t_layout = ms_since(t0) - t_sync;
    window.draw(*app);
    frame_cpu.add(thread_ms() - c0);
    frame.add(ms_since(t0));
    if (steps > 0 && frame.v.back() > slowest.frame) {
      slowest = {.frame = frame.v.back(),
                 .cpu = frame_cpu.v.back(),
                 .sync = t_sync,
                 .layout = t_layout,
                 .draw = frame.v.back() - t_sync - t_layout,
                 .step = steps,
                 .held = app->messages.size()};
    }
    if (steps == 0) {
      // The window's first frame (its fonts and glyphs loaded): reported
      // apart from the steps.
      first = ms_since(t0);
      frame.v.clear();
      frame_cpu.v.clear();
    } else {
      sync.add(t_sync);
      layout.add(t_layout);
    }
    // Scrolled up by more than a frame's slice shows: always at the top of
    // what has been read.
    app->follow_latest = false;
    app->scroll_offset += 4000;
    ++steps;
  } while (app->refresh_cache().reading_older() || !app->refresh_cache().shows_whole(*app));
  const double total = ms_since(all);
  const std::size_t held_at_top = app->messages.size();
  // Another channel and back, in whole frames (reported).
  struct Parts {
    double frame, sync, layout;
  };
  auto whole_frame = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    app->sync(doc);
    const double t_sync = ms_since(t0);
    window.layout_list(*app);
    const double t_layout = ms_since(t0) - t_sync;
    window.draw(*app);
    return Parts{ms_since(t0), t_sync, t_layout};
  };
  // As the sidebar opens a channel: at its newest message.
  auto open = [&](std::string_view channel) {
    app->current_channel = std::string(channel);
    app->follow_latest = true;
    app->scroll_offset = 0;
    app->last_content_height = 0;
    app->older_wanted = false;
  };
  open("c_general");
  const Parts away = whole_frame();
  open(kBigChannel);
  const Parts back = whole_frame();
  std::printf(
      "whole frame opening c_general: %.2f ms (sync %.2f, layout %.2f); opening the big channel "
      "again, read whole: %.2f ms (sync %.2f, layout %.2f) (target: each under 16 ms)\n",
      away.frame, away.sync, away.layout, back.frame, back.sync, back.layout);
  std::printf(
      "reading to the top in whole frames: the window's first frame %.2f ms (its fonts loaded), "
      "then %zu frames over %.0f ms, %zu messages shown at the top\n"
      "  frame median %.2f ms, p99 %.2f ms, slowest %.2f ms (target: each under 16 ms); "
      "processor time median %.2f ms, p99 %.2f ms, slowest %.2f ms\n"
      "  of which sync median %.2f ms, p99 %.2f ms; message list layout median %.2f ms, "
      "p99 %.2f ms\n",
      first, steps - 1, total, held_at_top, frame.at(0.5), frame.at(0.99), frame.at(1.0),
      frame_cpu.at(0.5), frame_cpu.at(0.99), frame_cpu.at(1.0), sync.at(0.5), sync.at(0.99),
      layout.at(0.5), layout.at(0.99));
  std::printf(
      "  the slowest frame: step %zu, %zu messages shown after it: sync %.2f ms, layout %.2f ms, "
      "draw %.2f ms (processor time %.2f ms)\n",
      slowest.step, slowest.held, slowest.sync, slowest.layout, slowest.draw, slowest.cpu);
}

World& world() {
  static World w;
  return w;
}

int counter = 0;

void send_here(WorkspaceDoc& doc) {
  send_message(doc, kBigChannel, "m_new_" + std::to_string(++counter), "u_lena", 1782500000,
               "one more message", std::nullopt, std::nullopt, {}, std::nullopt);
}

// The first frame of a fresh widget with the big channel open.
void BM_FirstFrame(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    auto app = live_app();
    state.ResumeTiming();
    app->sync(w.doc);
    state.PauseTiming();
    app.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);

void BM_SyncUnchanged(benchmark::State& state) {
  World& w = world();
  w.app->current_channel = std::string(kBigChannel);
  w.app->sync(w.doc);
  for (auto _ : state) w.app->sync(w.doc);
  state.counters["messages"] = static_cast<double>(kMessages);
}
BENCHMARK(BM_SyncUnchanged)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_SyncAfterLocalMessage(benchmark::State& state) {
  World& w = world();
  w.app->current_channel = std::string(kBigChannel);
  w.app->sync(w.doc);
  for (auto _ : state) {
    state.PauseTiming();
    send_here(w.doc);
    state.ResumeTiming();
    w.app->sync(w.doc);
  }
}
BENCHMARK(BM_SyncAfterLocalMessage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_SyncAfterMergedMessage(benchmark::State& state) {
  World& w = world();
  w.app->current_channel = std::string(kBigChannel);
  w.app->sync(w.doc);
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t before = w.other.change_count();
    send_here(w.other);
    (void)w.other.heads();
    const auto changes = w.other.changes_from(before);
    if (!w.doc.apply_changes(changes)) state.SkipWithError("merge failed");
    state.ResumeTiming();
    w.app->sync(w.doc);
  }
}
BENCHMARK(BM_SyncAfterMergedMessage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_OpenAnotherChannel(benchmark::State& state) {
  World& w = world();
  bool big = false;
  for (auto _ : state) {
    w.app->current_channel = std::string(big ? kBigChannel : "c_general");
    big = !big;
    w.app->sync(w.doc);
  }
}
BENCHMARK(BM_OpenAnotherChannel)->Unit(benchmark::kMillisecond)->Iterations(20);

// The message list's layout at each step of reading the older messages (the
// part of a frame after the refresh that keeps a row per message read), up
// to 10,000 messages read: how a step's layout grows with what is held.
void BM_LayoutWhileReading(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto app = live_app();
    app->older_wanted = true;
    zarn_ui::TextRenderer text;
    MessageListCache layout;
    app->sync(w.doc);
    layout.update(*app, text, 800, 1.0f);
    std::size_t next_report = 1000;
    std::vector<double> band;  // the steps since the last report
    while (!app->refresh_cache().shows_whole(*app) && next_report <= 10000) {
      app->sync(w.doc);
      const auto t0 = std::chrono::steady_clock::now();
      layout.update(*app, text, 800, 1.0f);
      band.push_back(ms_since(t0));
      if (app->messages.size() >= next_report) {
        std::sort(band.begin(), band.end());
        std::printf(
            "layout per step up to %zu messages held: median %.2f ms over %zu steps "
            "(reported)\n",
            app->messages.size(), band[band.size() / 2], band.size());
        band.clear();
        next_report *= (next_report == 1000 || next_report == 10000) ? 5 : 2;
      }
    }
  }
}
BENCHMARK(BM_LayoutWhileReading)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same refresh read plainly from the document (what every frame cost
// before the lists were kept).
void BM_PlainRefresh(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) w.app->sync_composer_uncached(w.doc);
}
BENCHMARK(BM_PlainRefresh)->Unit(benchmark::kMillisecond)->Iterations(2);

// Whole frames while reading the big channel to its top (printed).
void BM_ReadToTheTop(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) read_to_the_top(w.doc);
}
BENCHMARK(BM_ReadToTheTop)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("app_refresh: demo workspace grown to %zu messages in %s\n", kMessages,
              std::string(kBigChannel).c_str());
  std::printf("target: BM_FirstFrame under 16 ms\n");
  std::printf("target: BM_SyncUnchanged median under 1 ms\n");
  std::printf("target: BM_SyncAfterLocalMessage and BM_SyncAfterMergedMessage median under 8 ms\n");
  std::printf("reported: BM_OpenAnotherChannel (switching between c_general and %s)\n",
              std::string(kBigChannel).c_str());
  std::printf("reported: BM_LayoutWhileReading (the message list's layout at each read step)\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
