// Replays real text-editing traces into the workspace document, one change
// per edit, then saves and loads the result.
//
//   crdt_trace [benchmark flags] [bench-data folder]
//
// The folder defaults to $ZARN_SOURCE_DIR/../shared/bench-data, then
// ../shared/bench-data. Figures are printed with the targets they are held to.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common/trace.hpp"
#include "crdt/document.hpp"

namespace {

using zarn::crdt::Document;
using zarn::crdt::ObjId;
using zarn::crdt::ObjKind;

using zarn::bench::Trace;

// One change per edit, each with its own time (or the whole trace as one
// change when `per_edit` is false).
Document apply(const Trace& t, ObjId& text, bool per_edit = true) {
  Document doc;
  // The text object is made and committed under its own time before any edit, so the trace's edits
  // start from an empty text at the root's key "text".
  text = *doc.put_object(Document::root(), "text", ObjKind::text);
  doc.commit(1'600'000'000);
  // The edits get increasing times from one past the setup commit, so with per_edit the first edit
  // is committed at 1'600'000'001, the second at 1'600'000'002, and so on.
  std::int64_t time = 1'600'000'001;
  for (const auto& p : t.patches) {
    auto ok =
        doc.splice_text(text, p.pos, p.del, std::string_view(t.inserted).substr(p.off, p.len));
    // A refused splice ends the program with status 1, because every later position in the trace
    // would refer to a text that never existed.
    if (!ok) {
      std::fprintf(stderr, "%s: splice failed: %s\n", t.name.c_str(), ok.error().text().c_str());
      std::exit(1);
    }
    if (per_edit) doc.commit(time++);
  }
  // Commits whatever is still pending under the next unused time; when per_edit is false, this is
  // the commit that turns the whole trace into one change.
  doc.commit(time);
  return doc;
}

// Bytes the allocator has handed out and not taken back.
std::size_t heap_in_use() {
  // glibc's uordblks field, so the figure counts only live allocations, not memory the allocator
  // keeps but has not handed out.
  return mallinfo2().uordblks;
}

// Reads VmHWM, the process's peak resident set in kB, from /proc/self/status; strtol skips the
// spaces after the six-character tag; -1 when the line or file is missing.
long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The same scan for VmRSS, the resident set at the moment of the call, in kB.
long current_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Results per trace, filled by the benchmarks and by main's child process. The times start at 1e9
// so that the first std::min in a benchmark replaces them; the two first-save figures are medians
// instead and start at 0.
struct Figures {
  double apply_s = 1e9;
  double apply_one_s = 1e9;
  double load_s = 1e9;
  double save_s = 1e9;
  double save_loaded_s = 1e9;
  double save_first_s = 0;          // the first save of a fresh history (median)
  double save_first_batched_s = 0;  // the same after the trace applied in one change
  std::size_t saved_batched_bytes = 0;
  std::size_t doc_bytes = 0;
  std::size_t saved_bytes = 0;
  long peak_kb = 0;
  long base_kb = 0;
  bool text_ok = false;
  std::size_t changes = 0;
};

// Filled by main before any benchmark runs; g_figures has one entry per trace at the same index,
// which is the index each benchmark is registered with.
std::vector<Trace> g_traces;
std::vector<Figures> g_figures;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Apply(benchmark::State& state, std::size_t i) {
  const Trace& t = g_traces[i];
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ObjId text;
    Document doc = apply(t, text);
    // Only the fastest iteration is kept; text_ok and changes come from the last iteration and are
    // overwritten each time.
    g_figures[i].apply_s = std::min(g_figures[i].apply_s, seconds_since(t0));
    g_figures[i].text_ok = *doc.text(text) == t.end;
    g_figures[i].changes = doc.change_count();
    state.PauseTiming();
    // Assigning an empty document frees the applied one while the timer is paused.
    doc = Document();  // the teardown is not part of applying
    state.ResumeTiming();
  }
  state.counters["edits"] = static_cast<double>(t.patches.size());
}

// The whole trace as one uncommitted change, committed at the end.
void BM_ApplyOneCommit(benchmark::State& state, std::size_t i) {
  const Trace& t = g_traces[i];
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ObjId text;
    Document doc = apply(t, text, false);
    // Held in main against apply_s: building the same trace as one change must be no slower than
    // one change per edit.
    g_figures[i].apply_one_s = std::min(g_figures[i].apply_one_s, seconds_since(t0));
    if (*doc.text(text) != t.end) {
      state.SkipWithError("one-commit text differs");
      return;
    }
    state.PauseTiming();
    doc = Document();
    state.ResumeTiming();
  }
}

