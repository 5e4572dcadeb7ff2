/*
 * Checks the JSON writer: how write_string escapes and repairs text, and what the chained Writer
 * calls produce for numbers, nesting, separators and raw values. The string cases also read their
 * text back through Reader, so writer and reader must agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

TEST(JsonWriter, StringsEscapeQuotesBackslashesAndControlsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"/ caf\xC3\xA9 \xF0\x9F\x98\x80", "\"/ caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that write_string appends to the buffer rather than replacing it.
    std::string out = "x";
    zarn::json::write_string(out, c.in);
    EXPECT_EQ(out, "x" + c.out);
    // and it reads back unchanged
    zarn::json::Reader r(c.out);
    EXPECT_EQ(r.read_string().value(), c.in);
  }
}

// In these cases each byte of a bad sequence becomes one replacement character: a three-byte
// surrogate gives three and a two-byte overlong form gives two. The highest valid code point is
// kept, and a quote after a cut-short sequence is still escaped. Every result must read as a JSON
// string.
TEST(JsonWriter, InvalidUtf8IsWrittenAsReplacementCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // cut short
      {"\xC3\"", "\"\xEF\xBF\xBD\\\"\""},                            // cut short before a quote
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},                  // the last code point
  };
  for (const auto& c : cases) {
    std::string out;
    zarn::json::write_string(out, c.in);
    EXPECT_EQ(out, c.out);
    zarn::json::Reader r(out);
    EXPECT_TRUE(r.read_string().has_value()) << out;
  }
}

// The writer places commas and colons by itself, and raw text goes in unchanged. Each whole-valued
// double here gets ".0": 2 becomes 2.0 and 1e15 becomes 1000000000000000.0. 1e300, 1e-7 and
// -1.5e-9 keep exponent form, while 0.00001 stays in decimal form.
TEST(JsonWriter, NumbersAndStructurePlaceCommasAndColons) {
  std::string out;
  zarn::json::Writer w(out);
  w.begin_object()
      .key("id")
      .string("e1")
      .key("n")
      .i64(-9223372036854775807LL - 1)
      .key("u")
      .u64(18446744073709551615ULL)
      .key("f")
      .begin_array()
      .f64(1.5)
      .f64(2)
      .f64(1e300)
      .f64(1e-7)
      .f64(0.1)
      .f64(1e15)
      .f64(1.8446744073709552e19)
      .f64(0.00001)
      .f64(-1.5e-9)
      .end_array()
      .key("addrs")
      .begin_array()
      .begin_object()
      .key("Ip")
      .string("127.0.0.1:4000")
      .end_object()
      .begin_object()
      .key("Custom")
      .begin_object()
      .key("data")
      .null()
      .end_object()
      .end_object()
      .end_array()
      .key("b")
      .boolean(false)
      .key("raw")
      .raw("[1]")
      .end_object();
  EXPECT_EQ(
      out,
      R"({"id":"e1","n":-9223372036854775808,"u":18446744073709551615,)"
      R"("f":[1.5,2.0,1e300,1e-7,0.1,1000000000000000.0,1.8446744073709552e19,0.00001,-1.5e-9],"addrs":[{"Ip":"127.0.0.1:4000"},)"
      R"({"Custom":{"data":null}}],"b":false,"raw":[1]})");
}
