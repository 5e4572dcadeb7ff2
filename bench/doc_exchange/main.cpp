// The document exchange over loopback, two copies in this process: a late
// copy catching up on 10,000 messages, one message's delay from its commit
// in one copy to its arrival in the other (p50 and p99 reported), and a
// 5 MB image from its import in one copy to its picture being ready in the
// other (the message arrives, the bytes are asked for, checked, stored and
// decoded).
//
// Held against: catching up 10,000 messages within 2 s; a message within a
// frame (16 ms) at p99; the image within 1 s.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "docsync/exchange.hpp"
#include "ui/image.hpp"
#include "ui/offscreen.hpp"

namespace {

using namespace zarn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Copy {
  fs::path dir;
  crdt::Document doc;
  std::array<std::uint8_t, 64> key{};
  std::unique_ptr<docsync::Exchange> ex;
  std::shared_ptr<zdoc::FsBlobStore> blobs;
  explicit Copy(const std::string& name) {
    dir = fs::temp_directory_path() / ("doc-exchange-bench-" + std::to_string(::getpid()) + name);
    fs::remove_all(dir);
    key = *docsync::load_or_create_key(dir);
    blobs = std::make_shared<zdoc::FsBlobStore>(dir / "blobs", 32u << 20, 0, 8192, 0, 0, 0);
  }
  ~Copy() {
    ex.reset();
    fs::remove_all(dir);
  }
  bool start(std::vector<p2p::EndpointAddr> peers) {
    docsync::Settings s;
    s.data_dir = dir;
    s.peers = std::move(peers);
    s.endpoint = p2p::EndpointConfig::loopback();
    s.first_retry = 20ms;
    s.blobs = blobs;
    // The attachment a message of the document names (as the program's
    // message index answers).
    s.blob_named = [](const crdt::Document& d, std::string_view blob) {
      auto v = d.get(crdt::ObjId::root(), "attachment");
      if (!v || !*v) return false;
      const auto* text = std::get_if<crdt::Scalar>(&**v);
      return text != nullptr && text->get_if<std::string>() != nullptr &&
             *text->get_if<std::string>() == blob;
    };
    auto r = docsync::Exchange::start(std::move(s));
    if (!r) return false;
    ex = std::move(*r);
    return true;
  }
  void message(int i) {
    auto list = doc.get(crdt::ObjId::root(), "messages");
    crdt::ObjId id;
    if (list && *list) {
      id = std::get<crdt::ObjRef>(**list).id;
    } else {
      id = *doc.put_object(crdt::ObjId::root(), "messages", crdt::ObjKind::list);
    }
    auto m = *doc.insert_object(id, *doc.length(id), crdt::ObjKind::map);
    (void)doc.put(m, "text", crdt::Scalar::str("message number " + std::to_string(i)));
    (void)doc.put(m, "author", crdt::Scalar::str("u_bench"));
    doc.commit();
  }
};

void BM_CatchUp10000(benchmark::State& state) {
  Copy a("a");
  for (int i = 0; i < 10'000; ++i) a.message(i);
  for (auto _ : state) {
    state.PauseTiming();
    Copy b("b" + std::to_string(state.iterations()));
    if (!a.start({p2p::EndpointAddr{docsync::key_id(b.key), {}}})) {
      state.SkipWithError("start failed");
      return;
    }
    state.ResumeTiming();
    if (!b.start({*p2p::parse_ticket(a.ex->ticket())})) {
      state.SkipWithError("start failed");
      return;
    }
    const auto target = a.doc.heads();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (b.doc.committed_heads() != target && std::chrono::steady_clock::now() < until) {
      a.ex->poll(a.doc);
      b.ex->poll(b.doc);
      std::this_thread::sleep_for(200us);
    }
    if (b.doc.committed_heads() != target) state.SkipWithError("did not converge");
    state.PauseTiming();
    b.ex.reset();
    a.ex.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatchUp10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MessageDelay(benchmark::State& state) {
  Copy a("la"), b("lb");
  if (!a.start({p2p::EndpointAddr{docsync::key_id(b.key), {}}}) ||
      !b.start({*p2p::parse_ticket(a.ex->ticket())})) {
    state.SkipWithError("start failed");
    return;
  }
  while (a.ex->connected() == 0 || b.ex->connected() == 0) {
    a.ex->poll(a.doc);
    b.ex->poll(b.doc);
    std::this_thread::sleep_for(1ms);
  }
  std::vector<double> delays;
  int i = 0;
  for (auto _ : state) {
    a.message(i++);
    const auto target = a.doc.heads();
    const auto t0 = std::chrono::steady_clock::now();
    a.ex->poll(a.doc);
    while (b.doc.committed_heads() != target) {
      b.ex->poll(b.doc);
      a.ex->poll(a.doc);
    }
    delays.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    state.counters["p50_us"] = delays[delays.size() / 2];
    state.counters["p99_us"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
  }
}
BENCHMARK(BM_MessageDelay)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

// A PNG of about 5 MB (noise does not compress), another one per seed.
std::vector<std::uint8_t> noisy_png(std::uint32_t seed) {
  zarn_ui::Pixels px;
  px.width = 1280;
  px.height = 1000;
  px.rgba.resize(std::size_t{px.width} * px.height * 4);
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& b : px.rgba) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return zarn_ui::encode_png(px);
}

void BM_ImageImportToTileReady(benchmark::State& state) {
  Copy a("ia"), b("ib");
  if (!a.start({p2p::EndpointAddr{docsync::key_id(b.key), {}}}) ||
      !b.start({*p2p::parse_ticket(a.ex->ticket())})) {
    state.SkipWithError("start failed");
    return;
  }
  while (a.ex->connected() == 0 || b.ex->connected() == 0) {
    a.ex->poll(a.doc);
    b.ex->poll(b.doc);
    std::this_thread::sleep_for(1ms);
  }
  const auto source = b.ex->blob_source();
  std::uint32_t round = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto png = noisy_png(++round);
    size = png.size();
    state.ResumeTiming();
    // The import: stored, and a message names it.
    const auto id = a.blobs->put(png);
    if (!id) {
      state.SkipWithError("import failed");
      return;
    }
    (void)a.doc.put(crdt::ObjId::root(), "attachment", crdt::Scalar::str(*id));
    a.doc.commit();
    // B: the message arrives, the tile asks for the bytes, they are decoded.
    bool ready = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!ready && std::chrono::steady_clock::now() < until) {
      a.ex->poll(a.doc);
      b.ex->poll(b.doc);
      auto v = b.doc.get(crdt::ObjId::root(), "attachment");
      const auto* named = v && *v ? std::get_if<crdt::Scalar>(&**v) : nullptr;
      const bool arrived = named != nullptr && named->get_if<std::string>() != nullptr &&
                           *named->get_if<std::string>() == *id;
      if (arrived && source->want(*id) == zdoc::blobstore::present) {
        auto stored = b.blobs->get(*id);
        ready = stored && zarn_ui::decode_image(*stored).has_value();
      }
      if (!ready) std::this_thread::sleep_for(200us);
    }
    if (!ready) {
      state.SkipWithError("the image did not arrive");
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ImageImportToTileReady)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
