/*
 * Tests that detect_mentions finds @-mentions of known people by display name. Each match reports
 * the person's id, the byte offset of the '@', a byte length that includes the '@', and the agent
 * flag. Mentions glued to a preceding character, to a longer word or to bad input are not
 * reported.
 */
#include "doc/mentions.hpp"

#include <gtest/gtest.h>

#include "doc/model_glue.hpp"

using namespace chat;

namespace {

const std::vector<KnownPerson> kPeople = {
    {"u_lena", "Lena", false},
    {"u_lenab", "Lena Brook", false},
    {"u_bot", "Helper", true},
};

TEST(Mentions, Table) {
  struct Case {
    const char* text;
    std::vector<Mention> want;
  };
  const Case cases[] = {
      {"Hi @lena brook!", {make_mention("u_lenab", 3, 11, false)}},
      {"@lena, hi", {make_mention("u_lena", 0, 5, false)}},
      {"x@lena brook", {}},
      {"9@lena", {}},
      {"@lenabrook", {}},
      {"@lena\u00e9", {}},
      {"@LENA BROOK and\t@helper",
       {make_mention("u_lenab", 0, 11, false), make_mention("u_bot", 16, 7, true)}},
      {"\u00e9\u00e9 @lena", {make_mention("u_lena", 5, 5, false)}},
      {"@@lena", {}},
      {"@ lena", {}},
      {"", {}},
      {"no at here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_mentions(c.text, kPeople), c.want) << c.text;
}

TEST(Mentions, LengthChangingLowerCaseComparesExactly) {
  // U+0130 lower-cases to two characters, so the text is compared unchanged.
  const std::vector<KnownPerson> people = {{"u_i", "\u0130pek", false}, {"u_l", "Lena", false}};
  EXPECT_EQ(
      detect_mentions("\u0130 @\u0130pek @lena @Lena", people),
      (std::vector<Mention>{make_mention("u_i", 3, 6, false), make_mention("u_l", 16, 5, false)}));
}

// Empty names never match. Lone '@'s, invalid UTF-8 and 100000 '@'s all yield nothing.
TEST(Mentions, EmptyNamesAndHostileInput) {
  const std::vector<KnownPerson> people = {{"u_e", "", false}, {"u_x", "x", false}};
  EXPECT_TRUE(detect_mentions("@ @", people).empty());
  EXPECT_TRUE(detect_mentions("@\xff\xfe", people).empty());
  const std::string many(100000, '@');
  EXPECT_TRUE(detect_mentions(many, people).empty());
}

}  // namespace