// A save right after a load: the loaded history is not decoded for it.
void BM_SaveAfterLoad(benchmark::State& state, std::size_t i) {
  // The saved bytes are made once before the loop; each iteration then loads them untimed and
  // times only the save of the loaded document.
  ObjId text;
  std::vector<std::uint8_t> bytes;
  {
    Document doc = apply(g_traces[i], text);
    bytes = doc.save();
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = Document::load(bytes);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto again = doc->save();
    g_figures[i].save_loaded_s = std::min(g_figures[i].save_loaded_s, seconds_since(t0));
    // Only the size is compared: a save after a load must come out as large as the save it was
    // loaded from.
    if (again.size() != bytes.size()) {
      state.SkipWithError("the save after a load differs in size");
      return;
    }
  }
}

// For an even count this takes the upper of the two middle values, so {1, 2, 3, 4} gives 3; an
// empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The first save of a document made by applying the trace: it encodes the
// whole history. Each iteration saves a fresh document once.
void BM_FirstSave(benchmark::State& state, std::size_t i, bool per_edit) {
  std::vector<double> times;
  std::size_t saved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ObjId text;
    // A new document each iteration, so every timed save is that document's first save and encodes
    // its whole history.
    Document doc = apply(g_traces[i], text, per_edit);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto bytes = doc.save();
    times.push_back(seconds_since(t0));
    state.PauseTiming();
    saved = bytes.size();
    // The round trip is checked untimed, reading the loaded text with the text id taken from the
    // applied document.
    auto loaded = Document::load(bytes);
    if (!loaded || *loaded->text(text) != g_traces[i].end) {
      state.SkipWithError("the saved document reads back differently");
      return;
    }
    doc = Document();
    state.ResumeTiming();
  }
  (per_edit ? g_figures[i].save_first_s : g_figures[i].save_first_batched_s) = median(times);
  if (!per_edit) g_figures[i].saved_batched_bytes = saved;
  state.counters["bytes"] = static_cast<double>(saved);
}

// Saves of a document saved before: only what is new is encoded.
void BM_Save(benchmark::State& state, std::size_t i) {
  ObjId text;
  Document doc = apply(g_traces[i], text);
  (void)doc.save();
  // The save before the loop means each timed save follows an earlier one with no edits in
  // between.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto bytes = doc.save();
    g_figures[i].save_s = std::min(g_figures[i].save_s, seconds_since(t0));
    g_figures[i].saved_bytes = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(g_figures[i].saved_bytes);
}

