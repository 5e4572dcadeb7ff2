// The chat search provider rebuilds its catalogue each time the toolkit asks
// for it, so building must stay well below a frame's patience. Anchor: a
// catalogue of 5,000 messages plus 200 conversations and people is built in
// under 50 ms, and a query page over it answers in under 1 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "search/catalog.hpp"

namespace {

// Mixes ASCII words with accented, Cyrillic and emoji entries, so queries such as "caf" exercise
// non-ASCII matching.
const char* const kWords[] = {"deploy",  "review", "meeting", "lunch",  "release",  "bug",
                              "fix",     "design", "draft",   "ship",   "tomorrow", "today",
                              "café",    "naïve",  "Überall", "привет", "👍",        "notes",
                              "roadmap", "budget", "call",    "screen", "agent",    "report"};

struct Item {
  std::string key;
  std::string text;
  zarn::search::SearchResult result;
};

// Returns `messages` message items followed by 200 channel items. Keys are unique by index, and
// channel numbering continues after the messages: with 5000 messages the channels are c_5000 to
// c_5199.
std::vector<Item> make_items(int messages) {
  std::vector<Item> items;
  unsigned seed = 12345;
  // A linear congruential step modulo 2^32 on the unsigned seed; bits 16 to 30 are returned, a
  // value from 0 to 32767, and the fixed starting seed repeats the same items on every run.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int k = 0; k < messages + 200; ++k) {
    const bool message = k < messages;
    std::string key =
        message ? "chat.message:m_" + std::to_string(k) : "chat.channel:c_" + std::to_string(k);
    std::string text = message ? "Lena Brook" : "general topic My Workspace";
    // Messages get 8 to 27 extra words and channels exactly 3, after the fixed leading words.
    const int words = message ? 8 + static_cast<int>(next() % 20) : 3;
    for (int w = 0; w < words; ++w) {
      text += ' ';
      text += kWords[next() % (sizeof(kWords) / sizeof(kWords[0]))];
    }
    // The result's second field is the first 96 bytes of the text.
    zarn::search::SearchResult result{message ? "Messages" : "Conversations", text.substr(0, 96),
                                      "Lena Brook · #general · My Workspace",
                                      zarn::search::SearchResult::action_target({key, "open"})};
    items.push_back({std::move(key), std::move(text), std::move(result)});
  }
  return items;
}

zarn::search::SearchCatalog build(const std::vector<Item>& items) {
  zarn::search::SearchCatalog catalog("Chat");
  // The upsert result is ignored; since keys are unique, each call adds a new entry.
  for (const auto& item : items) (void)catalog.upsert(item.key, item.text, item.result);
  return catalog;
}

void BM_BuildCatalog(benchmark::State& state) {
  // Items are made outside the timed loop, so only building the catalogue is measured.
  const auto items = make_items(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto catalog = build(items);
    benchmark::DoNotOptimize(catalog.size());
  }
  state.SetLabel("anchor: 5000 messages < 50 ms");
}
BENCHMARK(BM_BuildCatalog)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_QueryPage(benchmark::State& state) {
  const auto items = make_items(5000);
  const auto catalog = build(items);
  const char* const queries[] = {"deploy", "re", "lena review", "caf", "nothingmatches"};
  // DenseRange(0, 4) runs each of the five queries once as its own benchmark; the last one
  // measures a query with no hits.
  const char* query = queries[state.range(0)];
  for (auto _ : state) {
    // Asks for a page of at most 256 results over the catalogue built once before the loop.
    auto page = catalog.query_page(query, std::nullopt, 256);
    benchmark::DoNotOptimize(page.total);
  }
  state.SetLabel(std::string("query \"") + query + "\"; anchor < 1 ms");
}
BENCHMARK(BM_QueryPage)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
