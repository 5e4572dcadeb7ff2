// A frame's sync of the chat widget on the demo workspace grown to 50,000
// messages in one channel: with nothing changed, after one message arrives
// (sent here, or merged from another copy), and when another channel opens.
//
// Held against: a sync with nothing changed under 1 ms; a sync after one
// message arrives under 8 ms (median); opening another channel is reported.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/chat_app.hpp"
#include "bench_common/workspace.hpp"
#include "doc/apply.hpp"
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

// The document, a copy that sends from elsewhere, and the live widget after
// its first frame (the one that reads everything).
struct World {
  WorkspaceDoc doc = grown_doc();
  WorkspaceDoc other = doc.fork();
  std::unique_ptr<ChatApp> app = [] {
    auto a = ChatApp::new_seeded();
    a->live = true;
    a->open_thread.reset();
    return a;
  }();
  World() {
    const auto t0 = std::chrono::steady_clock::now();
    app->sync(doc);
    const auto t_first = std::chrono::steady_clock::now();
    send_message(doc, kBigChannel, "m_warm", "u_lena", 1782500000, "warm", std::nullopt,
                 std::nullopt, {}, std::nullopt);
    const auto t1 = std::chrono::steady_clock::now();
    app->sync(doc);
    const auto t2 = std::chrono::steady_clock::now();
    std::printf("first frame (reads everything): %.0f ms; first change after it: %.0f ms\n",
                std::chrono::duration<double, std::milli>(t_first - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
};

World& world() {
  static World w;
  return w;
}

int counter = 0;

void send_here(WorkspaceDoc& doc) {
  send_message(doc, kBigChannel, "m_new_" + std::to_string(++counter), "u_lena", 1782500000,
               "one more message", std::nullopt, std::nullopt, {}, std::nullopt);
}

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

// The same refresh read plainly from the document (what every frame cost
// before the lists were kept).
void BM_PlainRefresh(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) w.app->sync_composer_uncached(w.doc);
}
BENCHMARK(BM_PlainRefresh)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("app_refresh: demo workspace grown to %zu messages in %s\n", kMessages,
              std::string(kBigChannel).c_str());
  std::printf("target: BM_SyncUnchanged median under 1 ms\n");
  std::printf("target: BM_SyncAfterLocalMessage and BM_SyncAfterMergedMessage median under 8 ms\n");
  std::printf("reported: BM_OpenAnotherChannel (switching between c_general and %s)\n",
              std::string(kBigChannel).c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
