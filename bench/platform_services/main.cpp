// Figures for the platform services the application leans on every frame
// or per attachment: queue hand-offs, blob store writes and reads, and
// image header sniffing. Each target is printed after the figures.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "blobstore/blobstore.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using zdoc::blobstore::Bytes;

namespace {

void BM_ChannelTrySendTryRecv(benchmark::State& state) {
  // A 128-slot channel used from one thread: each iteration sends one frame and receives it at
  // once, so the queue never holds more than one item.
  auto [tx, rx] = zarn::runtime::channel<Bytes>(128);
  Bytes frame(1200);
  for (auto _ : state) {
    (void)tx.try_send(frame);
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelTrySendTryRecv);

void BM_ChannelAcrossThreads(benchmark::State& state) {
  constexpr int kItems = 100000;
  for (auto _ : state) {
    // A fresh channel each iteration; the producer owns the sender, and this loop ends only when
    // recv() returns empty, which it relies on happening once the producer's sender is gone.
    auto [tx, rx] = zarn::runtime::channel<int>(128);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kItems; ++i) (void)tx.send(i);
    });
    long sum = 0;
    while (auto v = rx.recv()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelAcrossThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RuntimeSpawnAndJoin(benchmark::State& state) {
  // The runtime is created once outside the loop, so only the block_on round trip for a trivial
  // task is timed.
  auto rt = zarn::runtime::Runtime::create(2).value();
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on([] { return 1; }));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuntimeSpawnAndJoin)->UseRealTime();

// An attachment import: put the bytes, then get them back to verify.
void BM_BlobPutGet(benchmark::State& state) {
  // Each run gets its own temporary directory for the store.
  const zarn::testing::TempDir root("bench-blobs");
  zdoc::FsBlobStore store(root.path(), 33554432, 0, 8192, 0, 0, 0);
  Bytes bytes(static_cast<std::size_t>(state.range(0)));
  std::mt19937 rng(1);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  std::uint64_t n = 0;
  for (auto _ : state) {
    // n starts at 1 in the first iteration and differs in every iteration after it.
    ++n;
    std::memcpy(bytes.data(), &n, sizeof n);  // a new blob each time
    auto id = store.put(bytes);
    auto back = store.get(*id);
    // Only the size of the returned blob is checked, not its content.
    if (!back || back->size() != bytes.size()) state.SkipWithError("round trip failed");
  }
  // One iteration counts the blob size once, although it both writes and reads it.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlobPutGet)->Arg(64 << 10)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

// The image loader reading a stored blob.
void BM_BlobGet(benchmark::State& state) {
  const zarn::testing::TempDir root("bench-blobs");
  zdoc::FsBlobStore store(root.path(), 33554432, 0, 8192, 0, 0, 0);
  Bytes bytes(static_cast<std::size_t>(state.range(0)), 7);
  // The blob is stored once before the loop, so only reads are timed.
  auto id = store.put(bytes).value();
  for (auto _ : state) benchmark::DoNotOptimize(store.get(id));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlobGet)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_SniffJpegHeader(benchmark::State& state) {
  // SOI, an APP0 segment, a quantisation table, then the frame header.
  Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F',
                0,    1,    1,    0,    0,    1,    0,   1,   0,   0};
  jpeg.insert(jpeg.end(), {0xff, 0xdb, 0x00, 0x43});
  jpeg.resize(jpeg.size() + 0x41, 1);
  jpeg.insert(jpeg.end(), {0xff, 0xc0, 0x00, 0x11, 8, 0x02, 0xd0, 0x05, 0x00, 3});
  jpeg.resize(jpeg.size() + 200, 0);
  // The same buffer is sniffed in every iteration; one item is one header.
  for (auto _ : state) benchmark::DoNotOptimize(zdoc::blobstore::sniff(jpeg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SniffJpegHeader);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The targets are printed whatever benchmarks ran; nothing here compares the figures with them.
  std::printf(
      "\nTargets (our own; no figure is given for these services):\n"
      "  BM_ChannelTrySendTryRecv  under 1 us per frame hand-off (the UI thread drains up to 64\n"
      "                            frames per frame and must not notice it)\n"
      "  BM_ChannelAcrossThreads   at least 1,000,000 items/s between two threads (media needs\n"
      "                            a few hundred frames/s)\n"
      "  BM_RuntimeSpawnAndJoin    under 100 us per block_on round trip\n"
      "  BM_BlobPutGet/32 MiB      under 1 s: the largest attachment imported and verified while\n"
      "                            the user sees \"Preparing attachment...\"\n"
      "  BM_BlobGet/1 MiB          under 10 ms per image load\n"
      "  BM_SniffJpegHeader        under 1 us per header\n");
  return 0;
}
