// Mutation test: valid payloads of every type, mutated at random, and random
// bytes go to every reader. A reader must never crash, and it either fails
// with a sound error or gives a whole value that writes and reads back the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "random_values.hpp"

using namespace chat;

namespace {

struct ReaderUnderTest {
  const char* name;
  // Reads; on success writes the value to `out` and checks that it reads back
  // equal with identical bytes. Returns false when reading failed.
  bool (*run)(std::string_view in, std::string& out, std::string& problem);
  // Writes a random valid payload.
  void (*sample)(chat::testing::RandomValues& gen, std::string& out);
};

template <class T>
auto read_as(std::string_view in) {
  if constexpr (std::is_same_v<T, StoredAgentTransition>) {
    return T::read_json_str(in);
  } else {
    return T::read_json_bytes(in);
  }
}

template <class T>
bool run_reader(std::string_view in, std::string& out, std::string& problem) {
  auto v = read_as<T>(in);
  if (!v) {
    const auto& e = v.error();
    if (e.message.empty()) problem = "empty error text";
    if (e.positioned()) {
      auto lines = static_cast<std::size_t>(std::count(in.begin(), in.end(), '\n')) + 1;
      if (e.line > lines || e.column > in.size())
        problem = "position outside the input: " + e.text();
    }
    return false;
  }
  out.clear();
  v->write_json(out);
  auto again = read_as<T>(out);
  if (!again) {
    problem = "written form does not read back: " + again.error().text();
  } else if (!(*again == *v)) {
    problem = "read back a different value";
  } else {
    std::string second;
    again->write_json(second);
    if (second != out) problem = "second writing differs";
  }
  return true;
}

template <class T>
void sample_of(chat::testing::RandomValues& gen, std::string& out) {
  out.clear();
  gen.make<T>().write_json(out);
}

#define READER(T)                         \
  ReaderUnderTest {                       \
#T, &run_reader < T>, &sample_of < T> \
  }
const ReaderUnderTest kReaders[] = {
    READER(ChatAction),
    READER(ChatOperation),
    READER(Attachment),
    READER(Mention),
    READER(Span),
    READER(SpanUnit),
    READER(ResourceRef),
    READER(ChannelKind),
    READER(AgentWork),
    READER(AgentWorkState),
    READER(AgentReasoning),
    READER(AgentRoute),
    READER(AgentStep),
    READER(AgentStepOutcome),
    READER(StoredAgentTransition),
    READER(ChatCallContinuation),
    READER(RealtimeMediaFacets),
    READER(RealtimeControlIntent),
};
#undef READER

const char* const kTokens[] = {"{",
                               "}",
                               "[",
                               "]",
                               ",",
                               ":",
                               "\"",
                               "\\",
                               "null",
                               "true",
                               "false",
                               "-",
                               "0",
                               "1e999",
                               "1.5",
                               " ",
                               "\n",
                               "\\u",
                               "\\ud800",
                               "\xFF",
                               "\xC3",
                               "\"x\":",
                               "[]",
                               "{}",
                               "\"state\":\"taken\"",
                               "\"Image\"",
                               "\"MarkRead\":"};

void mutate(chat::testing::RandomValues& gen, std::string& s, const std::string& other) {
  auto pos = [&] { return s.empty() ? 0 : gen.below(s.size() + 1); };
  switch (gen.below(8)) {
    case 0:  // flip a byte
      if (!s.empty()) s[gen.below(s.size())] = static_cast<char>(gen.below(256));
      break;
    case 1:  // delete a range
      if (!s.empty()) {
        auto at = gen.below(s.size());
        s.erase(at, gen.below(std::min<std::uint64_t>(8, s.size() - at) + 1));
      }
      break;
    case 2:  // insert a token
      s.insert(pos(), kTokens[gen.below(std::size(kTokens))]);
      break;
    case 3:  // truncate
      s.resize(pos());
      break;
    case 4: {  // duplicate a range
      if (s.empty()) break;
      auto at = gen.below(s.size());
      auto len = gen.below(std::min<std::uint64_t>(16, s.size() - at) + 1);
      s.insert(pos(), s.substr(at, len));
      break;
    }
    case 5: {  // splice in part of another payload
      if (other.empty()) break;
      auto at = gen.below(other.size());
      s.insert(pos(), other.substr(at, gen.below(other.size() - at + 1)));
      break;
    }
    case 6:  // deep nesting
      s.insert(pos(), std::string(gen.below(140), gen.coin() ? '[' : '{'));
      break;
    default:  // replace a digit run with a huge number
      s.insert(pos(), gen.coin() ? "18446744073709551616" : "-9223372036854775809");
  }
}

}  // namespace

TEST(ModelFuzz, MutatedPayloadsAndRandomBytesNeverCrashOrGiveHalfValues) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(4);
  chat::testing::RandomValues gen(0x5EED);
  std::string input, other, out, problem;
  std::size_t runs = 0, accepted = 0;
  for (int round = 0; round < 40000 && Clock::now() < deadline; ++round) {
    const auto& target = kReaders[gen.below(std::size(kReaders))];
    if (gen.below(10) == 0) {
      input.clear();
      for (auto n = gen.below(64); n > 0; --n) input.push_back(static_cast<char>(gen.below(256)));
    } else {
      target.sample(gen, input);
      kReaders[gen.below(std::size(kReaders))].sample(gen, other);
      for (auto n = gen.below(4) + 1; n > 0; --n) mutate(gen, input, other);
    }
    // The same bytes go to every reader.
    for (const auto& r : kReaders) {
      problem.clear();
      accepted += r.run(input, out, problem) ? 1 : 0;
      ++runs;
      ASSERT_TRUE(problem.empty()) << r.name << ": " << problem << "\ninput: " << input;
    }
    // The generic reader: whatever a typed read accepts, skipping accepts too.
    zarn::json::Reader skipper(input);
    bool skipped = skipper.skip_value().has_value() && skipper.finish().has_value();
    bool target_ok = target.run(input, out, problem);
    if (target_ok) {
      ASSERT_TRUE(skipped) << input;
    }
  }
  EXPECT_GT(runs, 1000u);
  EXPECT_GT(accepted, 0u);
}
