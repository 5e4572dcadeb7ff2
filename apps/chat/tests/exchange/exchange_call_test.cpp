// A call set up through the document exchange alone: two copies in processes
// of their own join the same voice channel; each learns the other's media
// ticket from the document the exchange brought and connects, and each hears
// and sees the other. The test carries nothing between them.

#include <gtest/gtest.h>

#include <sstream>

#include "exchange_driver.hpp"

namespace chat::exchange {
namespace {

std::map<std::string, std::uint64_t> media(CallPeer& p) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(p.ask("media", kAnswer));
  std::string item;
  in >> item;  // MEDIA
  while (in >> item) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = std::stoull(item.substr(eq + 1));
  }
  return out;
}

TEST(ExchangeCall, TicketsTravelInTheDocumentAndTheMediaConnects) {
  Copies copies("call");
  for (const std::string name : {"a", "b"}) {
    ASSERT_TRUE(copies.start(name).ask("ticket", kAnswer).starts_with("TICKET "));
    copies.stop(name);
  }
  CallPeer& a = copies.start("a", {"b"});
  CallPeer& b = copies.start("b", {"a"});
  const std::string a_id = id_of(a), b_id = id_of(b);
  ASSERT_TRUE(wait_for([&] { return connected(a) == 1 && connected(b) == 1; }, 30s))
      << a.ask("connected") << " " << b.ask("connected") << " " << copies.ticket("a") << " "
      << copies.ticket("b");

  ASSERT_EQ(a.ask("join c_lounge", kAnswer), "OK");
  ASSERT_EQ(b.ask("join c_lounge", kAnswer), "OK");
  const auto heard = [](CallPeer& p, const std::string& from) {
    auto m = media(p);
    return m["recv.Microphone." + from] > 0 && m["recv.Camera." + from] > 0;
  };
  EXPECT_TRUE(wait_for([&] { return heard(a, b_id) && heard(b, a_id); }, 60s))
      << a.ask("media") << "\n"
      << b.ask("media");
}

}  // namespace
}  // namespace chat::exchange
