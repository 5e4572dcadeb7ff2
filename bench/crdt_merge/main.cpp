// A fresh copy of a document taking another copy's changes, in one batch and
// one change at a time (as they come, and read apart first as the exchange
// reads them), with the text checked equal after every merge: what a copy
// that meets another pays for what the other did.
//
//   crdt_merge [benchmark flags] [bench-data folder]
//
// The folder defaults to $ZARN_SOURCE_DIR/../shared/bench-data, then
// ../shared/bench-data. Figures are printed with the targets they are held to.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common/trace.hpp"
#include "crdt/document.hpp"

namespace {

using zarn::crdt::Document;
using zarn::crdt::EncodedChange;
using zarn::crdt::ObjId;
using zarn::crdt::ObjKind;
using zarn::crdt::ObjRef;
using zarn::crdt::ReadChange;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "crdt_merge: %s\n", what);
    std::exit(1);
  }
}

// What another copy did: its changes, dependencies first, and the text they
// leave. The text is the root's key "text".
struct Case {
  std::string name;
  std::vector<EncodedChange> changes;
  std::string text;
  double target_ms = 0;      // for the median of both ways; 0: the local apply
  double local_slack = 1.0;  // the local apply's time times this, when held to it
  // The same edits made here on a fresh copy, one change each, when the
  // case is held to them (target_ms 0).
  std::function<void(Document&)> local;
  std::vector<double> local_ms;
  // The same local edits made again right after each merge, so that the
  // merges and what they are held to are timed under the same load.
  std::vector<double> beside_ms;
  std::vector<double> batch_ms;
  std::vector<double> each_ms;
  std::vector<double> read_ms;
  bool equal = true;
};

