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
// And for audio, mouth to ear: from the capture of a packet's first sample
// to the time the receiver's playback sink is due to play it (its place on
// the playback's clock, with the pipeline's latency), and the stages
// between: the capture sink (waiting for the pump), the transport (the
// sender's pump to the receiver's drain, which includes the wait for the
// receiver's next frame), the playback's source and decoder, and the
// playback's lead (decoded to due at the sink).
//
// Target: p99 under 60 ms for both (pump to decoded audio, pump to shown
// picture), quiet and with the machine busy.
// ZARN_BENCH_SECONDS sets the measuring time (default 60); ZARN_BENCH_BUSY=1
// runs one CPU-bound process per processor the bench may use beside the
// call (run it under taskset to choose them). The call's media threads ask
// for a raised priority, which only a privileged process gets:
// ZARN_BENCH_UNPRIVILEGED=1 runs the call processes without that right
// (as on a desktop without it), also when the bench runs as root.

#include <benchmark/benchmark.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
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

bool env_flag(const char* name) {
  const char* s = std::getenv(name);
  return s != nullptr && std::string(s) == "1";
}

bool busy() {
  return env_flag("ZARN_BENCH_BUSY");
}

// Drops the right to raise scheduling priority from every process started
// from now on (the bounding set is inherited, and limits what even root
// keeps across exec); without it the right comes only from RLIMIT_NICE.
bool drop_priority_right() {
  return ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) == 0;
}

// Whether the call processes may take nice -10: as root, or with a
// RLIMIT_NICE that allows it (its ceiling is 20 - limit).
bool priority_granted(bool unprivileged) {
  rlimit limit{};
  const bool by_limit = ::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 30;
  return by_limit || (!unprivileged && ::geteuid() == 0);
}

// One CPU-bound process per processor this process may run on, killed and
// reaped by pid when it goes.
class BusyMachine {
 public:
  BusyMachine() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile std::uint64_t x = 1;
        for (;;) x = x * 6364136223846793005ull + 1442695040888963407ull;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;
  ~BusyMachine() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

struct Timeline {
  // (what, kind, sequence) -> time, on the sending side ('M' captured, 'S' sent)
  std::map<std::tuple<char, int, std::uint64_t>, std::int64_t> sent;
  // (what, sender, sequence) -> first time on the receiving side ('R' drained,
  // 'A' audio decoded, 'E' due at the sink, 'C' picture shown)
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
    if (what == 'S' || what == 'M') t.sent.emplace(std::tuple{what, kind, seq}, at);
    if (what == 'R' || what == 'A' || what == 'E' || what == 'C') {
      t.used.emplace(std::tuple{what, sender, seq}, at);
    }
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
    // The busy machine starts once the call runs: it is the call's steady
    // state that is measured.
    std::optional<BusyMachine> hogs;
    if (busy()) hogs.emplace();
    std::this_thread::sleep_for(2s);
    (void)read_timeline(a);  // starts recording
    (void)read_timeline(b);
    std::this_thread::sleep_for(std::chrono::seconds(bench_seconds()));
    const Timeline sent = read_timeline(a);
    const Timeline got = read_timeline(b);
    auto b_stats = b.stats();
    // Each stage's spans in ms, by name, for the frames that have both ends.
    std::map<std::string, std::vector<double>> spans;
    auto span = [&](const std::string& name, std::int64_t from, std::int64_t to) {
      spans[name].push_back(static_cast<double>(to - from) / 1e6);
    };
    auto sent_at = [&](char what, int kind, std::uint64_t seq) -> std::optional<std::int64_t> {
      auto it = sent.sent.find({what, kind, seq});
      if (it == sent.sent.end()) return std::nullopt;
      return it->second;
    };
    auto got_at = [&](char what, std::uint64_t seq) -> std::optional<std::int64_t> {
      auto it = got.used.find({what, a_id, seq});
      if (it == got.used.end()) return std::nullopt;
      return it->second;
    };
    for (const auto& [key, at] : got.used) {
      const auto& [what, sender, seq] = key;
      if (sender != a_id) continue;
      if (what == 'C') {
        if (auto s = sent_at('S', 1, seq)) span("camera pump to shown", *s, at);
        continue;
      }
      if (what != 'A') continue;
      const auto mouth = sent_at('M', 0, seq);
      const auto pumped = sent_at('S', 0, seq);
      const auto drained = got_at('R', seq);
      const auto ear = got_at('E', seq);
      if (pumped) span("audio pump to decoded", *pumped, at);
      if (mouth && pumped) span("  capture sink (captured to pump)", *mouth, *pumped);
      if (pumped && drained) span("  transport (pump to drain)", *pumped, *drained);
      if (drained) span("  source and decoder (drain to decoded)", *drained, at);
      if (ear) span("  playback lead (decoded to due at sink)", at, *ear);
      if (mouth && ear) span("audio mouth to ear", *mouth, *ear);
    }
    std::printf("stage                                      n      p50 ms   p95 ms   p99 ms\n");
    for (auto& [name, v] : spans) {
      const double p50 = percentile(v, 0.50);
      const double p95 = percentile(v, 0.95);
      const double p99 = percentile(v, 0.99);
      std::printf("%-40s %6zu %8.1f %8.1f %8.1f\n", name.c_str(), v.size(), p50, p95, p99);
    }
    auto& audio = spans["audio pump to decoded"];
    auto& video = spans["camera pump to shown"];
    auto& ear = spans["audio mouth to ear"];
    // Received packets the playback's time line dropped to stay close to
    // its clock (bursts after a stall, a lead no longer needed).
    state.counters["audio_placed"] = static_cast<double>(b_stats["audio_placed"]);
    state.counters["audio_dropped"] = static_cast<double>(b_stats["audio_dropped"]);
    state.counters["busy_processes"] = static_cast<double>(hogs ? hogs->size() : 0);
    state.counters["audio_n"] = static_cast<double>(audio.size());
    state.counters["audio_p50_ms"] = percentile(audio, 0.50);
    state.counters["audio_p95_ms"] = percentile(audio, 0.95);
    state.counters["audio_p99_ms"] = percentile(audio, 0.99);
    state.counters["mouth_to_ear_p50_ms"] = percentile(ear, 0.50);
    state.counters["mouth_to_ear_p99_ms"] = percentile(ear, 0.99);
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
  const bool unprivileged = env_flag("ZARN_BENCH_UNPRIVILEGED");
  if (unprivileged && !drop_priority_right()) {
    std::printf("ZARN_BENCH_UNPRIVILEGED: the priority right could not be dropped\n");
  }
  std::printf(
      "call_latency: two call processes on loopback, microphone and camera, one-way latency\n"
      "from the sender's pump to decoded audio and to the shown camera picture, and audio\n"
      "from capture to the playback sink, stage by stage.\n"
      "target: p99 < 60 ms for both; ZARN_BENCH_SECONDS=%d, ZARN_BENCH_BUSY=%d,\n"
      "ZARN_BENCH_UNPRIVILEGED=%d (raised media thread priority %s)\n",
      bench_seconds(), busy() ? 1 : 0, unprivileged ? 1 : 0,
      priority_granted(unprivileged) ? "granted" : "refused");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
