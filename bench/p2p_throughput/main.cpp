// Throughput and handshake time of the peer-to-peer endpoint over loopback:
// two endpoints in this process, one unidirectional stream of length-prefixed
// frames. CPU time is the whole process's (both ends and the reader).
//
// Held against: at least 300 Mbit/s (aim 1 Gbit/s) and a handshake under 10 ms.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "p2p/endpoint.hpp"

namespace {

using namespace zarn::p2p;
constexpr std::string_view kAlpn = "zarn-chat-media/0";

// Returns the CPU seconds used so far by all threads of the process, so a difference covers both
// endpoints and the reader thread.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Endpoint a connects to b once per iteration; b's router accepts the protocol name and its
// handler drops each connection at once.
void BM_Handshake(benchmark::State& state) {
  auto a = Endpoint::bind(EndpointConfig::loopback());
  auto b = Endpoint::bind(EndpointConfig::loopback());
  if (!a || !b) {
    state.SkipWithError("bind failed");
    return;
  }
  Router router(*b);
  router.accept(std::string(kAlpn), [](Connection) {});
  if (!router.spawn()) {
    state.SkipWithError("router failed");
    return;
  }
  const EndpointAddr addr = b->addr();
  double handshake_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Timed with steady_clock from the connect call until wait() returns, separately from the
    // framework's own timing.
    auto conn = a->connect(addr, kAlpn).wait();
    handshake_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!conn) {
      state.SkipWithError(conn.error().message.c_str());
      return;
    }
    // Closing is kept out of the framework's timing; handshake_seconds never includes it either.
    state.PauseTiming();
    conn->close();
    state.ResumeTiming();
  }
  // Mean handshake in milliseconds; the max with 1 keeps the division defined when no iteration
  // ran.
  state.counters["handshake_ms"] =
      handshake_seconds * 1000 /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_Handshake)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One stream; each iteration sends `bytes_per_iter` in frames of state.range(0).
void BM_Stream(benchmark::State& state) {
  const std::size_t frame_size = static_cast<std::size_t>(state.range(0));
  // Each iteration sends about 64 MiB: 16 KiB frames give 4096 frames, 256 KiB give 256, and the
  // 2,097,431-byte frames give 31 by integer division.
  const std::size_t frames_per_iter = std::max<std::size_t>(1, (64u << 20) / frame_size);
  auto a = Endpoint::bind(EndpointConfig::loopback());
  auto b = Endpoint::bind(EndpointConfig::loopback());
  if (!a || !b) {
    state.SkipWithError("bind failed");
    return;
  }
  // incoming carries the receive stream from the router's handler thread to this thread. The
  // handler then blocks on reader_done, keeping its Connection alive until the benchmark has
  // finished with the stream.
  std::promise<RecvStream> incoming;
  std::promise<void> reader_done;
  Router router(*b);
  router.accept(std::string(kAlpn), [&](Connection c) {
    auto rs = c.accept_uni();
    if (rs) incoming.set_value(std::move(*rs));
    reader_done.get_future().wait();
  });
  if (!router.spawn()) {
    state.SkipWithError("router failed");
    return;
  }
  auto conn = a->connect(b->addr(), kAlpn).wait();
  if (!conn) {
    state.SkipWithError(conn.error().message.c_str());
    return;
  }
  auto ss = conn->open_uni();
  if (!ss) {
    state.SkipWithError("open failed");
    return;
  }
  // A frame is a 4-byte little-endian length prefix followed by frame_size bytes of 0xab; 16384
  // (0x4000), for example, gives the prefix 00 40 00 00.
  std::vector<std::uint8_t> frame(4 + frame_size, 0xab);
  frame[0] = static_cast<std::uint8_t>(frame_size);
  frame[1] = static_cast<std::uint8_t>(frame_size >> 8);
  frame[2] = static_cast<std::uint8_t>(frame_size >> 16);
  frame[3] = static_cast<std::uint8_t>(frame_size >> 24);
  // Opening the stream takes effect with its first bytes.
  (void)ss->write_all(std::span(frame).first(4));
  // Blocks until the handler has accepted the stream, which happens only after the first prefix
  // was written above.
  auto fi = incoming.get_future();
  RecvStream rs = fi.get();
  std::vector<std::uint8_t> buf(frame_size);
  (void)rs.read_exact(std::span(buf).first(0));
  std::vector<std::uint8_t> skip(frame_size);
  // The first prefix was sent alone; read its frame so the stream is aligned.
  (void)ss->write_all(std::span(frame).subspan(4));
  (void)rs.read_exact(skip);

  double cpu = 0;
  std::size_t total_bytes = 0;
  std::size_t total_frames = 0;
  // The reader thread is started inside each iteration and joined before the iteration ends, so
  // the time covers delivery of every frame, not only the writes, and also includes starting the
  // thread.
  for (auto _ : state) {
    double c0 = process_cpu_seconds();
    std::thread reader([&] {
      for (std::size_t i = 0; i < frames_per_iter; ++i) {
        std::uint8_t prefix[4];
        if (!rs.read_exact(prefix) || !rs.read_exact(buf)) return;
      }
    });
    for (std::size_t i = 0; i < frames_per_iter; ++i) {
      if (!ss->write_all(frame)) break;
    }
    reader.join();
    cpu += process_cpu_seconds() - c0;
    // Counts the 4-byte prefixes as well as the payloads.
    total_bytes += frames_per_iter * frame.size();
    total_frames += frames_per_iter;
  }
  const double mb = static_cast<double>(total_bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(total_bytes));
  // kIsRate divides by the elapsed time, which is real time here, so bits over time gives Mbit/s.
  state.counters["Mbit/s"] =
      benchmark::Counter(static_cast<double>(total_bytes) * 8 / 1e6, benchmark::Counter::kIsRate);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(total_frames), benchmark::Counter::kIsRate);
  // CPU milliseconds of the whole process per megabyte moved.
  state.counters["cpu_ms_per_MB"] = cpu * 1000 / mb;
  (void)ss->finish();
  reader_done.set_value();
}
BENCHMARK(BM_Stream)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg(2'097'431)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf(
      "p2p_throughput: one stream over loopback (both ends in this process).\n"
      "targets: Mbit/s >= 300 (aim 1000); handshake_ms < 10; cpu_ms_per_MB is both ends "
      "together\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
