// A plain rebuild of every view, a dispatched SendMessage and the change query
// on the seeded demo workspace grown to 50,000 messages in one channel.
//
// Held against: SendMessage under 1 ms, the change query between two heads one
// message apart under 0.1 ms. The rebuild is reported; a frame's cost with
// the application's kept views is bench/app_refresh's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_common/workspace.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/message_index.hpp"
#include "doc/messages.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"

namespace {

using namespace chat;

constexpr std::size_t kMessages = bench::kGrownMessages;
constexpr std::string_view kBigChannel = bench::kGrownChannel;
constexpr std::string_view kUser = "u_me";
constexpr std::string_view kWorkspace = "ws_acme";

WorkspaceDoc& grown_doc() {
  static WorkspaceDoc doc = [] {
    WorkspaceDoc d = bench::grown_demo_workspace(kMessages);
    // The first id check reads every message once into the message index
    // (as the first send after opening a workspace does); later checks
    // cost what changed since the last one.
    (void)message_id_taken(d, "m_warm");
    return d;
  }();
  return doc;
}

// What the view refresh reads from the document each frame (the lists, the
// unread counts, the current channel's messages, every channel's messages for
// the inbox, the people, the call rooms of the workspace and the drafts).
std::size_t refresh_views(const WorkspaceDoc& doc, std::string_view current) {
  std::size_t n = 0;
  n += read_workspaces(doc).size();
  const auto channels = read_channels(doc);
  n += read_categories(doc).size();
  for (const auto& c : channels) {
    if (c.id != current) n += unread_count(doc, c.id, kUser);
  }
  n += read_messages(doc, current).size();
  for (const auto& c : channels) n += read_messages(doc, c.id).size();
  n += read_people(doc).size();
  for (const auto& c : channels) {
    if (c.workspace == kWorkspace && c.kind == ChannelKind::Voice) {
      n += read_call_participants(doc, c.id).size();
    }
  }
  n += read_draft(doc, current).size();
  return n;
}

void BM_RefreshViews(benchmark::State& state) {
  WorkspaceDoc& doc = grown_doc();
  for (auto _ : state) benchmark::DoNotOptimize(refresh_views(doc, kBigChannel));
  state.counters["messages"] = static_cast<double>(kMessages);
}
BENCHMARK(BM_RefreshViews)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same refresh on the seeded demo workspace as it starts (a dozen messages).
void BM_RefreshViewsSeeded(benchmark::State& state) {
  static WorkspaceDoc doc = [] {
    WorkspaceDoc d;
    seed_demo_content(d);
    return d;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(refresh_views(doc, kBigChannel));
}
BENCHMARK(BM_RefreshViewsSeeded)->Unit(benchmark::kMicrosecond);

void BM_ReadMessages(benchmark::State& state) {
  WorkspaceDoc& doc = grown_doc();
  for (auto _ : state) benchmark::DoNotOptimize(read_messages(doc, kBigChannel));
}
BENCHMARK(BM_ReadMessages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StructureLists(benchmark::State& state) {
  WorkspaceDoc& doc = grown_doc();
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_workspaces(doc));
    benchmark::DoNotOptimize(read_categories(doc));
    benchmark::DoNotOptimize(read_channels(doc));
    benchmark::DoNotOptimize(read_people(doc));
  }
}
BENCHMARK(BM_StructureLists)->Unit(benchmark::kMicrosecond);

void BM_UnreadCount(benchmark::State& state) {
  WorkspaceDoc& doc = grown_doc();
  for (auto _ : state) benchmark::DoNotOptimize(unread_count(doc, kBigChannel, kUser));
}
BENCHMARK(BM_UnreadCount)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DispatchSendMessage(benchmark::State& state) {
  WorkspaceDoc& doc = grown_doc();
  zarn_actions::ActionHost host;
  std::size_t i = 0;
  for (auto _ : state) {
    const ChatAction action = send_message_action("c_general", "m_sent_" + std::to_string(i++),
                                                  "u_me", 1782480000, "hello from the benchmark",
                                                  std::nullopt, std::nullopt, {}, std::nullopt);
    dispatch_chat_action(host, doc, action);
  }
}
BENCHMARK(BM_DispatchSendMessage)->Unit(benchmark::kMillisecond)->Iterations(50);

// The first id check on a workspace: the message index reads every message.
void BM_MessageIndexBuild(benchmark::State& state) {
  WorkspaceDoc& doc = grown_doc();
  for (auto _ : state) {
    MessageIndex index;
    benchmark::DoNotOptimize(index.find(doc, "m_bench_7").size());
  }
}
BENCHMARK(BM_MessageIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// What changed between the heads before and after one message was appended
// to the grown workspace (what the application's refresh asks each frame
// after a send).
void BM_ChangeQueryOneMessage(benchmark::State& state) {
  WorkspaceDoc& doc = grown_doc();
  static const auto heads = [&doc] {
    auto before = doc.heads();
    NewMessage m;
    m.author = "u_me";
    m.ts = 1782479000;
    m.text = "one more message";
    append_message(doc, kBigChannel, "m_bench_query", m);
    return std::pair(before, doc.heads());
  }();
  std::size_t n = 0;
  for (auto _ : state) {
    auto changed = doc.changed_objects(heads.first, heads.second);
    n = changed ? changed->objects.size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["objects"] = static_cast<double>(n);
}
BENCHMARK(BM_ChangeQueryOneMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("doc_views: seeded workspace grown to %zu messages in one channel\n", kMessages);
  std::printf("target: BM_DispatchSendMessage under 1 ms, BM_ChangeQueryOneMessage under 0.1 ms\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "note: BM_RefreshViews is the plain rebuild of every view from the document, the\n"
      "      computation the application's kept views are checked against; what a frame costs\n"
      "      with them is measured by bench/app_refresh.\n");
  return 0;
}
