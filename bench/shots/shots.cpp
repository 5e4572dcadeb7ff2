// Screenshot mode: each named scene built, drawn and encoded as a PNG in one
// process (the per-scene median), and all of them in a row (target: under 3 s).

#include <benchmark/benchmark.h>

#include <string>

#include "app/shots.hpp"
#include "app/startup.hpp"
#include "ui/offscreen.hpp"

namespace {

std::size_t shoot(std::string_view name) {
  chat::SceneRequest req;
  req.scene = std::string(name);
  const chat::RenderedScene shot = chat::render_scene(req);
  zarn_ui::OffscreenRenderer renderer(shot.width, shot.height);
  return zarn_ui::encode_png(renderer.render_resilient(shot.scene)).size();
}

void BM_Scene(benchmark::State& state, std::string_view name) {
  for (auto _ : state) benchmark::DoNotOptimize(shoot(name));
}

void BM_AllScenes(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (std::string_view name : chat::kScreenshotScenes) bytes += shoot(name);
    benchmark::DoNotOptimize(bytes);
  }
}

const int kRegistered = [] {
  for (std::string_view name : chat::kScreenshotScenes) {
    benchmark::RegisterBenchmark(("BM_Scene/" + std::string(name)).c_str(), BM_Scene, name)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  benchmark::RegisterBenchmark("BM_AllScenes", BM_AllScenes)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