ObjId new_text(Document& doc) {
  auto t = doc.put_object(Document::root(), "text", ObjKind::text);
  must(t.has_value(), "cannot make the text");
  doc.commit(1'700'000'000);
  return *t;
}

Case finish(std::string name, Document& doc, ObjId text, double target_ms) {
  doc.commit(1'700'000'000);
  Case c;
  c.name = std::move(name);
  c.changes = doc.changes();
  c.text = *doc.text(text);
  c.target_ms = target_ms;
  return c;
}

// 100,000 characters pasted in one change, then deleted in one change.
Case paste_and_clear() {
  Document doc;
  ObjId t = new_text(doc);
  std::string pasted;
  for (int i = 0; i < 100'000; ++i) pasted.push_back(static_cast<char>('a' + i % 26));
  must(doc.splice_text(t, 0, 0, pasted).has_value(), "paste");
  doc.commit(1'700'000'001);
  must(doc.splice_text(t, 0, 100'000, "").has_value(), "clear");
  return finish("paste 100k, clear", doc, t, 5);
}

// The text the two-process paste test puts in a composer: 500 KB of lines.
const std::string& pasted_lines() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < 500'000; ++i) s += "pasted line " + std::to_string(i) + "\n";
    s.resize(500'000);
    return s;
  }();
  return text;
}

void paste_500k(Document& doc) {
  ObjId t = new_text(doc);
  must(doc.splice_text(t, 0, 0, pasted_lines()).has_value(), "paste");
  doc.commit(1'700'000'001);
}

// 500 KB pasted in one change: a change of that size is merged in one piece,
// so it is held to what the same paste costs when it is made here, with a
// tenth on top: a received change is also decoded and its ops checked before
// they are applied, which a paste made here never is. The costs are of one
// order; anything that makes the merge cost more than the paste shows.
Case paste_500k_case() {
  Document doc;
  paste_500k(doc);
  ObjId t = std::get<ObjRef>(**doc.get(Document::root(), "text")).id;
  Case c = finish("paste 500 KB, one change", doc, t, 0);
  c.local = paste_500k;
  c.local_slack = 1.1;
  return c;
}

// Types `count` characters at the end of `t`, one change each.
void type_one_change_each(Document& doc, ObjId t, int count) {
  for (int i = 0; i < count; ++i) {
    must(doc.splice_text(t, static_cast<std::size_t>(i), 0, std::string(1, 'a' + i % 26))
             .has_value(),
         "type");
    doc.commit(1'700'000'001 + i);
  }
}

// 20,000 characters typed one change each, then deleted in one change.
Case type_and_clear() {
  Document doc;
  ObjId t = new_text(doc);
  type_one_change_each(doc, t, 20'000);
  must(doc.splice_text(t, 0, 20'000, "").has_value(), "clear");
  return finish("type 20k, clear", doc, t, 100);
}

// 20,000 characters typed, then backspaced one by one, a change each.
Case type_and_backspace() {
  Document doc;
  ObjId t = new_text(doc);
  type_one_change_each(doc, t, 20'000);
  for (int i = 20'000; i-- > 0;) {
    must(doc.splice_text(t, static_cast<std::size_t>(i), 1, "").has_value(), "backspace");
    doc.commit(1'700'100'000 - i);
  }
  return finish("type 20k, backspace", doc, t, 50);
}

// Three writers editing one text at once, 20,000 changes in all: short
// insertions and range deletions at random places, each writer taking the
// others' changes every so often, so that their changes interleave and many
// are concurrent.
Case three_writers() {
  Document base;
  new_text(base);
  std::vector<Document> w;
  for (int i = 0; i < 3; ++i) {
    w.push_back(base.fork());
  }
  std::vector<ObjId> texts;
  for (auto& d : w) texts.push_back(std::get<ObjRef>(**d.get(Document::root(), "text")).id);
  std::mt19937_64 rng(28);
  for (int k = 0; k < 20'000; ++k) {
    const auto i = static_cast<std::size_t>(rng() % 3);
    Document& d = w[i];
    const std::size_t len = *d.length(texts[i]);
    if (len > 40 && rng() % 3 == 0) {
      const std::size_t n = 1 + rng() % std::min<std::size_t>(len / 4, 60);
      must(d.splice_text(texts[i], rng() % (len - n + 1), n, "").has_value(), "range delete");
    } else {
      std::string s;
      for (std::size_t n = 1 + rng() % 12; n > 0; --n)
        s.push_back(static_cast<char>('a' + rng() % 26));
      must(d.splice_text(texts[i], rng() % (len + 1), 0, s).has_value(), "insert");
    }
    d.commit(1'700'000'001 + k);
    if (rng() % 8 == 0) {
      const auto j = static_cast<std::size_t>(rng() % 3);
      if (j != i) must(w[i].merge(w[j]).has_value(), "writers meet");
    }
  }
  for (std::size_t i = 1; i < 3; ++i) must(w[0].merge(w[i]).has_value(), "writers meet");
  return finish("3 writers, 20k changes", w[0], texts[0], 100);
}

// Makes a trace's edits on `doc`, one change each.
ObjId make_trace(const zarn::bench::Trace& tr, Document& doc) {
  ObjId t = new_text(doc);
  std::int64_t time = 1'700'000'001;
  for (const auto& p : tr.patches) {
    must(doc.splice_text(t, p.pos, p.del, std::string_view(tr.inserted).substr(p.off, p.len))
             .has_value(),
         "trace edit");
    doc.commit(time++);
  }
  return t;
}

// One change per edit of a trace; the same edits made here are timed by
// BM_Local beside the merges, under the same load.
Case trace_case(const zarn::bench::Trace& tr) {
  Document doc;
  ObjId t = make_trace(tr, doc);
  Case c = finish(tr.name + ", an edit a change", doc, t, 0);
  must(c.text == tr.end, "the trace does not end as it says");
  c.local = [&tr](Document& d) { make_trace(tr, d); };
  return c;
}

std::vector<Case> g_cases;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

enum class Way { batch, each, read };

// A fresh copy takes every change of case `i`: in one batch, one call per
// change, or one apply_read call per change of changes read apart first (by
// the exchange, on its connections' threads: not timed here); only the
// merge is timed.
void BM_Merge(benchmark::State& state, std::size_t i, Way way) {
  Case& c = g_cases[i];
  std::vector<ReadChange> read;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<Document>();
    read.clear();
    if (way == Way::read) {
      read.reserve(c.changes.size());
      for (const auto& ch : c.changes) {
        auto r = ReadChange::read(ch.bytes);
        must(r.has_value(), "a change does not read");
        read.push_back(std::move(*r));
      }
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    if (way == Way::batch) {
      ok = copy->apply_changes(c.changes).has_value();
    } else if (way == Way::each) {
      for (const auto& ch : c.changes) {
        ok = ok && copy->apply_changes(std::span(&ch, 1)).has_value();
      }
    } else {
      for (auto& r : read) ok = ok && copy->apply_read(std::span(&r, 1)).has_value();
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    (way == Way::batch ? c.batch_ms : way == Way::each ? c.each_ms : c.read_ms).push_back(ms);
    auto v = copy->get(Document::root(), "text");
    const bool equal = ok && v && *v && copy->waiting_changes() == 0 &&
                       *copy->text(std::get<ObjRef>(**v).id) == c.text;
    c.equal = c.equal && equal;
    copy.reset();  // the teardown is not part of the merge
    read.clear();
    if (c.local) {
      auto doc = std::make_unique<Document>();
      auto l0 = std::chrono::steady_clock::now();
      c.local(*doc);
      c.beside_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - l0).count());
    }
    state.ResumeTiming();
    if (!equal) {
      state.SkipWithError("the merged text differs");
      return;
    }
  }
  state.counters["changes"] = static_cast<double>(c.changes.size());
}

// A fresh copy makes a case's edits itself, one change each: what the
// merges of the case are held to.
void BM_Local(benchmark::State& state, std::size_t i) {
  Case& c = g_cases[i];
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = std::make_unique<Document>();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    c.local(*doc);
    c.local_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto dir = zarn::bench::trace_dir(argc, argv);
  g_cases.push_back(paste_and_clear());
  g_cases.push_back(type_and_clear());
  g_cases.push_back(type_and_backspace());
  g_cases.push_back(three_writers());
  static std::vector<zarn::bench::Trace> traces(2);
  for (std::size_t k = 0; k < traces.size(); ++k) {
    const char* name = k == 0 ? "automerge-paper" : "seph-blog1";
    if (!zarn::bench::load_trace(dir, name, traces[k])) {
      std::fprintf(stderr, "cannot read trace %s in %s\n", name, dir.c_str());
      return 1;
    }
    g_cases.push_back(trace_case(traces[k]));
  }
  g_cases.push_back(paste_500k_case());

  for (std::size_t i = 0; i < g_cases.size(); ++i) {
    const bool big = g_cases[i].changes.size() > 100'000;
    if (g_cases[i].local) {
      const std::string name = "local/" + std::to_string(i) + "/" + g_cases[i].name;
      benchmark::RegisterBenchmark(name.c_str(), BM_Local, i)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
    }
    for (Way way : {Way::batch, Way::each, Way::read}) {
      const char* prefix = way == Way::batch ? "batch/" : way == Way::each ? "each/" : "read/";
      const std::string name = prefix + std::to_string(i) + "/" + g_cases[i].name;
      benchmark::RegisterBenchmark(name.c_str(), BM_Merge, i, way)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(big ? 5 : 11);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-34s %8s %10s %10s %10s %10s %10s %6s\n", "a fresh copy takes", "changes",
              "batch", "each", "read", "target", "local", "text");
  bool met = true;
  for (const auto& c : g_cases) {
    if (c.batch_ms.empty() && c.each_ms.empty() && c.read_ms.empty()) continue;  // filtered out
    const double batch = median(c.batch_ms);
    const double each = median(c.each_ms);
    const double read = median(c.read_ms);
    const double local_ms = median(c.beside_ms.empty() ? c.local_ms : c.beside_ms);
    const double target = c.target_ms > 0 ? c.target_ms : local_ms * c.local_slack;
    met = met && c.equal && batch < target && each < target && read < target;
    char local[32] = "";
    if (local_ms > 0) std::snprintf(local, sizeof local, "%8.2fms", local_ms);
    std::printf("%-34s %8zu %8.2fms %8.2fms %8.2fms %1s%7.2fms %10s %6s\n", c.name.c_str(),
                c.changes.size(), batch, each, read, "<", target, local,
                c.equal ? "equal" : "DIFFERS");
  }
  std::printf(
      "\nbatch: one apply_changes call with every change; each: one call per change; read: one\n"
      "apply_read call per change, the changes read apart first as the exchange reads them\n"
      "(medians).\n"
      "targets: paste 100k then clear < 5 ms, type 20k then clear < 100 ms, type 20k then\n"
      "backspace < 50 ms, three writers < 100 ms; a trace no slower than making the same\n"
      "edits here, the 500 KB paste at most 1.1 times that (local: one change per edit, made\n"
      "on a fresh copy right after each merge, so that both are timed under the same load;\n"
      "local/ rows time it alone).\n"
      "Measured on main before this program: 302 s / 192 s, 9.5 s / 8.1 s and 0.12 s / 0.04 s\n"
      "for the first three; Loro 1.20 (JavaScript) on the same machine 1.1 / 0.4 ms, 0.67 /\n"
      "0.38 s, 1.1 / 0.46 s.\n");
  std::printf("merge: %s\n", met ? "all targets met" : "TARGETS MISSED");
  return 0;
}
