// Cost of the toolkit widgets on the UI thread: one key typed into a
// 2,000-line TextInput (the edit, the re-wrap of its paragraph and the draw of
// what is in view), the same in a 2,000-line single paragraph that wraps, and
// opening and drawing a 12-item ContextMenu.
//
// Targets: a key typed into the 2,000-line field, median under 1 ms. The menu
// and the long paragraph are reported.

#include <benchmark/benchmark.h>

#include <string>

#include "ui/context_menu.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/text_input.hpp"
#include "ui/theme.hpp"

namespace {

using namespace zarn_ui;

std::string many_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "Line " + std::to_string(i) +
         ": the quick brown fox jumps over the lazy dog, then naps in the sun.";
    if (i + 1 < n) s += '\n';
  }
  return s;
}

struct Field {
  TextInput input = TextInput::local();
  TextRenderer text;
  Theme theme = Theme::dark();
  Scene scene;
  FrameContext frame;
  EventContext ctx;

  explicit Field(const std::string& body, std::size_t cursor) {
    input.set_text(body);
    input.place(Rect{100, 500, 700, 700});
    input.set_focused(true);
    input.set_cursor_pos(cursor);
    frame.screenshot = true;
    draw();
  }
  void draw() {
    scene.reset();
    input.draw(scene, Affine::identity(), text, theme, frame);
  }
  // One key: typed, then the frame that shows it. Every other key is a
  // Backspace, so the text keeps its size over the run.
  void key(bool erase) {
    if (erase) {
      KeyEvent k;
      k.named = NamedKey::Backspace;
      input.handle_event(Event{k}, ctx);
    } else {
      input.handle_event(Event{TextEvent{"a"}}, ctx);
    }
    (void)input.take_dirty();
    draw();
  }
};

void BM_KeyInto2000Lines(benchmark::State& state) {
  const std::string body = many_lines(2000);
  Field f(body, body.size() / 2);
  bool erase = false;
  for (auto _ : state) {
    f.key(erase);
    erase = !erase;
    benchmark::DoNotOptimize(f.scene.commands().data());
  }
  state.SetLabel("target: median < 1 ms");
}
BENCHMARK(BM_KeyInto2000Lines)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_KeyIntoOneLongParagraph(benchmark::State& state) {
  // 2,000 lines' worth of text without a line break: every key re-wraps it all.
  std::string body = many_lines(2000);
  for (char& c : body) {
    if (c == '\n') c = ' ';
  }
  Field f(body, body.size() / 2);
  bool erase = false;
  for (auto _ : state) {
    f.key(erase);
    erase = !erase;
  }
  state.SetLabel("reported");
}
BENCHMARK(BM_KeyIntoOneLongParagraph)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_OpenAndDrawMenu12(benchmark::State& state) {
  TextRenderer text;
  const Theme theme = Theme::dark();
  Scene scene;
  FrameContext frame;
  for (auto _ : state) {
    ContextMenu m;
    for (int i = 0; i < 12; ++i) {
      m.push(MenuItem{"Menu item " + std::to_string(i), icon::kAdd, i == 11});
    }
    m.open_at_clamped(Point{1200, 700}, Rect{0, 0, 1280, 800});
    scene.reset();
    m.draw(scene, Affine::identity(), text, theme, frame);
    benchmark::DoNotOptimize(scene.commands().data());
  }
  state.SetLabel("reported");
}
BENCHMARK(BM_OpenAndDrawMenu12)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
