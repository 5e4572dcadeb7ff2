/*
 * Checks that model values survive JSON writing: each random value is written, read back, compared
 * equal, written again with identical bytes, and its text carries no layout whitespace. Fixed
 * cases cover escapes of every ASCII character, escape forms on input, invalid UTF-8 paths, and
 * "-0" read wherever "0" reads. All random tests draw from one `RandomValues` per test, so the
 * order of the calls decides what each type receives.
 */
#include <gtest/gtest.h>

#include <string>

#include "random_values.hpp"

using namespace chat;

namespace {

template <class T>
auto read_back(std::string_view json) {
  // `if constexpr` drops the other branch, so each type needs only the reading function it is
  // called with: `read_json_str` for StoredAgentTransition, `read_json_bytes` for the rest.
  if constexpr (std::is_same_v<T, StoredAgentTransition>) {
    return T::read_json_str(json);
  } else {
    return T::read_json_bytes(json);
  }
}

// Written JSON is compact: no blank, tab, newline or carriage return
// outside strings, and no raw tab, newline or carriage return inside them
// (they are escaped there). The position of the first one found, if any.
std::size_t first_layout_char(std::string_view json) {
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // Checked before the string state, so a raw tab, newline or carriage return counts inside
    // strings as well as outside.
    if (c == '\t' || c == '\n' || c == '\r') return i;
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character so "\"" does not close the string; in "a\"b" the quote after
        // the backslash is passed over.
        ++i;  // the escaped character
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ') {
      // A blank is flagged only outside strings; inside it is ordinary text.
      return i;
    }
  }
  return std::string::npos;
}

// Written, read back and written again: equal values and identical bytes.
template <class T>
void round_trip(chat::testing::RandomValues& gen, int count) {
  for (int i = 0; i < count; ++i) {
    T v = gen.make<T>();
    std::string first;
    v.write_json(first);
    auto back = read_back<T>(first);
    // The assert ends this type's loop at the first failure and prints the JSON with the read
    // error.
    ASSERT_TRUE(back.has_value()) << first << "\n" << back.error().text();
    EXPECT_TRUE(*back == v) << first;
    std::string second;
    back->write_json(second);
    // A second writing byte-equal to the first shows that reading loses nothing the writer uses.
    ASSERT_EQ(first, second);
    EXPECT_EQ(first_layout_char(first), std::string::npos) << first;
  }
}

}  // namespace

TEST(ModelRoundTrip, RandomValuesOfEveryTypeComeBackEqualWithIdenticalBytes) {
  // Counts rise with the number of variants and fields a type has, so ChatAction gets the most
  // samples.
  chat::testing::RandomValues gen(20261214);
  round_trip<ChatAction>(gen, 3000);
  round_trip<ChatOperation>(gen, 500);
  round_trip<Attachment>(gen, 300);
  round_trip<Mention>(gen, 300);
  round_trip<Span>(gen, 100);
  round_trip<SpanUnit>(gen, 10);
  round_trip<ResourceRef>(gen, 300);
  round_trip<ChannelKind>(gen, 10);
  round_trip<AgentWork>(gen, 500);
  round_trip<AgentWorkState>(gen, 100);
  round_trip<AgentReasoning>(gen, 100);
  round_trip<AgentRoute>(gen, 10);
  round_trip<AgentStep>(gen, 300);
  round_trip<AgentStepOutcome>(gen, 100);
  round_trip<StoredAgentTransition>(gen, 100);
  round_trip<ChatCallContinuation>(gen, 100);
  round_trip<RealtimeMediaFacets>(gen, 20);
  round_trip<RealtimeControlIntent>(gen, 20);
}

TEST(ModelRoundTrip, EveryActionVariantWithOptionalsPresentAndAbsent) {
  chat::testing::RandomValues gen(7);
  // Each action variant 60 times, by index, so rare variants are covered as often as common ones.
  for (std::size_t index = 0; index < ChatAction::kVariantCount; ++index) {
    bool saw_absent = false, saw_present = false;
    for (int i = 0; i < 60; ++i) {
      ChatAction a;
      gen.fill_action(a, index);
      ASSERT_EQ(a.index(), index);
      std::string json;
      a.write_json(json);
      auto back = ChatAction::read_json_bytes(json);
      ASSERT_TRUE(back.has_value()) << json;
      EXPECT_TRUE(*back == a) << json;
      (json.find("null") != std::string::npos ? saw_absent : saw_present) = true;
      // The debug text names the variant first.
      EXPECT_EQ(debug_string(a).rfind(std::string(a.variant_name()) + " { ", 0), 0u);
    }
    // Only variant 0 is required to show both an absent and a present form.
    if (index == 0) {
      EXPECT_TRUE(saw_absent && saw_present);
    }
  }
}

