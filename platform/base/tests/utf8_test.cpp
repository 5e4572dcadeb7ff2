/*
 * Tests the UTF-8 helpers. It covers decoding one code point, with the cursor's movement and a
 * round trip through append, and validating whole strings. It also covers the Unicode white-space
 * set, and trimming and blank checks that treat undecodable bytes as ordinary text.
 */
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
    // On success the cursor moves past the whole sequence; on refusal it stays at 0, so a refused
    // sequence reports no partial progress.
    EXPECT_EQ(i, c.cp ? c.bytes.size() : 0u) << c.bytes;
    if (c.cp) {
      std::string again;
      // Each accepted case is the shortest encoding of its code point, so re-encoding must give
      // back exactly the input bytes.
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
  // A string is valid only when every sequence in it decodes, so one bad byte anywhere, or a
  // sequence cut off at the end, fails the whole string.
  for (const Case& c : cases) EXPECT_EQ(zarn::utf8::valid(c.bytes), c.valid) << c.bytes;
}

}  // namespace

// The set includes U+0085, the no-break spaces U+00A0 and U+202F, and U+3000. U+180E, U+200B and
// U+FEFF are excluded.
TEST(Utf8, WhiteSpaceIsUnicodeWhiteSpace) {
  for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(zarn::utf8::is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width and joining characters are not white space.
  for (char32_t c : {U'a', U'\u200B', U'\u200D', U'\u2060', U'\uFEFF', U'\u180E'}) {
    EXPECT_FALSE(zarn::utf8::is_white_space(c)) << static_cast<unsigned>(c);
  }
  struct Case {
    std::string_view in;
    std::string_view trimmed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", ""},
           {" \t\n", ""},
           {"\u00A0\u3000", ""},
           {"\u3000 name \u00A0", "name"},
           {"a \u3000 b", "a \u3000 b"},
           {"\u00A0\xff\u00A0", "\xff"},  // invalid bytes count as text
           {"x\xe3\x80", "x\xe3\x80"},    // so does a cut-off sequence
       }) {
    EXPECT_EQ(zarn::utf8::trim_white_space(c.in), c.trimmed) << c.in;
    // is_blank must be true exactly when trimming leaves nothing, in every case listed.
    EXPECT_EQ(zarn::utf8::is_blank(c.in), c.trimmed.empty()) << c.in;
  }
}
