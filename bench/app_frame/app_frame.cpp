// The whole frame of the chat window at 1280 x 800: sync, layout, draw and
// the cairo replay, on the demo workspace and on the demo workspace grown to
// 50,000 messages in one channel, scrolled to its middle.
//
// Held against: the demo workspace, median under 4 ms; the 50,000-message
// channel scrolled to the middle, median under 6 ms. The first frame of the
// large channel (every row measured once) is reported.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/draw/message_list.hpp"
#include "app/tests/whole_window.hpp"
#include "bench_common/workspace.hpp"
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
constexpr double kWidth = 1280;
constexpr double kHeight = 800;

WorkspaceDoc demo_doc() {
  WorkspaceDoc d;
  seed_demo_content(d);
  return d;
}

WorkspaceDoc grown_doc() {
  return bench::grown_demo_workspace(kMessages, bench::GrownMessages::varied);
}

// One window: the document, the widget and what a frame draws with.
struct Window {
  WorkspaceDoc doc;
  std::unique_ptr<ChatApp> app = ChatApp::new_seeded();
  zarn_ui::TextRenderer text;
  zarn_ui::Theme theme = zarn_ui::Theme::dark();
  zarn_ui::Scene scene;
  zarn_ui::OffscreenRenderer renderer{static_cast<unsigned>(kWidth),
                                      static_cast<unsigned>(kHeight)};

  explicit Window(WorkspaceDoc d) : doc(std::move(d)) {
    app->open_thread.reset();
    text.set_text_scale(theme.text_scale);
  }

  void frame() {
    app->sync(doc);
    zarn_ui::LayoutTree tree;
    zarn_ui::WidgetRegistry registry;
    const zarn_ui::NodeId root = app->build_layout(tree, registry);
    tree.compute(root, zarn_ui::Size{kWidth, kHeight});
    app->apply_layout(tree, root, zarn_ui::Point{0, 0});
    scene.reset();
    zarn_ui::FrameContext fc;
    app->draw(scene, zarn_ui::Affine{}, text, theme, fc);
    benchmark::DoNotOptimize(renderer.render_argb(scene).data());
  }
};

void BM_FrameDemo(benchmark::State& state) {
  Window w(demo_doc());
  w.frame();
  w.frame();
  for (auto _ : state) w.frame();
  state.counters["commands"] = static_cast<double>(w.scene.commands().size());
}
BENCHMARK(BM_FrameDemo)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

Window& big_window() {
  static Window w(grown_doc());
  return w;
}

void BM_FirstFrameLargeChannel(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Window& w = big_window();
    w.app->message_list_cache.reset();
    w.text.clear_cache();
    state.ResumeTiming();
    w.frame();
  }
}
BENCHMARK(BM_FirstFrameLargeChannel)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FrameLargeChannelMiddle(benchmark::State& state) {
  Window& w = big_window();
  w.frame();
  // Scrolled to the middle of the channel.
  w.app->follow_latest = false;
  w.app->scroll_offset = w.app->last_content_height / 2.0;
  w.frame();
  w.frame();
  std::size_t drawn = 0;
  for (auto _ : state) {
    w.frame();
    drawn = w.scene.find_text_containing("message number").size();
  }
  state.counters["messages"] = static_cast<double>(w.app->messages.size());
  state.counters["rows_drawn"] = static_cast<double>(drawn);
}
BENCHMARK(BM_FrameLargeChannelMiddle)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf(
      "Anchors: demo frame median < 4 ms; 50,000-message channel scrolled to the middle, "
      "median < 6 ms; first frame of that channel reported.\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
