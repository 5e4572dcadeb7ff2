// Copies of the program in processes of their own, each with its own data
// directory, that reach each other only through the document exchange over
// loopback: what one writes is read in the others, copies that wrote apart
// converge, a late copy catches up, and one killed while catching up keeps a
// whole document and completes on its next connection.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include "base/sha256.hpp"
#include "crdt/document.hpp"

#include "exchange_driver.hpp"

namespace chat::exchange {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kGeneral = "c_general";

// How long arrivals may take before a test gives up: far beyond what a
// loaded machine needs, so that only a change that never arrives fails.
constexpr auto kArrival = 20s;

// Each copy starts once alone, as a person trying the program would: it
// seeds its own document, writes its ticket, and (when `say` is set) sends a
// message no other copy has seen; then it stops.
void first_start(Copies& copies, const std::vector<std::string>& names, bool say = false) {
  for (const auto& name : names) {
    CallPeer& p = copies.start(name);
    ASSERT_TRUE(p.running());
    ASSERT_TRUE(p.ask("ticket", kAnswer).starts_with("TICKET ")) << name;
    if (say) {
      ASSERT_EQ(p.ask("send " + kGeneral + " m_first_" + name + " " + name + " was here", kAnswer),
                "OK");
    }
    copies.stop(name);
    ASSERT_FALSE(copies.ticket(name).empty()) << name;
  }
}

// The copies of `names`, started listing each other, once all are connected.
void start_connected(Copies& copies, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::vector<std::string> others;
    for (const auto& o : names) {
      if (o != name) others.push_back(o);
    }
    copies.start(name, others);
  }
}

// Waits until `p` holds message `id` and `check` holds for it.
template <class F>
bool arrives(CallPeer& p, const std::string& id, F check) {
  return wait_for(
      [&] {
        auto m = find(show(p, kGeneral), id);
        return m && check(*m);
      },
      kArrival);
}

// Waits, for up to two minutes, until `file` is larger than `bytes`: a copy
// taking a history writes it as it merges.
void wait_until_larger(const fs::path& file, std::uintmax_t bytes) {
  const auto until = Clock::now() + 120s;
  while (Clock::now() < until) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec && size > bytes) return;
    std::this_thread::sleep_for(200us);
  }
}

