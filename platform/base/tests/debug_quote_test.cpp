#include "base/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(DebugQuote, EscapesLikeTheDebugForm) {
  std::string out;
  zarn::append_debug_quoted(out, std::string("a\"b\\c\n\t\r", 8) + std::string(1, '\0') +
                                     "\x01\x7f\xC3\xA9\xF0\x9F\x98\x80\xCC\x81");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\\u{7f}\xC3\xA9\xF0\x9F\x98\x80\\u{301}\"");
}

// Bytes that are not UTF-8 (a stray continuation byte, an overlong NUL, a
// surrogate, a cut-off sequence) each show as U+FFFD, never as the
// character an overlong form would spell.
TEST(DebugQuote, InvalidBytesShowAsReplacementCharacters) {
  EXPECT_EQ(zarn::debug_quoted("a\x80"
                               "b"),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(zarn::debug_quoted("\xC0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(zarn::debug_quoted("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(zarn::debug_quoted("x\xE2\x82"), "\"x\xEF\xBF\xBD\xEF\xBF\xBD\"");
}
