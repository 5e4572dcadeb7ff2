#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Utf8, DecodeTakesValidSequencesAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    std::optional<char32_t> cp;  // none: refused
  };
  const Case cases[] = {
      {"A", U'A'},
      {"\xC3\xA9", U'\u00E9'},
      {"\xE2\x82\xAC", U'\u20AC'},
      {"\xF0\x9F\x98\x80", U'\U0001F600'},
      {"\xC0\xAF", std::nullopt},          // overlong
      {"\xE0\x80\xAF", std::nullopt},      // overlong
      {"\xED\xA0\x80", std::nullopt},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"\xE2\x82", std::nullopt},          // cut short
      {"\x80", std::nullopt},              // lone continuation byte
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(zarn::utf8::decode(c.bytes, i), c.cp) << c.bytes;
    EXPECT_EQ(i, c.cp ? c.bytes.size() : 0u) << c.bytes;
    if (c.cp) {
      std::string again;
      zarn::utf8::append(again, *c.cp);
      EXPECT_EQ(again, c.bytes);
    }
  }
}

TEST(Utf8, ValidAcceptsWholeWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xf4\x8f\xbf\xbf", true},                         // U+10FFFF
      {"\xc0\xaf", false},                                // overlong
      {"\xe0\x80\xaf", false},                            // overlong
      {"\xed\xa0\x80", false},                            // surrogate
      {"\xf4\x90\x80\x80", false},                        // past U+10FFFF
      {"ok\xe2\x82", false},                              // cut off at the end
      {"\x80", false},                                    // lone continuation
      {"a\xff"
       "b",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(zarn::utf8::valid(c.bytes), c.valid) << c.bytes;
}

}  // namespace
