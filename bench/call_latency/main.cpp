// One-way call latency between two processes on loopback: each a headless
// live ChatApp (call_peer) with GStreamer's test sources, microphone and
// camera on, in one call over the peer-to-peer transport.
//
// Measured per frame, on the monotonic clock both processes share: from the
// moment the sender's pump took the Opus packet or the camera picture from
// its capture and sent it, to
//   - audio: the receiver's Opus decoder handing on that packet's samples;
//   - camera: the decoded picture becoming the sender's entry in
//     camera_frames.
// The time a buffer waits in the capture sink before the pump takes it (at
// most one sync period, 20 ms in a call) is not included.
//
// Target: p99 under 150 ms for both, aiming for 60 ms.
// ZARN_BENCH_SECONDS sets the measuring time (default 60).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "call_driver.hpp"

namespace {

using namespace chat::calls;
namespace fs = std::filesystem;

int bench_seconds() {
  const char* s = std::getenv("ZARN_BENCH_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : 60;
}

struct Timeline {
  // (kind, sequence) -> time sent
  std::map<std::pair<int, std::uint64_t>, std::int64_t> sent;
  // (kind, sender, sequence) -> first time used ('A' audio decoded, 'C' picture shown)
  std::map<std::tuple<char, std::string, std::uint64_t>, std::int64_t> used;
};

Timeline read_timeline(CallPeer& p) {
  Timeline t;
  p.send("timeline");
  for (;;) {
    const std::string line = p.line(20s);
    if (line.empty() || line == "END") break;
    std::istringstream in(line);
    std::string tag;
    char what = 0;
    int kind = 0;
    std::string sender;
    std::uint64_t seq = 0;
    std::int64_t at = 0;
    in >> tag >> what >> kind >> sender >> seq >> at;
    if (what == 'S') t.sent.emplace(std::pair{kind, seq}, at);
    if (what == 'A' || what == 'C') t.used.emplace(std::tuple{what, sender, seq}, at);
  }
  return t;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

void BM_CallLatency(benchmark::State& state) {
  const fs::path root =
      fs::temp_directory_path() / ("zarn_bench_call_latency_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (auto _ : state) {
    CallPeer a(ZARN_CHAT_CALL_PEER, root / "a");
    CallPeer b(ZARN_CHAT_CALL_PEER, root / "b");
    const std::string a_id = a.id();
    const std::string b_id = b.id();
    bool ok = a.ask("go") == "OK" && a.ask("channel c_bench") == "OK" &&
              a.ask("join c_bench") == "OK" && carry_changes(a, {&b}) && b.ask("go") == "OK" &&
              b.ask("join c_bench") == "OK" && carry_changes(b, {&a}) && carry_changes(a, {&b});
    ok = ok && wait_for([&] {
           auto s = b.stats();
           return s["samples." + a_id] > 0 && s["pictures." + a_id] > 0;
         });
    if (!ok) {
      state.SkipWithError("the two processes did not get into a call");
      break;
    }
    (void)read_timeline(a);  // starts recording
    (void)read_timeline(b);
    std::this_thread::sleep_for(std::chrono::seconds(bench_seconds()));
    const Timeline sent = read_timeline(a);
    const Timeline got = read_timeline(b);
    std::vector<double> audio;
    std::vector<double> video;
    for (const auto& [key, at] : got.used) {
      const auto& [what, sender, seq] = key;
      if (sender != a_id) continue;
      const int kind = what == 'A' ? 0 : 1;
      auto it = sent.sent.find({kind, seq});
      if (it == sent.sent.end()) continue;
      (what == 'A' ? audio : video).push_back(static_cast<double>(at - it->second) / 1e6);
    }
    state.counters["audio_n"] = static_cast<double>(audio.size());
    state.counters["audio_p50_ms"] = percentile(audio, 0.50);
    state.counters["audio_p95_ms"] = percentile(audio, 0.95);
    state.counters["audio_p99_ms"] = percentile(audio, 0.99);
    state.counters["camera_n"] = static_cast<double>(video.size());
    state.counters["camera_p50_ms"] = percentile(video, 0.50);
    state.counters["camera_p95_ms"] = percentile(video, 0.95);
    state.counters["camera_p99_ms"] = percentile(video, 0.99);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_CallLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf(
      "call_latency: two call processes on loopback, microphone and camera, one-way latency\n"
      "from the sender's pump to decoded audio and to the shown camera picture.\n"
      "target: p99 < 150 ms (aim 60 ms) for both; ZARN_BENCH_SECONDS=%d\n",
      bench_seconds());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
