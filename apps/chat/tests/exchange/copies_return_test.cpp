// Copies that leave and come back, in processes of their own: the exchange
// ticket stays the same across restarts; a clean exit leaves the call and
// shows the person offline in the other copy, a kill leaves an entry only
// until the killed copy starts again, and presence follows which copies are
// reachable.

#include <gtest/gtest.h>

#include <chrono>

#include "exchange_driver.hpp"

namespace chat::exchange {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kGeneral = "c_general";
const std::string kLounge = "c_lounge";
constexpr auto kArrival = 60s;

std::string status(CallPeer& p, const std::string& user) {
  const std::string a = p.ask("status " + user, kAnswer);
  return a.starts_with("STATUS ") ? a.substr(7) : a;
}

bool in_room(CallPeer& p, const std::string& user) {
  return (p.ask("room " + kLounge, kAnswer) + " ").find(" " + user + " ") != std::string::npos;
}

// Waits for `done` and says how long it took.
template <class F>
std::optional<double> seconds_until(F done) {
  const auto start = Clock::now();
  if (!wait_for(done, kArrival)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(CopiesReturn, TheTicketStaysTheSameAcrossRestarts) {
  Copies copies("ticket");
  ASSERT_TRUE(copies.start("a").ask("ticket", kAnswer).starts_with("TICKET "));
  copies.stop("a");
  const std::string first = copies.ticket("a");
  ASSERT_FALSE(first.empty());
  for (int restart = 1; restart <= 2; ++restart) {
    ASSERT_EQ(copies.start("a").ask("ticket", kAnswer), "TICKET " + first) << restart;
    copies.stop("a");
    EXPECT_EQ(copies.ticket("a"), first) << restart;
  }
}

TEST(CopiesReturn, CallsAndPresenceFollowACleanExitAndAKill) {
  Copies copies("return");
  for (const std::string name : {"a", "b"}) {
    ASSERT_TRUE(copies.start(name).ask("ticket", kAnswer).starts_with("TICKET "));
    copies.stop(name);
  }
  CallPeer& a = copies.start("a", {"b"});
  copies.start("b", {"a"});
  const std::string a_id = id_of(a), b_id = id_of(copies["b"]);
  ASSERT_TRUE(wait_for([&] { return connected(a) == 1 && connected(copies["b"]) == 1; }, kArrival));
  // B writes, so that A lists B among the people.
  ASSERT_EQ(copies["b"].ask("send " + kGeneral + " m_b hello", kAnswer), "OK");
  ASSERT_TRUE(wait_for([&] { return status(a, b_id) == "online"; }, kArrival)) << status(a, b_id);

  // A clean exit in a call: A sees B leave the call and go offline.
  ASSERT_EQ(copies["b"].ask("join " + kLounge, kAnswer), "OK");
  ASSERT_TRUE(wait_for([&] { return in_room(a, b_id); }, kArrival));
  copies.stop("b");
  const auto left = seconds_until([&] { return !in_room(a, b_id); });
  const auto offline = seconds_until([&] { return status(a, b_id) == "offline"; });
  ASSERT_TRUE(left && offline);
  RecordProperty("clean_exit_left_call_s", std::to_string(*left));
  RecordProperty("clean_exit_offline_s", std::to_string(*offline));
  // The local person stays online to itself, alone.
  EXPECT_EQ(status(a, a_id), "online");

  // B comes back: online again; it joins, and is killed in the call.
  copies.start("b", {"a"});
  ASSERT_TRUE(wait_for([&] { return status(a, b_id) == "online"; }, kArrival));
  ASSERT_EQ(copies["b"].ask("join " + kLounge, kAnswer), "OK");
  ASSERT_TRUE(wait_for([&] { return in_room(a, b_id); }, kArrival));
  copies.kill("b");
  const auto gone = seconds_until([&] { return status(a, b_id) == "offline"; });
  ASSERT_TRUE(gone);
  RecordProperty("kill_offline_s", std::to_string(*gone));

  // Started again, B takes its entry of the killed run out: no ghost in
  // either copy.
  CallPeer& b = copies.start("b", {"a"});
  EXPECT_TRUE(wait_for([&] { return !in_room(b, b_id); }, kArrival));
  EXPECT_TRUE(wait_for([&] { return connected(a) == 1 && !in_room(a, b_id); }, kArrival));
  EXPECT_TRUE(wait_for([&] { return status(a, b_id) == "online"; }, kArrival));

  // And the same for A, killed in the call that B is in.
  ASSERT_EQ(a.ask("join " + kLounge, kAnswer), "OK");
  ASSERT_EQ(b.ask("join " + kLounge, kAnswer), "OK");
  ASSERT_TRUE(wait_for([&] { return in_room(b, a_id); }, kArrival));
  copies.kill("a");
  CallPeer& a2 = copies.start("a", {"b"});
  EXPECT_TRUE(wait_for([&] { return !in_room(a2, a_id) && in_room(a2, b_id); }, kArrival));
  EXPECT_TRUE(wait_for([&] { return !in_room(b, a_id) && in_room(b, b_id); }, kArrival));
}

}  // namespace
}  // namespace chat::exchange