void BM_Load(benchmark::State& state, std::size_t i) {
  ObjId text;
  std::vector<std::uint8_t> bytes;
  {
    Document doc = apply(g_traces[i], text);
    bytes = doc.save();
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto doc = Document::load(bytes);
    g_figures[i].load_s = std::min(g_figures[i].load_s, seconds_since(t0));
    if (!doc || *doc->text(text) != g_traces[i].end) {
      state.SkipWithError("loaded document differs");
      return;
    }
    state.PauseTiming();
    // Replacing the result with an error frees the loaded document while the timer is paused.
    doc = std::unexpected(zarn::crdt::Error{});
    state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::filesystem::path dir = zarn::bench::trace_dir(argc, argv);
  // Both traces must load; a missing one ends the program with status 1 before anything is
  // measured.
  for (const char* name : {"automerge-paper", "seph-blog1"}) {
    Trace t;
    if (!zarn::bench::load_trace(dir, name, t)) {
      std::fprintf(stderr, "cannot read trace %s in %s\n", name, dir.c_str());
      return 1;
    }
    g_traces.push_back(std::move(t));
  }
  g_figures.resize(g_traces.size());
  // Without this, the freed parser buffers could still count in the resident figures measured
  // next.
  malloc_trim(0);  // hand back the parser's buffers before measuring

  // Peak memory of one apply + save + load, each trace in a child process
  // of its own so that the peak belongs to that trace alone.
  for (std::size_t i = 0; i < g_traces.size(); ++i) {
    // Recorded in the parent before the fork, this is what the benchmark holds on its own; the
    // last note prints the first trace's value.
    g_figures[i].base_kb = current_rss_kb();
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    // The child does the work and reports through the pipe, so its peak RSS holds one trace's
    // apply, save and load and nothing of the other trace or the benchmark runs.
    pid_t pid = ::fork();
    if (pid == 0) {
      ObjId text;
      std::size_t before = heap_in_use();
      Document doc = apply(g_traces[i], text);
      // The heap growth across apply, taken as the memory the applied document holds.
      std::size_t doc_bytes = heap_in_use() - before;
      auto bytes = doc.save();
      // Setting CRDT_TRACE_SAVE_TO writes the first trace's saved bytes to that file.
      if (const char* to = std::getenv("CRDT_TRACE_SAVE_TO"); to && i == 0) {
        std::ofstream(to, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
      }
      // The applied document is freed before the load, so the built and the loaded document are
      // never held at once.
      doc = Document();
      auto loaded = Document::load(bytes);
      long kb[2] = {peak_rss_kb(), static_cast<long>(doc_bytes)};
      // _exit leaves the child without running destructors or the benchmark library's exit
      // handlers; a short write exits with status 1.
      if (::write(fds[1], kb, sizeof kb) != sizeof kb) ::_exit(1);
      ::_exit(0);
    }
    ::close(fds[1]);
    // If the child writes nothing or dies, peak_kb stays -1 and doc_bytes 0, and the parent still
    // reaps the child.
    long kb[2] = {-1, 0};
    if (::read(fds[0], kb, sizeof kb) != sizeof kb) kb[0] = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    g_figures[i].peak_kb = kb[0];
    g_figures[i].doc_bytes = static_cast<std::size_t>(kb[1]);
  }

  // Fixed iteration counts keep runs comparable; the order here is the order in which the
  // benchmarks run.
  for (std::size_t i = 0; i < g_traces.size(); ++i) {
    const std::string& n = g_traces[i].name;
    benchmark::RegisterBenchmark(("apply/" + n).c_str(), BM_Apply, i)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark(("save/" + n).c_str(), BM_Save, i)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark(("first_save/" + n).c_str(), BM_FirstSave, i, true)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark(("first_save_one_commit/" + n).c_str(), BM_FirstSave, i, false)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark(("load/" + n).c_str(), BM_Load, i)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark(("save_after_load/" + n).c_str(), BM_SaveAfterLoad, i)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark(("apply_one_commit/" + n).c_str(), BM_ApplyOneCommit, i)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-16s %8s %9s %9s %9s %9s %9s %9s %9s %9s %9s %5s\n", "trace", "edits", "apply",
              "1 commit", "saved", "1st save", "1st 1c", "save", "load", "save2", "doc mem",
              "text");
  for (std::size_t i = 0; i < g_traces.size(); ++i) {
    const auto& f = g_figures[i];
    std::printf(
        "%-16s %8zu %7.1fms %7.1fms %7.1fKB %7.1fms %7.1fms %7.1fms %7.1fms %7.1fms %7.1fMB %5s\n",
        g_traces[i].name.c_str(), g_traces[i].patches.size(), f.apply_s * 1e3, f.apply_one_s * 1e3,
        static_cast<double>(f.saved_bytes) / 1000.0, f.save_first_s * 1e3,
        f.save_first_batched_s * 1e3, f.save_s * 1e3, f.load_s * 1e3, f.save_loaded_s * 1e3,
        static_cast<double>(f.doc_bytes) / (1024.0 * 1024.0), f.text_ok ? "ok" : "WRONG");
  }
  for (std::size_t i = 0; i < g_traces.size(); ++i) {
    std::printf(
        "%-16s peak RSS %.1f MB (apply, save and load in one process); saved after one commit "
        "%.1f KB\n",
        g_traces[i].name.c_str(), static_cast<double>(g_figures[i].peak_kb) / 1024.0,
        static_cast<double>(g_figures[i].saved_batched_bytes) / 1000.0);
  }
  std::printf(
      "\n1st save: the first save of the applied trace, which encodes its whole history (median "
      "of\n"
      "fresh documents); 1st 1c: the same after the trace applied as one change; save: a save of "
      "a\n"
      "document saved before (only what is new is encoded); save2: a save right after a load;\n"
      "doc mem: the heap the document holds after apply.\n"
      "targets (automerge-paper, one change per edit): apply < 250 ms, saved <= 129 KB,\n"
      "1st save < 100 ms, 1st 1c <= 1st save, save < 25 ms, load < 5 ms, doc mem < 20 MB,\n"
      "save2 < 25 ms, 1 commit no slower than apply.\n"
      "%.1f MB of the peak RSS is the benchmark itself (libraries and the parsed traces).\n"
      "published anchors: Automerge 2.0 apply 1.8 s, 44.5 MB peak, saved 129 KB, load 0.6 s;\n"
      "Yjs apply 1.0 s; diamond-types apply 56 ms.\n",
      static_cast<double>(g_figures[0].base_kb) / 1024.0);
  const auto& f = g_figures[0];
  // Only the first trace, automerge-paper, is held to targets; 20u << 20 is 20,971,520 bytes, and
  // the first two figures must not be slower per change batched than per edit.
  const bool met = f.text_ok && f.apply_s < 0.25 && f.saved_bytes <= 129'000 && f.save_s < 0.025 &&
                   f.save_first_s < 0.1 && f.save_first_batched_s <= f.save_first_s &&
                   f.load_s < 0.005 && f.doc_bytes < (20u << 20) && f.save_loaded_s < 0.025 &&
                   f.apply_one_s <= f.apply_s;
  // The exit status is 0 whether targets are met or not; only the printed line tells.
  std::printf("automerge-paper: %s\n", met ? "all targets met" : "TARGETS MISSED");
  return 0;
}