TEST(LiveExchange, WritesTravelBothWaysAndCopiesThatWroteApartConverge) {
  Copies copies("live");
  // Started apart first: each seeded its own document and wrote in it.
  first_start(copies, {"a", "b"}, true);
  start_connected(copies, {"a", "b"});
  CallPeer& a = copies["a"];
  CallPeer& b = copies["b"];
  const std::string a_id = id_of(a), b_id = id_of(b);
  ASSERT_FALSE(a_id.empty());
  ASSERT_NE(a_id, b_id);
  ASSERT_TRUE(wait_for([&] { return connected(a) == 1 && connected(b) == 1; }, kArrival));

  // What each wrote before they met is in both, in the same channel.
  for (CallPeer* p : {&a, &b}) {
    EXPECT_TRUE(arrives(*p, "m_first_a", [](const Shown& m) { return m.text == "a was here"; }));
    EXPECT_TRUE(arrives(*p, "m_first_b", [](const Shown& m) { return m.text == "b was here"; }));
  }

  // A message, a reaction, an edit and a rename, each read on the other side.
  const auto sent = Clock::now();
  ASSERT_EQ(a.ask("send " + kGeneral + " m_hello hello from a", kAnswer), "OK");
  ASSERT_TRUE(arrives(b, "m_hello", [](const Shown& m) { return m.text == "hello from a"; }));
  std::printf(
      "message from a read in b after %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
  ASSERT_EQ(b.ask("react " + kGeneral + " m_hello \U0001F44D", kAnswer), "OK");
  EXPECT_TRUE(arrives(a, "m_hello",
                      [&](const Shown& m) { return m.reactions == "\U0001F44D=" + b_id + ";"; }));
  ASSERT_EQ(a.ask("edit " + kGeneral + " m_hello hello, edited", kAnswer), "OK");
  EXPECT_TRUE(arrives(b, "m_hello",
                      [](const Shown& m) { return m.text == "hello, edited" && m.edited == "1"; }));
  ASSERT_EQ(b.ask("rename " + kGeneral + " lobby", kAnswer), "OK");
  EXPECT_TRUE(
      wait_for([&] { return a.ask("name " + kGeneral, kAnswer) == "NAME lobby"; }, kArrival));

  // Both offline, each writes; after they meet again both hold every
  // message once, in the same order.
  copies.stop("a");
  copies.stop("b");
  for (const std::string name : {"a", "b"}) {
    CallPeer& p = copies.start(name);
    for (int i = 0; i < 5; ++i) {
      const std::string id = "m_" + name + std::to_string(i);
      ASSERT_EQ(p.ask("send " + kGeneral + " " + id + " offline " + id, kAnswer), "OK");
    }
    copies.stop(name);
  }
  start_connected(copies, {"a", "b"});
  CallPeer& a2 = copies["a"];
  CallPeer& b2 = copies["b"];
  std::vector<Shown> in_a, in_b;
  ASSERT_TRUE(wait_for(
      [&] {
        in_a = show(a2, kGeneral);
        in_b = show(b2, kGeneral);
        return in_a.size() == 13 && in_a == in_b;
      },
      kArrival))
      << in_a.size() << " and " << in_b.size() << " messages";
  std::set<std::string> ids;
  for (const Shown& m : in_a) ids.insert(m.id);
  EXPECT_EQ(ids.size(), 13u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(ids.contains("m_a" + std::to_string(i)));
    EXPECT_TRUE(ids.contains("m_b" + std::to_string(i)));
  }
  EXPECT_EQ(a2.ask("name " + kGeneral, kAnswer), "NAME lobby");
  EXPECT_EQ(find(in_a, "m_hello")->text, "hello, edited");
}

TEST(LiveExchange, ALateCopyCatchesUpAndOneKilledWhileCatchingUpLosesNothing) {
  constexpr std::size_t kMessages = 3000;
  Copies copies("late");
  first_start(copies, {"a", "b", "c", "d"});
  copies.start("a", {"b", "c", "d"});
  copies.start("b", {"a"});
  CallPeer& a = copies["a"];
  CallPeer& b = copies["b"];
  ASSERT_TRUE(wait_for([&] { return connected(b) == 1; }, kArrival));
  ASSERT_EQ(a.ask("bulk " + kGeneral + " " + std::to_string(kMessages) + " 1500", kAnswer), "OK");
  ASSERT_TRUE(wait_for([&] { return count(b, kGeneral) == kMessages; }, 120s));
  const std::vector<Shown> history = show(a, kGeneral);
  ASSERT_EQ(history.size(), kMessages);

  // c joins late: the whole history, then what it writes reaches b, which
  // does not list it, through a.
  CallPeer& c = copies.start("c", {"a"});
  ASSERT_TRUE(wait_for([&] { return count(c, kGeneral) == kMessages; }, 120s));
  EXPECT_EQ(show(c, kGeneral), history);
  ASSERT_EQ(c.ask("send " + kGeneral + " m_late from the late copy", kAnswer), "OK");
  EXPECT_TRUE(arrives(b, "m_late", [](const Shown& m) { return m.text == "from the late copy"; }));
  const std::vector<Shown> all = show(a, kGeneral);
  ASSERT_EQ(all.size(), kMessages + 1);

  // d is killed while it takes the history: once its file holds part of it.
  const fs::path file = copies.dir("d") / "workspace.crdt";
  const auto before = fs::file_size(file) + 256 * 1024;
  copies.start("d", {"a"});
  wait_until_larger(file, before);
  copies.kill("d");
  std::printf("d killed with its file at %llu bytes\n",
              static_cast<unsigned long long>(fs::file_size(file)));

  // Reopened alone, its document is whole: its history checks and nothing
  // was set aside; what it holds is the history's start, unchanged.
  {
    CallPeer& d = copies.start("d");
    EXPECT_EQ(d.ask("check", kAnswer), "CHECK ok kept");
    const auto held = show(d, kGeneral);
    std::printf("d reopened with %zu of %zu messages\n", held.size(), all.size());
    ASSERT_LE(held.size(), all.size());
    for (const Shown& m : held) EXPECT_EQ(find(all, m.id), m) << m.id;
    copies.stop("d");
  }
  // The next connection completes the exchange.
  CallPeer& d = copies.start("d", {"a"});
  ASSERT_TRUE(wait_for([&] { return count(d, kGeneral) == kMessages + 1; }, 120s));
  EXPECT_EQ(show(d, kGeneral), all);
  EXPECT_EQ(d.ask("check", kAnswer), "CHECK ok kept");
}

// One copy pastes half a megabyte into its composer, clears it and sends a
// message: the other keeps taking turns (their lengths are reported; the
// window draws a frame each turn) and shows the message. Then a copy that
// joins late is sent SIGTERM while it takes the history: it ends at once
// (how soon is reported) with what it merged saved, and the next connection
// brings the rest.
TEST(LiveExchange, APasteClearedElsewhereAndATerminatedCatchUp) {
  constexpr std::size_t kMessages = 3000;
  Copies copies("paste");
  first_start(copies, {"a", "b", "c"});
  CallPeer& a = copies.start("a", {"b", "c"});
  CallPeer& b = copies.start("b", {"a"});
  ASSERT_TRUE(wait_for([&] { return connected(a) == 1 && connected(b) == 1; }, kArrival));
  (void)b.ask("frames", kAnswer);
  ASSERT_EQ(a.ask("draft " + kGeneral + " 500000", kAnswer), "OK");
  ASSERT_EQ(a.ask("draft " + kGeneral + " 0", kAnswer), "OK");
  ASSERT_EQ(a.ask("send " + kGeneral + " m_after_paste after the paste", kAnswer), "OK");
  EXPECT_TRUE(
      arrives(b, "m_after_paste", [](const Shown& m) { return m.text == "after the paste"; }));
  std::printf(
      "turns while taking the paste (count, median, p99, slowest ms; then their processor time, "
      "p99 and slowest): %s\n",
      b.ask("frames", kAnswer).c_str());

  ASSERT_EQ(a.ask("bulk " + kGeneral + " " + std::to_string(kMessages) + " 1500", kAnswer), "OK");
  const std::vector<Shown> all = show(a, kGeneral);
  const fs::path file = copies.dir("c") / "workspace.crdt";
  const auto before = fs::file_size(file) + 64 * 1024;
  CallPeer& c = copies.start("c", {"a"});
  wait_until_larger(file, before);
  const auto took = c.terminate(60s);
  ASSERT_TRUE(took.has_value()) << "c did not end on SIGTERM";
  std::printf("c ended %lld ms after SIGTERM, its file at %llu bytes\n",
              static_cast<long long>(took->count()),
              static_cast<unsigned long long>(fs::file_size(file)));
  {
    CallPeer& alone = copies.start("c");
    EXPECT_EQ(alone.ask("check", kAnswer), "CHECK ok kept");
    const auto held = show(alone, kGeneral);
    std::printf("c reopened with %zu of %zu messages\n", held.size(), all.size());
    EXPECT_GT(held.size(), 0u) << "what it merged before SIGTERM was saved";
    for (const Shown& m : held) EXPECT_EQ(find(all, m.id), m) << m.id;
    copies.stop("c");
  }
  CallPeer& again = copies.start("c", {"a"});
  ASSERT_TRUE(wait_for([&] { return count(again, kGeneral) == all.size(); }, 120s));
  EXPECT_EQ(show(again, kGeneral), all);
}

std::size_t number(CallPeer& p, const std::string& ask, const std::string& word) {
  const std::string a = p.ask(ask, kAnswer);
  return a.starts_with(word + " ") ? std::stoul(a.substr(word.size() + 1)) : 0;
}

std::set<std::string> ids_in(CallPeer& p) {
  std::set<std::string> out;
  for (const Shown& m : show(p, kGeneral)) out.insert(m.id);
  return out;
}

bool holds_all(CallPeer& p, const std::set<std::string>& ids) {
  const auto held = ids_in(p);
  return std::includes(held.begin(), held.end(), ids.begin(), ids.end());
}

// Two copies meet again and again while one of them writes, and one of them
// ends at a random moment, by quitting or killed: every start opens the
// whole workspace (nothing set aside) with everything it wrote, and at the
// end both hold every message either wrote.
TEST(LiveExchange, CopiesThatMeetWhileOneWritesAndExitAtRandomLoseNothing) {
  constexpr int kRounds = 50;
  Copies copies("rounds");
  first_start(copies, {"a", "b"});
  std::mt19937 rng(20261215);
  std::map<std::string, std::set<std::string>> wrote;
  for (int round = 0; round < kRounds; ++round) {
    start_connected(copies, {"a", "b"});
    for (const std::string name : {"a", "b"}) {
      CallPeer& p = copies[name];
      ASSERT_EQ(p.ask("check", kAnswer), "CHECK ok kept") << "round " << round << " " << name;
      ASSERT_TRUE(holds_all(p, wrote[name])) << "round " << round << " " << name;
    }
    const std::string writer = rng() % 2 ? "a" : "b";
    const std::string other = writer == "a" ? "b" : "a";
    const int messages = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < messages; ++i) {
      const std::string id = "m_" + std::to_string(round) + "_" + writer + std::to_string(i);
      ASSERT_EQ(copies[writer].ask("send " + kGeneral + " " + id + " " + id, kAnswer), "OK");
      wrote[writer].insert(id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
    // The other ends first, then the writer; each quits or is killed.
    for (const std::string& name : {other, writer}) {
      if (rng() % 2) {
        copies.stop(name);
      } else {
        copies.kill(name);
      }
    }
  }
  start_connected(copies, {"a", "b"});
  std::set<std::string> all = wrote["a"];
  all.insert(wrote["b"].begin(), wrote["b"].end());
  for (const std::string name : {"a", "b"}) {
    EXPECT_TRUE(wait_for([&] { return holds_all(copies[name], all); }, kArrival)) << name;
    EXPECT_EQ(copies[name].ask("check", kAnswer), "CHECK ok kept");
  }
}

// A change whose dependency never came waits in the copy that holds it: the
// copy reopens with all of its own messages, and the change applies when the
// dependency is sent later.
TEST(LiveExchange, AChangeWhoseDependencyNeverCameWaitsAndAppliesWhenItComes) {
  Copies copies("waiting");
  first_start(copies, {"a", "b"});
  CallPeer& a = copies.start("a");
  const std::size_t before = number(a, "changecount", "CHANGECOUNT");
  ASSERT_EQ(a.ask("send " + kGeneral + " m_dep the dependency", kAnswer), "OK");
  const std::size_t between = number(a, "changecount", "CHANGECOUNT");
  ASSERT_EQ(a.ask("send " + kGeneral + " m_after it follows", kAnswer), "OK");
  const std::size_t after = number(a, "changecount", "CHANGECOUNT");
  ASSERT_LT(before, between);
  ASSERT_LT(between, after);
  const fs::path dep = copies.dir("a") / "dep.changes";
  const fs::path late = copies.dir("a") / "late.changes";
  ASSERT_EQ(a.ask("export " + dep.string() + " 0 " + std::to_string(between), kAnswer), "OK");
  ASSERT_EQ(
      a.ask("export " + late.string() + " " + std::to_string(between) + " " + std::to_string(after),
            kAnswer),
      "OK");
  copies.stop("a");

  {
    CallPeer& b = copies.start("b");
    ASSERT_EQ(b.ask("import " + late.string(), kAnswer), "OK");
    EXPECT_GE(number(b, "waiting", "WAITING"), 1u);
    ASSERT_EQ(b.ask("send " + kGeneral + " m_b1 written while one waits", kAnswer), "OK");
    copies.stop("b");
  }
  CallPeer& b = copies.start("b");
  EXPECT_EQ(b.ask("check", kAnswer), "CHECK ok kept");
  EXPECT_GE(number(b, "waiting", "WAITING"), 1u);
  EXPECT_TRUE(holds_all(b, {"m_b1"}));
  EXPECT_FALSE(ids_in(b).contains("m_after"));
  ASSERT_EQ(b.ask("import " + dep.string(), kAnswer), "OK");
  EXPECT_TRUE(holds_all(b, {"m_b1", "m_dep", "m_after"}));
  EXPECT_EQ(number(b, "waiting", "WAITING"), 0u);
  copies.kill("b");
  CallPeer& again = copies.start("b");
  EXPECT_TRUE(holds_all(again, {"m_b1", "m_dep", "m_after"}));
  EXPECT_EQ(again.ask("check", kAnswer), "CHECK ok kept");
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xffffffffu;
  for (auto b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Damages the saved history of a compacted document file (its snapshot the
// only record) so that the document still opens but its history does not
// decode: one byte at a time from the end of the snapshot, where the history
// lies, with the snapshot's hash and the record's checksum sealed again.
bool damage_history(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  in.close();
  const std::size_t at = 16 + 9;  // file header, record head
  if (bytes.size() < at + 4 + 64) return false;
  const std::size_t len = bytes.size() - at - 4;
  const std::vector<std::uint8_t> good(bytes.begin() + at,
                                       bytes.begin() + static_cast<long>(at + len));
  for (std::size_t i = good.size() - 33; i > 5; --i) {
    auto saved = good;
    saved[i] ^= 0x5a;
    const auto sum = zarn::sha256(std::span(saved).first(saved.size() - 32));
    std::copy(sum.begin(), sum.end(), saved.end() - 32);
    auto d = zarn::crdt::Document::load(saved);
    if (!d || d->check_history()) continue;
    std::copy(saved.begin(), saved.end(), bytes.begin() + at);
    const std::uint32_t c = crc32_of(saved);
    for (int k = 0; k < 4; ++k)
      bytes[at + len + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(c >> (8 * k));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  }
  return false;
}

// A copy whose saved history does not decode gives nothing out: an honest
// copy it meets takes nothing from it that it could not place, and opens its
// whole workspace at its next start.
TEST(LiveExchange, ACopyWhoseHistoryDoesNotDecodeGivesNothingOut) {
  Copies copies("damaged");
  first_start(copies, {"a", "b"});
  {
    CallPeer& a = copies.start("a");
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(a.ask("send " + kGeneral + " m_old" + std::to_string(i) + " before", kAnswer),
                "OK");
    }
    copies.stop("a");  // compacts: the file is one snapshot
  }
  ASSERT_TRUE(damage_history(copies.dir("a") / "workspace.crdt"));
  start_connected(copies, {"a", "b"});
  CallPeer& a = copies["a"];
  CallPeer& b = copies["b"];
  ASSERT_EQ(a.ask("check", kAnswer), "CHECK error kept");
  ASSERT_EQ(a.ask("send " + kGeneral + " m_new from the damaged copy", kAnswer), "OK");
  ASSERT_EQ(b.ask("send " + kGeneral + " m_b written by the honest copy", kAnswer), "OK");
  // b's heads go out; a answers nothing, and what a writes never travels.
  ASSERT_TRUE(wait_for([&] { return connected(b) == 1; }, kArrival));
  EXPECT_FALSE(wait_for([&] { return ids_in(b).contains("m_new"); }, 2s));
  EXPECT_EQ(number(b, "waiting", "WAITING"), 0u);
  copies.stop("b");
  copies.stop("a");
  CallPeer& again = copies.start("b");
  EXPECT_EQ(again.ask("check", kAnswer), "CHECK ok kept");
  EXPECT_TRUE(holds_all(again, {"m_b"}));
}

}  // namespace
}  // namespace chat::exchange