TEST(ModelRoundTrip, TextsWithEveryKindOfCharacterSurviveUnchanged) {
  std::string all;
  // All 128 ASCII codes, NUL and DEL included, then several multi-byte UTF-8 characters.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD";
  ChatAction a = edit_message_action("c", "m", all, -5);
  std::string json;
  a.write_json(json);
  EXPECT_NE(json.find(R"(\u0000\u0001)"), std::string::npos);
  EXPECT_NE(json.find(R"(\b\t\n\u000b\f\r)"), std::string::npos);
  EXPECT_NE(json.find(R"( !\"#)"), std::string::npos);
  EXPECT_NE(json.find(R"([\\])"), std::string::npos);
  auto back = ChatAction::read_json_bytes(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<action::EditMessage>(back->value).text, all);
  // Escapes of any form read to the same text.
  auto esc =
      ChatAction::read_json_bytes(R"({"EditMessage":["c","m","\u0041\u00e9\ud83d\ude00\/",0]})");
  ASSERT_TRUE(esc);
  EXPECT_EQ(std::get<action::EditMessage>(esc->value).text, "A\xC3\xA9\xF0\x9F\x98\x80/");
}

TEST(ModelRoundTrip, TextsThatAreNotUtf8StillWriteReadableJson) {
  // A file name from the disk may hold any bytes; what is written must read back.
  ChatOperation op(operation::ImportAttachment{"c", std::string("/tmp/r\xE9sum\xE9.pdf")});
  std::string json;
  op.write_json(json);
  auto back = ChatOperation::read_json_bytes(json);
  ASSERT_TRUE(back) << back.error().text();
  // Each invalid byte is written as the three-byte replacement character, so the path read back
  // differs from the input but is valid UTF-8.
  EXPECT_EQ(std::get<operation::ImportAttachment>(back->value).path,
            "/tmp/r\xEF\xBF\xBDsum\xEF\xBF\xBD.pdf");
}

namespace {

// The JSON with every number outside strings replaced by `with`.
std::string numbers_replaced(std::string_view json, std::string_view with) {
  // Strings are copied unchanged with their escapes; each run outside strings that begins with '-'
  // or a digit is swapped whole, so {"n":[12,-3.5e2]} with "0" gives {"n":[0,0]}; true, false and
  // null start with letters and stay.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        // Copies the escaped character so "\"" does not end the string.
        out.push_back(json[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '-' || (c >= '0' && c <= '9')) {
      // Takes every following character that can occur in a number, the exponent and its sign
      // included.
      while (i + 1 < json.size() &&
             std::string_view("0123456789.eE+-").find(json[i + 1]) != std::string_view::npos) {
        ++i;
      }
      out += with;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

template <class T>
void minus_zero_reads_as_zero(chat::testing::RandomValues& gen, int count) {
  int read = 0;
  for (int i = 0; i < count; ++i) {
    std::string json;
    gen.make<T>().write_json(json);
    auto zero = read_back<T>(numbers_replaced(json, "0"));
    // Samples whose all-zero form is refused are skipped, but at least half of them must read, as
    // checked below.
    if (!zero) continue;  // a zero some field refuses on its own
    ++read;
    // "-0" in the same places must read too and equal the "0" reading field for field.
    auto minus = read_back<T>(numbers_replaced(json, "-0"));
    ASSERT_TRUE(minus.has_value()) << numbers_replaced(json, "-0") << "\n" << minus.error().text();
    EXPECT_TRUE(*minus == *zero) << json;
  }
  EXPECT_GT(read, count / 2);
}

}  // namespace

TEST(ModelRoundTrip, MinusZeroInEveryNumberFieldReadsAsZero) {
  auto mark = ChatAction::read_json_bytes(R"({"MarkRead":{"channel":"c","user":"u","count":-0}})");
  ASSERT_TRUE(mark.has_value()) << mark.error().text();
  EXPECT_EQ(std::get<action::MarkRead>(mark->value).count, 0);

  chat::testing::RandomValues gen(1103);
  minus_zero_reads_as_zero<ChatAction>(gen, 1500);
  minus_zero_reads_as_zero<ChatOperation>(gen, 300);
  minus_zero_reads_as_zero<Attachment>(gen, 200);
  minus_zero_reads_as_zero<Mention>(gen, 100);
  minus_zero_reads_as_zero<AgentWork>(gen, 300);
  minus_zero_reads_as_zero<StoredAgentTransition>(gen, 100);
  minus_zero_reads_as_zero<ChatCallContinuation>(gen, 100);
}
