// A full-mesh call of several processes on loopback, each a headless live
// ChatApp (call_peer) with microphone and camera from GStreamer's test
// sources, every one connected to every other over the peer-to-peer
// transport. After the call settles, over the measuring time:
//   - frames sent, received and dropped per kind (dropped: copies sent to the
//     others that no receiver drained), target under 1 % in steady state;
//   - CPU per participant (user + system time of its process over wall
//     time), target under 50 % of one core; resident memory per participant;
//   - the frames each participant sent per second, per kind;
//   - the pump's time per frame, and the whole sync's (the pump with
//     everything else the window's sync does), means over all frames.
// ZARN_BENCH_PEERS sets the number of processes (default 8),
// ZARN_BENCH_SECONDS the measuring time (default 60).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "call_driver.hpp"

namespace {

using namespace chat::calls;
namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* s = std::getenv(name);
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : fallback;
}

// User + system clock ticks of a process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0.0;
}

void BM_CallMesh(benchmark::State& state) {
  const int n = env_int("ZARN_BENCH_PEERS", 8);
  const fs::path root =
      fs::temp_directory_path() / ("zarn_bench_call_mesh_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (auto _ : state) {
    std::vector<std::unique_ptr<CallPeer>> peers;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      peers.push_back(
          std::make_unique<CallPeer>(ZARN_CHAT_CALL_PEER, root / ("p" + std::to_string(i))));
      ids.push_back(peers.back()->id());
    }
    auto others = [&](int i) {
      std::vector<CallPeer*> out;
      for (int j = 0; j < n; ++j) {
        if (j != i) out.push_back(peers[static_cast<std::size_t>(j)].get());
      }
      return out;
    };
    bool ok = peers[0]->ask("go") == "OK" && peers[0]->ask("channel c_mesh") == "OK" &&
              peers[0]->ask("join c_mesh") == "OK" && carry_changes(*peers[0], others(0));
    for (int i = 1; i < n && ok; ++i) {
      ok = peers[static_cast<std::size_t>(i)]->ask("go") == "OK" &&
           peers[static_cast<std::size_t>(i)]->ask("join c_mesh") == "OK";
    }
    for (int i = 0; i < n && ok; ++i) {
      ok = carry_changes(*peers[static_cast<std::size_t>(i)], others(i));
    }
    // Every participant sees every other's pictures.
    ok = ok && wait_for(
                   [&] {
                     for (int j = 0; j < n; ++j) {
                       auto s = peers[static_cast<std::size_t>(j)]->stats();
                       for (int i = 0; i < n; ++i) {
                         if (i != j && s["pictures." + ids[static_cast<std::size_t>(i)]] == 0) {
                           return false;
                         }
                       }
                     }
                     return true;
                   },
                   60s);
    if (!ok) {
      state.SkipWithError("the processes did not all get into the call");
      break;
    }
    std::this_thread::sleep_for(3s);  // past the first key frames and handshakes

    std::vector<std::map<std::string, std::uint64_t>> before;
    std::vector<double> cpu_before;
    for (auto& p : peers) {
      before.push_back(p->stats());
      cpu_before.push_back(cpu_seconds(p->pid()));
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(env_int("ZARN_BENCH_SECONDS", 60)));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<std::map<std::string, std::uint64_t>> after;
    double cpu_max = 0.0;
    double cpu_sum = 0.0;
    double rss_max = 0.0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      after.push_back(peers[i]->stats());
      const double cpu = (cpu_seconds(peers[i]->pid()) - cpu_before[i]) / wall;
      cpu_max = std::max(cpu_max, cpu);
      cpu_sum += cpu;
      rss_max = std::max(rss_max, rss_mib(peers[i]->pid()));
    }
    auto delta = [&](std::size_t i, const std::string& key) {
      return static_cast<double>(after[i][key]) - static_cast<double>(before[i][key]);
    };
    double pump_ns = 0.0;
    double sync_ns = 0.0;
    double frames = 0.0;
    for (const char* kind : {"Microphone", "Camera"}) {
      double sent_copies = 0.0;
      double received = 0.0;
      double sent = 0.0;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        const double s = delta(i, std::string("sent.") + kind);
        sent += s;
        sent_copies += s * static_cast<double>(n - 1);
        for (std::size_t j = 0; j < peers.size(); ++j) {
          if (j != i) received += delta(j, std::string("recv.") + kind + "." + ids[i]);
        }
      }
      const std::string k = kind == std::string("Microphone") ? "mic" : "camera";
      state.counters[k + "_sent"] = sent;
      // What each participant sent per second: the CPU figures follow it
      // (every picture sent is decoded by each of the others), and a loaded
      // machine runs fewer frames, so fewer pictures are taken and sent.
      state.counters[k + "_per_s"] = sent / wall / n;
      state.counters[k + "_received"] = received;
      state.counters[k + "_dropped_pct"] =
          sent_copies > 0 ? 100.0 * (sent_copies - received) / sent_copies : 0.0;
    }
    double send_queue_drops = 0.0;
    double receive_queue_drops = 0.0;
    double late_frames = 0.0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      send_queue_drops += delta(i, "send_queue_drops");
      receive_queue_drops += delta(i, "receive_queue_drops");
      late_frames += delta(i, "late_frames");
      pump_ns += delta(i, "pump_ns");
      sync_ns += delta(i, "sync_ns");
      frames += delta(i, "frames");
    }
    // Where the dropped copies went: refused at a sender's queue to a peer,
    // or at a receiver's queue of received frames (the rest were lost on
    // connections that closed).
    state.counters["drops_at_send_queue"] = send_queue_drops;
    state.counters["drops_at_receive_queue"] = receive_queue_drops;
    state.counters["frames_per_s"] = frames / wall / n;
    // Frames that started over 200 ms after the one before, per participant.
    state.counters["late_frames"] = late_frames / n;
    state.counters["peers"] = n;
    state.counters["cpu_max_pct"] = 100.0 * cpu_max;
    state.counters["cpu_mean_pct"] = 100.0 * cpu_sum / n;
    state.counters["rss_max_mib"] = rss_max;
    state.counters["pump_us_per_frame"] = frames > 0 ? pump_ns / frames / 1000.0 : 0.0;
    state.counters["sync_us_per_frame"] = frames > 0 ? sync_ns / frames / 1000.0 : 0.0;
  }
  fs::remove_all(root);
}
BENCHMARK(BM_CallMesh)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf(
      "call_mesh: %d call processes in a full mesh on loopback, microphone and camera, %d s.\n"
      "targets: under 1 %% of frames dropped per kind; under 50 %% of one core per participant\n",
      env_int("ZARN_BENCH_PEERS", 8), env_int("ZARN_BENCH_SECONDS", 60));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
