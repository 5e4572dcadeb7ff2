// The document exchange over loopback, two copies in this process: a late
// copy catching up on 10,000 messages, one message's delay from its commit
// in one copy to its arrival in the other (p50 and p99 reported), and a
// 5 MB image from its import in one copy to its picture being ready in the
// other (the message arrives, the bytes are asked for, checked, stored and
// decoded). Then a listed copy that misbehaves, speaking the protocol by
// hand: 20,000 one-change frames whose dependency never comes, and 60 heads
// frames against a 36 MB workspace from a copy that never reads; each reports
// the receiving copy's poll (one turn of its loop) at p99 and at worst, and
// the second its memory growth.
//
// Held against: catching up 10,000 messages within 2 s; a message within a
// frame (16 ms) at p99; the image within 1 s; under either flood a poll
// within 50 ms at p99 and, for the heads, memory growth under 64 MB.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "docsync/exchange.hpp"
#include "docsync/wire.hpp"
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

// Starts `a` expecting `b` and `b` dialling `a`, and polls both until each
// counts the other as connected; false when either cannot start.
bool connect_pair(Copy& a, Copy& b) {
  if (!a.start({p2p::EndpointAddr{docsync::key_id(b.key), {}}}) ||
      !b.start({*p2p::parse_ticket(a.ex->ticket())})) {
    return false;
  }
  while (a.ex->connected() == 0 || b.ex->connected() == 0) {
    a.ex->poll(a.doc);
    b.ex->poll(b.doc);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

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
  if (!connect_pair(a, b)) {
    state.SkipWithError("start failed");
    return;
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
  if (!connect_pair(a, b)) {
    state.SkipWithError("start failed");
    return;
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

// A listed copy (b's key) connected to `to`, writing frames by hand and
// never reading.
struct Raw {
  p2p::Endpoint ep;
  p2p::Connection conn;
  p2p::SendStream out;
  explicit Raw(p2p::Endpoint e) : ep(std::move(e)) {}
  static std::unique_ptr<Raw> connect(const Copy& as, const Copy& to) {
    p2p::EndpointConfig cfg = p2p::EndpointConfig::loopback();
    cfg.secret_key = as.key;
    auto ep = p2p::Endpoint::bind(cfg);
    if (!ep) return nullptr;
    auto r = std::make_unique<Raw>(std::move(*ep));
    auto conn = r->ep.connect(*p2p::parse_ticket(to.ex->ticket()), docsync::kAlpn).wait();
    if (!conn) return nullptr;
    r->conn = *conn;
    auto out = r->conn.open_uni();
    if (!out || !out->write_all(docsync::kHello)) return nullptr;
    r->out = std::move(*out);
    return r;
  }
  ~Raw() {
    conn.close();
    ep.close();
  }
};

double resident_mb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Polls `a` as its loop would until `done`, timing each poll.
template <class F>
std::vector<double> poll_until(Copy& a, F done, std::chrono::seconds limit) {
  std::vector<double> polls;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    const auto t0 = std::chrono::steady_clock::now();
    a.ex->poll(a.doc);
    polls.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(1ms);
  }
  std::sort(polls.begin(), polls.end());
  return polls;
}

void report_polls(benchmark::State& state, const std::vector<double>& polls) {
  if (polls.empty()) return;
  state.counters["polls"] = static_cast<double>(polls.size());
  state.counters["p99_poll_ms"] = polls[std::min(polls.size() - 1, polls.size() * 99 / 100)];
  state.counters["max_poll_ms"] = polls.back();
}

void BM_WaitingFlood(benchmark::State& state) {
  // A chain of 20,001 changes; all but the first are sent, one per frame.
  crdt::Document source;
  std::vector<crdt::EncodedChange> chain;
  for (int i = 0; i <= 20'000; ++i) {
    (void)source.put(crdt::ObjId::root(), "k" + std::to_string(i % 100), crdt::Scalar::i64(i));
    source.commit();
    chain.push_back(source.change_at(source.change_count() - 1));
  }
  for (auto _ : state) {
    Copy a("fa"), b("fb");
    for (int i = 0; i < 1000; ++i) a.message(i);
    if (!a.start({p2p::EndpointAddr{docsync::key_id(b.key), {}}})) {
      state.SkipWithError("start failed");
      return;
    }
    auto raw = Raw::connect(b, a);
    if (!raw) {
      state.SkipWithError("connect failed");
      return;
    }
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> closed{false};
    std::jthread sender([&] {
      for (std::size_t i = 1; i < chain.size(); ++i) {
        if (!raw->out.write_all(docsync::encode_changes(std::span(&chain[i], 1)).at(0))) return;
        ++sent;
      }
    });
    std::jthread waiter([&] {
      raw->conn.wait_closed();
      closed = true;
    });
    const auto polls = poll_until(
        a, [&] { return closed.load(); }, 120s);
    report_polls(state, polls);
    state.counters["frames_sent_before_drop"] = static_cast<double>(sent.load());
    state.counters["waiting_after"] = static_cast<double>(a.doc.waiting_changes());
    if (!closed) state.SkipWithError("the flooding copy was not dropped");
    raw->conn.close();
    sender = {};
    waiter = {};
  }
}
BENCHMARK(BM_WaitingFlood)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_HeadsFlood(benchmark::State& state) {
  Copy a("ha"), b("hb");
  // About 36 MB of messages.
  const std::string text(1200, 'x');
  auto list = *a.doc.put_object(crdt::ObjId::root(), "messages", crdt::ObjKind::list);
  for (int i = 0; i < 30'000; ++i) {
    auto m = *a.doc.insert_object(list, static_cast<std::size_t>(i), crdt::ObjKind::map);
    (void)a.doc.put(m, "text", crdt::Scalar::str(std::to_string(i) + text));
    a.doc.commit();
  }
  if (!a.start({p2p::EndpointAddr{docsync::key_id(b.key), {}}})) {
    state.SkipWithError("start failed");
    return;
  }
  for (auto _ : state) {
    auto raw = Raw::connect(b, a);
    if (!raw) {
      state.SkipWithError("connect failed");
      return;
    }
    const double before = resident_mb();
    // Empty heads: it lacks everything, and asks 60 times.
    const auto heads = docsync::encode_heads({});
    for (int i = 0; i < 60; ++i) (void)raw->out.write_all(heads);
    const auto start = std::chrono::steady_clock::now();
    const auto polls = poll_until(
        a, [&] { return std::chrono::steady_clock::now() - start > 5s; }, 10s);
    report_polls(state, polls);
    state.counters["rss_growth_mb"] = resident_mb() - before;
  }
}
BENCHMARK(BM_HeadsFlood)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
