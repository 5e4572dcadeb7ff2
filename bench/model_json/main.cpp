// Throughput of the chat action JSON: writing and one-pass reading, side by
// side with parsing the same bytes into a nlohmann::json tree.
//
// Target: the one-pass reader beats the tree parse (required) and aims for
// three times its speed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "model/chat_action.hpp"

using namespace chat;

namespace {

// A mix of actions as a live workspace produces them: mostly messages, then
// read marks, reactions, call state, edits, agent work and the rest.
std::vector<ChatAction> realistic_actions(std::size_t count) {
  // The fixed seed makes the corpus the same on every run, so figures compare across runs. pick(n)
  // draws a value in [0, n) by taking the raw draw modulo n.
  std::mt19937_64 rng(42);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The pool mixes plain words with multi-byte UTF-8 and a word wrapped in double quotes, so the
  // sentences exercise the escaping and non-ASCII paths of both writer and reader.
  static const char* const kWords[] = {"the",      "release", "build",       "looks",
                                       "good",     "can",     "you",         "check",
                                       "call",     "later",   "today",       "@Lena",
                                       "ship",     "it",      "caf\xC3\xA9", "\xF0\x9F\x9A\x80",
                                       "\"ok\"",   "notes",   "draft",       "review",
                                       "tomorrow", "thanks!"};
  // Words are joined by a space, or by a newline when pick(25) is 0, so about one join in 25 gives
  // the writer a newline to escape; asking for zero words returns an empty string.
  auto sentence = [&](std::size_t words) {
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
      if (i) s += pick(25) == 0 ? "\n" : " ";
      s += kWords[pick(std::size(kWords))];
    }
    return s;
  };
  // Each 64-bit draw is printed as exactly 16 hex digits, so the id is the prefix plus 32 digits;
  // with "m_" that is 34 characters plus the terminator, well inside the 48-byte buffer.
  auto id = [&](const char* prefix) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%016llx%016llx", prefix,
                  static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()));
    return std::string(buf);
  };
  // Only the fourth channel is random and it is drawn once here. Every id() call advances rng, so
  // changing the order of these calls changes the whole corpus.
  const std::string channels[] = {"c_general", "c_design", "c_lounge", id("c_")};
  const std::string users[] = {"u_me", "u_lena", "u_3f9a1c22b7e04d51", "u_agent"};
  auto channel = [&] { return channels[pick(4)]; };
  auto user = [&] { return users[pick(4)]; };

  std::vector<ChatAction> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // roll falls in [0, 100) and the cumulative bounds below set the mix: 50 messages, 15 read
    // marks, 10 reactions, 8 call states, 5 edits, 5 agent work, 3 call tickets, 2 channel creates
    // and 2 joins per hundred. Timestamps advance by 7 per action.
    std::size_t roll = pick(100);
    std::int64_t ts = 1700000000 + static_cast<std::int64_t>(i) * 7;
    if (roll < 50) {
      // A message has 4 to 33 words.
      std::string text = sentence(4 + pick(30));
      std::vector<Mention> mentions;
      // Only the first occurrence is recorded, at its byte offset with length 5, the length of the
      // token.
      if (auto at = text.find("@Lena"); at != std::string::npos) {
        mentions.push_back(Mention{"u_lena", at, 5, false});
      }
      std::optional<Attachment> att;
      // One message in five carries an image whose second text field is 64 copies of one letter
      // from 'a' to 'f'.
      if (pick(5) == 0) {
        att = Attachment(attachment::Image{"screenshot " + std::to_string(i) + ".png",
                                           std::string(64, 'a' + static_cast<char>(pick(6))), 1280,
                                           800});
      }
      std::optional<ResourceRef> ref;
      if (pick(10) == 0)
        ref = ResourceRef{"chat.channel", "c_design", "#design", Span{0, 7, SpanUnit::Chars}};
      std::optional<std::string> parent;
      if (pick(10) == 0) parent = id("m_");
      out.push_back(send_message_action(channel(), id("m_"), user(), ts, std::move(text),
                                        std::move(parent), std::move(att), std::move(mentions),
                                        std::move(ref)));
    } else if (roll < 65) {
      // The read position is a value in [0, 500).
      out.push_back(mark_read_action(channel(), user(), static_cast<std::int64_t>(pick(500))));
    } else if (roll < 75) {
      out.push_back(add_reaction_action(channel(), id("m_"), "\xF0\x9F\x91\x8D", user()));
    } else if (roll < 83) {
      // Each of the three flags is 0 or 1.
      out.push_back(call_state_action("c_lounge", user(), pick(2), pick(2), pick(2)));
    } else if (roll < 88) {
      out.push_back(edit_message_action(channel(), id("m_"), sentence(10 + pick(20)), ts));
    } else if (roll < 93) {
      AgentWork work{
          AgentWorkState(work_state::Doing{"Opened the channel list", "Renaming #design"}),
          ts,
          AgentReasoning{AgentRoute::Model, sentence(12)},
          {}};
      // Adds 0 to 3 steps, numbered downward from the drawn count to 1.
      for (std::size_t s = pick(4); s > 0; --s) {
        work.trace.push_back(AgentStep{"s" + std::to_string(s), s, "chat.channel:c_design",
                                       "Rename channel",
                                       AgentStepOutcome(step_outcome::Applied{})});
      }
      out.push_back(ChatAction(action::SetAgentWork{channel(), id("m_"), std::move(work),
                                                    std::string("Working on it")}));
    } else if (roll < 96) {
      // The ticket is itself JSON carried as a string, so its quotes and brackets must be escaped
      // inside the payload.
      out.push_back(ChatAction(action::SetCallTicket{
          "c_lounge", user(),
          R"({"id":")" + id("") +
              R"(","addrs":[{"Ip":"192.168.1.20:40123"},{"Ip":"[::1]:40123"}]})"}));
    } else if (roll < 98) {
      out.push_back(
          create_channel_action("ws_home", "cat_text", id("c_"), sentence(2), ChannelKind::Text));
    } else {
      out.push_back(join_call_action("c_lounge", user()));
    }
  }
  return out;
}

