// One keystroke into the composer of a 50,000-message channel: the event
// through ChatApp::handle_event, the text field, the draft written to the
// document and the view refresh that follows.
//
// Held against: the median keystroke under 2 ms.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/tests/whole_window.hpp"
#include "bench_common/workspace.hpp"
#include "doc/messages.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"

namespace {

using namespace chat;

constexpr std::size_t kMessages = bench::kGrownMessages;
constexpr std::string_view kBigChannel = bench::kGrownChannel;

WorkspaceDoc grown_doc() {
  return bench::grown_demo_workspace(kMessages);
}

// A keystroke: a character typed, or the last one taken back, in turn.
void BM_KeystrokeInBigChannel(benchmark::State& state) {
  static WorkspaceDoc doc = grown_doc();
  auto app = ChatApp::new_seeded();
  app->open_thread.reset();
  set_draft(doc, kBigChannel, "");
  app->sync_composer(doc);
  if (app->current_channel != kBigChannel || app->messages.size() != kMessages) {
    state.SkipWithError("the big channel is not the open one");
    return;
  }
  const zarn_ui::Event type_a = zarn_ui::TextEvent{"a"};
  zarn_ui::KeyEvent back;
  back.named = zarn_ui::NamedKey::Backspace;
  const zarn_ui::Event erase = back;
  bool typed = false;
  for (auto _ : state) {
    zarn_ui::EventContext ctx;
    benchmark::DoNotOptimize(app->handle_event(typed ? erase : type_a, ctx, 1.0, doc));
    typed = !typed;
  }
  // The keystrokes reached the draft: one more character is there to read.
  zarn_ui::EventContext ctx;
  app->handle_event(typed ? erase : type_a, ctx, 1.0, doc);
  if (read_draft(doc, kBigChannel) != (typed ? "" : "a")) {
    state.SkipWithError("keystrokes did not reach the draft");
  }
  state.counters["messages"] = static_cast<double>(kMessages);
}
BENCHMARK(BM_KeystrokeInBigChannel)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("anchor: the median keystroke (field, draft write, refresh) under 2 ms\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
