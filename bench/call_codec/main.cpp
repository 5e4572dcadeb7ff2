// Call video coding: encode and decode time per camera frame (640 x 480)
// and per shared-screen frame (1280 x 960), the bit rate at 30 frames per
// second, and the share of one core that one stream costs.
//
// Targets, from what a call needs. Everything runs on the UI thread inside
// a 33 ms frame period at 30 fps (16 ms at 60 Hz drawing), alongside the
// decoding of every other participant's camera:
//   - camera encode under 8 ms, camera decode under 3 ms;
//   - screen encode under 20 ms (one share at a time);
//   - camera about 1 Mbit/s at 30 fps (kbit_per_s below).
// cpu_per_stream = time per frame x 30 frames per second, as a fraction
// of one core.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "callstream/h264.hpp"
#include "pictures.hpp"

namespace {

using namespace zarn_callstream;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 60;  // 2 s of frames: one key frame and 59 others
constexpr auto kPeriod = std::chrono::microseconds(33'333);

// Camera frames carry sensor noise, which is what costs bits in a real
// picture; screen frames are clean.
std::vector<std::vector<std::uint8_t>> source_frames(std::uint32_t w, std::uint32_t h,
                                                     ContentKind kind) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-4, 4);
  for (int i = 0; i < kFrames; ++i) {
    auto frame = testing::scene(w, h, i);
    if (kind == ContentKind::camera) {
      for (std::size_t p = 0; p < frame.size(); ++p) {
        if (p % 4 != 3)
          frame[p] = static_cast<std::uint8_t>(std::clamp(frame[p] + noise(rng), 0, 255));
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// kbit_per_s: the bit rate of these frames at 30 per second.
// cpu_per_stream: measured time x 30 / frames, the share of one core.
void report(benchmark::State& state, double bytes, double frames) {
  frames = std::max(frames, 1.0);
  state.counters["kbit_per_s"] = benchmark::Counter(bytes * 8 * 30 / 1000 / frames);
  state.counters["cpu_per_stream"] =
      benchmark::Counter(frames / 30.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Encode(benchmark::State& state, std::uint32_t w, std::uint32_t h, ContentKind kind) {
  const auto frames = source_frames(w, h, kind);
  auto encoder = H264Encoder::create(w, h, 30, kind);
  if (!encoder) {
    state.SkipWithError(encoder.error().text().c_str());
    return;
  }
  auto t = Clock::now();
  std::size_t i = 0;
  double bytes = 0;
  double encoded = 0;
  for (auto _ : state) {
    auto out = encoder->encode(frames[i++ % frames.size()], t);
    t += kPeriod;
    if (out && *out) {
      bytes += double((*out)->size());
      encoded += 1;
    }
  }
  report(state, bytes, encoded);
}

void BM_Decode(benchmark::State& state, std::uint32_t w, std::uint32_t h, ContentKind kind) {
  const auto frames = source_frames(w, h, kind);
  auto encoder = H264Encoder::create(w, h, 30, kind);
  if (!encoder) {
    state.SkipWithError(encoder.error().text().c_str());
    return;
  }
  std::vector<std::vector<std::uint8_t>> units;
  auto t = Clock::now();
  for (const auto& f : frames) {
    auto out = encoder->encode(f, t);
    t += kPeriod;
    if (out && *out) units.push_back(std::move(**out));
  }
  H264Decoder decoder;
  std::size_t i = 0;
  double bytes = 0;
  double decoded = 0;
  for (auto _ : state) {
    const auto& unit = units[i++ % units.size()];
    auto picture = decoder.decode(unit);
    benchmark::DoNotOptimize(picture);
    bytes += double(unit.size());
    decoded += picture ? 1 : 0;
  }
  report(state, bytes, decoded);
}

BENCHMARK_CAPTURE(BM_Encode, camera_640x480, 640, 480, ContentKind::camera)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, camera_640x480, 640, 480, ContentKind::camera)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, screen_1280x960, 1280, 960, ContentKind::screen)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, screen_1280x960, 1280, 960, ContentKind::screen)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "targets: camera encode < 8 ms, camera decode < 3 ms, screen encode < 20 ms, "
      "camera ~1000 kbit/s at 30 fps\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
