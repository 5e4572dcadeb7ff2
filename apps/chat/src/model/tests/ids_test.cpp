/*
 * Checks that each id maker returns its prefix followed by 32 lowercase hex digits laid out as a
 * version-four UUID, and that 600 fresh ids never repeat. It also pins the accepted syntax of
 * `is_valid_id` and the narrower `is_valid_message_id` with values just inside and just outside
 * their bounds.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model/ids.hpp"

using chat::is_valid_id;

TEST(Ids, NewIdsCarryTheirPrefixAndAVersionFourUuid) {
  std::set<std::string> seen;
  // Pairs a maker with the prefix its ids must carry; all three makers share the one `seen` set,
  // so a repeat is caught across kinds as well as within one.
  struct Maker {
    std::string (*make)();
    std::string prefix;
  } makers[] = {
      {chat::new_message_id, "m_"}, {chat::new_channel_id, "c_"}, {chat::new_category_id, "cat_"}};
  for (const auto& m : makers) {
    for (int i = 0; i < 200; ++i) {
      std::string id = m.make();
      // Prefix plus 32 hex digits, a UUID without dashes; for "cat_" that is 36 characters.
      ASSERT_EQ(id.size(), m.prefix.size() + 32);
      ASSERT_EQ(id.rfind(m.prefix, 0), 0u);
      std::string hex = id.substr(m.prefix.size());
      EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      // In 32-digit UUID hex, index 12 holds the version nibble and index 16 the variant nibble,
      // which is one of 8, 9, a or b for that variant.
      EXPECT_EQ(hex[12], '4') << id;
      EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << id;
      EXPECT_TRUE(is_valid_id(id));
      EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
  }
}

TEST(Ids, SyntaxAllowsOneTo256AsciiLettersDigitsAndFourMarks) {
  EXPECT_TRUE(is_valid_id("c_general"));
  EXPECT_TRUE(is_valid_id("u_me"));
  EXPECT_TRUE(is_valid_id("chat.channel:c_1"));
  EXPECT_TRUE(is_valid_id("A-z.0:9_"));
  // 256 characters is the inclusive upper bound; 257 is one past it.
  EXPECT_TRUE(is_valid_id(std::string(256, 'a')));
  EXPECT_FALSE(is_valid_id(std::string(257, 'a')));
  EXPECT_FALSE(is_valid_id(""));
  for (const char* bad : {"a b", "a/b", "a@b", "caf\xC3\xA9", "a\nb", "a\"b"}) {
    EXPECT_FALSE(is_valid_id(bad)) << bad;
  }
  // Built with length 3 so the NUL stays inside the string; as a plain C string it would end at
  // "a" and pass.
  EXPECT_FALSE(is_valid_id(std::string("a\0b", 3)));
}

// Message ids take no '.' or ':', though `is_valid_id` accepts both, and stop at 128 characters.
TEST(Ids, MessageIdsAllowOneTo128AsciiLettersDigitsDashesAndUnderscores) {
  EXPECT_TRUE(chat::is_valid_message_id("m_abc-1"));
  EXPECT_TRUE(chat::is_valid_message_id(chat::new_message_id()));
  EXPECT_TRUE(chat::is_valid_message_id(std::string(128, 'a')));
  EXPECT_FALSE(chat::is_valid_message_id(std::string(129, 'a')));
  EXPECT_FALSE(chat::is_valid_message_id(""));
  for (const char* bad : {"m.1", "m:1", "m 1", "m\xC3\xA9", "m/1"}) {
    EXPECT_FALSE(chat::is_valid_message_id(bad)) << bad;
  }
}