// payloads[i] is actions[i] written as JSON and trees[i] is that payload parsed; bytes is the
// total payload length, used as the bytes of one iteration by every benchmark so their rates
// measure the same work.
struct Corpus {
  std::vector<ChatAction> actions;
  std::vector<std::string> payloads;
  std::vector<nlohmann::json> trees;
  std::size_t bytes = 0;
};

const Corpus& corpus() {
  // Built once on first use as a function-local static. Parsing every payload here also means a
  // payload that is not valid JSON throws and ends the process before any timing.
  static const Corpus c = [] {
    Corpus k;
    k.actions = realistic_actions(2000);
    for (const auto& a : k.actions) {
      std::string p;
      // write_json appends to the string it is given, which the write benchmark relies on to put
      // all actions into one buffer.
      a.write_json(p);
      k.bytes += p.size();
      k.trees.push_back(nlohmann::json::parse(p));
      k.payloads.push_back(std::move(p));
    }
    return k;
  }();
  return c;
}

void BM_ChatActionWrite(benchmark::State& state) {
  const auto& c = corpus();
  std::string buf;
  // Reserving the total plus slack keeps the timed loop from growing the buffer; clear() keeps the
  // capacity, so later iterations reuse it.
  buf.reserve(c.bytes + 1024);
  for (auto _ : state) {
    buf.clear();
    // Writing serializes the typed actions, while the dump benchmark below serializes the parsed
    // trees, so the two rates compare the same JSON.
    for (const auto& a : c.actions) a.write_json(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_ChatActionWrite);

void BM_NlohmannTreeDump(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& t : c.trees) {
      auto s = t.dump();
      benchmark::DoNotOptimize(s.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_NlohmannTreeDump);

void BM_ChatActionRead(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& p : c.payloads) {
      auto a = ChatAction::read_json_bytes(p);
      // A payload that fails to read back stops this benchmark with an error instead of reporting
      // a rate for failed reads.
      if (!a) state.SkipWithError("a written action did not read back");
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_ChatActionRead);

void BM_NlohmannTreeParse(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& p : c.payloads) {
      auto t = nlohmann::json::parse(p);
      benchmark::DoNotOptimize(t);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_NlohmannTreeParse);

// Keeps the bytes per second of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Stores each run's bytes_per_second under its benchmark name, a later run with the same name
  // replacing an earlier one, then hands the runs on so the console output is unchanged.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown command-line flags end the program with status 1 before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Converts a stored bytes-per-second rate to MB/s (10^6 bytes); a benchmark that did not run,
  // for example one left out by a filter, reads as 0.
  auto mb = [&](const char* name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second / 1e6;
  };
  const auto& c = corpus();
  double read = mb("BM_ChatActionRead"), tree = mb("BM_NlohmannTreeParse");
  double write = mb("BM_ChatActionWrite"), dump = mb("BM_NlohmannTreeDump");
  std::printf("\nmodel_json: %zu realistic actions, %zu bytes of JSON\n", c.actions.size(),
              c.bytes);
  std::printf("  write  %8.1f MB/s   (tree dump %8.1f MB/s)\n", write, dump);
  std::printf("  read   %8.1f MB/s   (tree parse %7.1f MB/s)\n", read, tree);
  // The ratio is printed only when both reads ran. For example read 300 MB/s over tree 100 MB/s
  // gives 3.00x and "met, aim reached"; 150 gives 1.50x and "met, below the aim"; 1.00x or less is
  // "NOT MET".
  if (read > 0 && tree > 0) {
    double ratio = read / tree;
    std::printf("  read / tree parse = %.2fx; target: above 1x (required), 3x (aim): %s\n", ratio,
                ratio >= 3  ? "met, aim reached"
                : ratio > 1 ? "met, below the aim"
                            : "NOT MET");
  }
  return 0;
}
