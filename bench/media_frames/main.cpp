// Call media frames: encode + decode cost, and frames per second and latency
// between two peer-to-peer media transports in this process over loopback.
//
// Targets, from what a call needs. One participant sends about 110 frames/s
// (microphone every 20 ms, camera and screen about 30/s each) to every other
// participant and receives as many from each; a 16-person call is about
// 1,650 frames/s in and out. Everything here runs on the UI thread, whose
// frame budget is 16 ms, so the media work of one frame should stay well
// under 1 ms:
//   - encode + decode: >= 1,000,000 Opus-size frames/s (under 1 us each) and
//     >= 1 GB/s for large frames (a copy, not a parse);
//   - transport: >= 2,000 camera-size frames/s one way (16 KiB), and a
//     one-way latency (send_frame to drain_received, polled without waiting)
//     under 5 ms median and 20 ms at the 99th percentile, small against the
//     20 ms of audio a microphone frame holds.
//
// Large frames: each encode and decode allocates a fresh buffer; with
// glibc's default thresholds the freed memory goes back to the kernel and
// the next frame faults it in again, which on a virtual machine can cost
// far more than the copy itself. Run with MALLOC_TRIM_THRESHOLD_ and
// MALLOC_MMAP_THRESHOLD_ raised (say 268435456) to see the codec alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "media/call_peers.hpp"
#include "media/frame.hpp"
#include "media/peer_transport.hpp"

namespace {

using namespace chat;
using Clock = std::chrono::steady_clock;

MediaFrame make_frame(std::size_t payload, std::uint64_t sequence) {
  MediaFrame f;
  f.name = "u_0123456789abcdef";
  f.payload.assign(payload, 0x5A);
  f.sequence = sequence;
  f.kind = MediaKind::Camera;
  f.timestamp = {sequence * 33 / 1000,
                 static_cast<std::uint32_t>(sequence * 33 % 1000) * 1'000'000};
  return f;
}

void BM_EncodeDecode(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  MediaFrame frame = make_frame(payload, 1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = encode_media_frame(frame);
    auto decoded = decode_media_frame(*encoded);
    benchmark::DoNotOptimize(decoded);
    bytes += encoded->size();
    ++frame.sequence;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeDecode)->Arg(160)->Arg(16 << 10)->Arg(256 << 10)->Arg(2 << 20);

struct Pair {
  std::unique_ptr<PeerMediaTransport> a;
  std::unique_ptr<PeerMediaTransport> b;
  bool ok = false;
};

Pair connect_pair() {
  Pair p;
  auto a = PeerMediaTransport::start(zarn::p2p::EndpointConfig::loopback());
  auto b = PeerMediaTransport::start(zarn::p2p::EndpointConfig::loopback());
  if (!a || !b) return p;
  p.a = std::move(*a);
  p.b = std::move(*b);
  // Each side takes media only from the members of its call, under their names.
  const CallMember to_b[] = {{"u_0123456789abcdef", p.b->local_ticket()}};
  const CallMember to_a[] = {{"u_0123456789abcdef", p.a->local_ticket()}};
  connect_call_peers(*p.a, to_b);
  connect_call_peers(*p.b, to_a);
  p.ok = p.a->has_peer(p.b->local_ticket()) && p.b->has_peer(p.a->local_ticket());
  // Warm up: the first frame waits for the handshake.
  if (p.ok) p.ok = p.a->send_frame(make_frame(16, 0));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (p.ok && p.b->drain_received().empty()) {
    if (Clock::now() > deadline) p.ok = false;
    std::this_thread::yield();
  }
  return p;
}

// Frames per second one way: at most 64 frames in flight, so none is dropped.
void BM_PeerFramesPerSecond(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  Pair p = connect_pair();
  if (!p.ok) {
    state.SkipWithError("transports did not connect");
    return;
  }
  std::uint64_t sent = 1;
  std::uint64_t received = 0;
  constexpr std::uint64_t kBatch = 64;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kBatch; ++i) p.a->send_frame(make_frame(payload, sent++));
    std::uint64_t got = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (got < kBatch && Clock::now() < deadline) {
      const auto frames = p.b->drain_received();
      got += frames.size();
      if (frames.empty()) std::this_thread::yield();
    }
    if (got < kBatch) {
      state.SkipWithError("frames lost");
      return;
    }
    received += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(received * payload));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeerFramesPerSecond)
    ->Arg(160)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One-way latency: one frame at a time, the receiver polling without waiting.
void BM_PeerLatency(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  Pair p = connect_pair();
  if (!p.ok) {
    state.SkipWithError("transports did not connect");
    return;
  }
  std::vector<double> micros;
  std::uint64_t seq = 1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    p.a->send_frame(make_frame(payload, seq++));
    const auto deadline = t0 + std::chrono::seconds(10);
    while (p.b->drain_received().empty()) {
      if (Clock::now() > deadline) {
        state.SkipWithError("frame lost");
        return;
      }
      std::this_thread::yield();
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_ms"] = at(0.50) / 1000;
  state.counters["p99_ms"] = at(0.99) / 1000;
}
BENCHMARK(BM_PeerLatency)
    ->Arg(160)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf(
      "media_frames: frame encode+decode; two peer media transports over loopback.\n"
      "targets: encode+decode >= 1,000,000 frames/s at 160 B and >= 1 GB/s at 256 KiB+;\n"
      "         transport >= 2,000 frames/s at 16 KiB; latency p50 < 5 ms, p99 < 20 ms\n"
      "note: large frames may be bound by page faults of fresh buffers; see the source\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
