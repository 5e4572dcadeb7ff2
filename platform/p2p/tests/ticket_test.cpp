/*
 * Tests for the JSON ticket text of an EndpointAddr. A known address must write to an exact text
 * and read back equal; malformed texts and unwritable addresses must be refused with
 * invalid_ticket; and a fuzz loop checks that whatever parses writes back to a text that parses to
 * the same address.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "p2p/address.hpp"

namespace zarn::p2p {
namespace {

// 64 lower-case characters, which is accepted; the cases below show a 3-character id and an
// upper-case character refused.
const std::string kId(64, 'a');

TEST(Ticket, WritesAndReadsBackEveryKindOfAddress) {
  EndpointAddr addr{
      kId,
      {IpAddr{"127.0.0.1:40123"}, IpAddr{"[::1]:9"}, RelayAddr{"https://relay.example/x"},
       CustomAddr{"7", R"({"k":[1,2,"three"]})"}}};
  auto text = write_ticket(addr);
  ASSERT_TRUE(text) << text.error().text();
  // Addresses keep their order. The Custom id is written as a number, and its data is embedded as
  // JSON, not as a string.
  EXPECT_EQ(*text, R"({"id":")" + kId +
                       R"(","addrs":[{"Ip":"127.0.0.1:40123"},{"Ip":"[::1]:9"},)"
                       R"({"Relay":"https://relay.example/x"},)"
                       R"({"Custom":{"id":7,"data":{"k":[1,2,"three"]}}}]})");
  auto back = parse_ticket(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, addr);

  // Whitespace and key order are free; addresses come back canonical.
  auto spaced =
      parse_ticket(" { \"addrs\" : [ { \"Ip\" : \"[0:0::1]:7\" } ] , \"id\" : \"" + kId + "\" } ");
  ASSERT_TRUE(spaced) << spaced.error().text();
  EXPECT_EQ(std::get<IpAddr>(spaced->addrs.at(0)).addr, "[::1]:7");
}

TEST(Ticket, RejectsWhatIsNotAnEndpointAddress) {
  const std::string good_id = "\"id\":\"" + kId + "\"";
  const char* cases[] = {
      "sim://local",
      "",
      "null",
      "[]",
      "{}",
      R"({"addrs":[]})",
      "{"
      "\"id\":\"ABC\",\"addrs\":[]}",
      "{\"id\":\""
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeF"
      "\",\"addrs\":[]}",
  };
  // Every refusal is an invalid ticket, whatever the reader stopped at.
  const auto refused = [](const Result<EndpointAddr>& r) {
    return !r && r.error().code == Errc::invalid_ticket;
  };
  for (const char* c : cases) EXPECT_TRUE(refused(parse_ticket(c))) << c;
  const std::string bodies[] = {
      "",                                                     // no addrs
      ",\"addrs\":[{}]",                                      // empty address
      ",\"addrs\":[{\"Ip\":\"localhost:1\"}]",                // not a socket address
      ",\"addrs\":[{\"Ip\":\"1.2.3.4:70000\"}]",              // port out of range
      ",\"addrs\":[{\"Ip\":\"1.2.3.4\"}]",                    // no port
      ",\"addrs\":[{\"Tcp\":\"1.2.3.4:1\"}]",                 // unknown kind
      ",\"addrs\":[{\"Ip\":\"1.2.3.4:1\",\"Relay\":\"x\"}]",  // two kinds in one entry
      ",\"addrs\":[{\"Custom\":{\"id\":1}}]",                 // custom without data
      ",\"addrs\":[],\"addrs\":[]",                           // duplicate field
      ",\"addrs\":[],\"extra\":1",                            // unknown field
      ",\"addrs\":[]} trailing",                              // text after the value
  };
  for (const std::string& b : bodies) {
    // Each body follows a good id. The "trailing" body already closes the object, so no brace is
    // added to it.
    std::string t = "{" + good_id + b;
    if (!b.ends_with("trailing")) t += "}";
    EXPECT_TRUE(refused(parse_ticket(t))) << t;
  }
  // An empty address list is accepted.
  EXPECT_TRUE(parse_ticket("{" + good_id + ",\"addrs\":[]}"));
}

TEST(Ticket, WriteRefusesAddressesItCouldNotReadBack) {
  // An invalid id, a host name, custom data that is not JSON, and a custom id that is not a single
  // number.
  const EndpointAddr bad[] = {
      EndpointAddr{"nope", {}}, EndpointAddr{kId, {IpAddr{"example.org:1"}}},
      EndpointAddr{kId, {CustomAddr{"1", "{"}}}, EndpointAddr{kId, {CustomAddr{"1 2", "3"}}}};
  for (const EndpointAddr& a : bad) {
    const auto text = write_ticket(a);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, Errc::invalid_ticket) << text.error().text();
  }
  EXPECT_EQ(write_ticket(EndpointAddr{"nope", {}}).error().text(), "not an endpoint id: nope");
}

// Random bytes and mutations of a good ticket: parsing never crashes, and
// whatever parses writes back to a text that parses to the same address.
TEST(Ticket, SurvivesRandomAndMutatedInput) {
  const std::string seed_ticket =
      *write_ticket(EndpointAddr{kId,
                                 {IpAddr{"127.0.0.1:40123"}, IpAddr{"[::1]:40124"},
                                  RelayAddr{"https://r.example"}, CustomAddr{"[1]", "\"d\""}}});
  // Fixed seed, so a failing input can be reproduced.
  std::mt19937 rng(20261214);
  // Includes non-ASCII bytes and backslash-u escapes.
  const std::string alphabet = "{}[]\":,0123456789abcdef.-IpRelayCustomid addrs\\u\x80\xff";
#ifdef ZARN_SANITIZE
  const int rounds = 20000;
#else
  const int rounds = 200000;
#endif
  int parsed = 0;
  for (int i = 0; i < rounds; ++i) {
    std::string t;
    // Every fourth round is random text of 0 to 199 characters. The rest apply one to four edits
    // to the good ticket: replace, erase up to 8 characters, insert, or duplicate a substring.
    if (i % 4 == 0) {
      t.resize(rng() % 200);
      for (char& ch : t) ch = alphabet[rng() % alphabet.size()];
    } else {
      t = seed_ticket;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !t.empty(); ++e) {
        std::size_t pos = rng() % t.size();
        switch (rng() % 4) {
          case 0:
            t[pos] = alphabet[rng() % alphabet.size()];
            break;
          case 1:
            t.erase(pos, 1 + rng() % 8);
            break;
          case 2:
            t.insert(pos, 1, alphabet[rng() % alphabet.size()]);
            break;
          default:
            t.insert(pos, t.substr(rng() % t.size(), rng() % 16));
            break;
        }
      }
    }
    auto a = parse_ticket(t);
    if (!a) continue;
    ++parsed;
    auto again = write_ticket(*a);
    ASSERT_TRUE(again) << t;
    auto b = parse_ticket(*again);
    ASSERT_TRUE(b) << *again;
    EXPECT_EQ(*a, *b) << t;
  }
  // At least one input must parse, or the round-trip checks never ran.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace zarn::p2p
