/*
 * Tests the pull-style JSON Reader: generic echoing, exact error texts with line and column, the
 * nesting limit, skipping and typed reads. They also check that the writer's and plain float forms
 * read back to the same double. echo walks any input through peek_value and the matching read call
 * and rewrites it compactly with the writer's free functions. echo_text and skip_text turn the
 * result or the error into one string for comparison. Each Reader must be finished with finish()
 * for trailing text to be reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/text.hpp"
#include "json/writer.hpp"

using zarn::json::Next;
using zarn::json::Reader;
using zarn::json::Result;

namespace {

// Walks any value generically and writes it back compactly.
Result<void> echo(Reader& r, std::string& out) {
  // peek_value only classifies the next value; the matching call below consumes it.
  auto next = ZARN_TRY(r.peek_value());
  switch (next) {
    case Next::Object: {
      if (auto b = r.begin_object(); !b) return b;
      out += '{';
      bool first = true;
      std::string_view key;
      for (;;) {
        // next_key fills key and returns false once no member is left; end_object is called only
        // after that.
        auto more = ZARN_TRY(r.next_key(key));
        if (!more) break;
        if (!first) out += ',';
        first = false;
        zarn::json::write_string(out, key);
        out += ':';
        // Errors from the nested value return unchanged, so echo_text reports the innermost
        // message.
        if (auto e = echo(r, out); !e) return e;
      }
      out += '}';
      return r.end_object();
    }
    case Next::Array: {
      if (auto b = r.begin_array(); !b) return b;
      out += '[';
      bool first = true;
      for (;;) {
        auto more = ZARN_TRY(r.next_element());
        if (!more) break;
        if (!first) out += ',';
        first = false;
        if (auto e = echo(r, out); !e) return e;
      }
      out += ']';
      return r.end_array();
    }
    case Next::String: {
      auto s = ZARN_TRY(r.read_str());
      zarn::json::write_string(out, s);
      return {};
    }
    case Next::Number: {
      auto n = ZARN_TRY(r.read_number());
      using K = zarn::json::Number::Kind;
      // Only the field matching kind is written. Example: 18446744073709551615 comes back as U64,
      // while 18446744073709551616 comes back as F64 and prints in exponent form.
      if (n.kind == K::U64) zarn::json::write_u64(out, n.u);
      if (n.kind == K::I64) zarn::json::write_i64(out, n.i);
      if (n.kind == K::F64) zarn::json::write_f64(out, n.f);
      return {};
    }
    case Next::True:
    case Next::False: {
      auto b = ZARN_TRY(r.read_bool());
      zarn::json::write_bool(out, b);
      return {};
    }
    case Next::Null: {
      ZARN_TRY(r.read_null());
      out += "null";
      return {};
    }
    default:
      return r.skip_value();  // reports the syntax error
  }
}

// The echoed text, or the full error text.
std::string echo_text(std::string_view in) {
  Reader r(in);
  std::string out;
  if (auto e = echo(r, out); !e) return "error: " + e.error().text();
  // finish is what reports text after the value, as in "1 2", which fails at column 3.
  if (auto f = r.finish(); !f) return "error: " + f.error().text();
  return out;
}

std::string skip_text(std::string_view in) {
  Reader r(in);
  if (auto e = r.skip_value(); !e) return "error: " + e.error().text();
  if (auto f = r.finish(); !f) return "error: " + f.error().text();
  return "ok";
}

std::string nested(std::size_t depth) {
  // Example: nested(3) is [[[]]], three levels deep.
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(JsonReader, ValuesReadAndEchoCompactly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" { \"a\" : [1, -2, 3.5, true, false, null] , \"b\":{}}\n",
       R"({"a":[1,-2,3.5,true,false,null],"b":{}})"},
      {R"("\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t")",
       "\"\xC3\xA9\xF0\x9F\x98\x80\\n\\\"\\\\/\\b\\f\\r\\t\""},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1e-400", "0.0"},
      {"[[],[[]],{}]", "[[],[[]],{}]"},
  };
  // "-0" reads as an integer and echoes as 0, while "-0.0" is a float and keeps its sign. 1e-400
  // underflows to 0.0 rather than failing, unlike 1e400 in the next test.
  for (const auto& c : cases) EXPECT_EQ(echo_text(c.in), c.out) << c.in;
}

TEST(JsonReader, SyntaxErrorsNameWhatWentWrongWithLineAndColumn) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"?", "expected value at line 1 column 1"},
      {"[\n1,\n?]", "expected value at line 3 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  // In these cases the column counts characters on the line up to the point of failure. "   "
  // gives column 3, the empty input gives column 0, and "[\n1,\n?]" counts from the third line's
  // start.
  for (const auto& c : cases) EXPECT_EQ(echo_text(c.in), "error: " + c.error) << c.in;
}

TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevelAlsoWhenSkipping) {
  // 127 levels pass, and the 128th opening bracket fails at column 128, both when echoing and when
  // skipping.
  EXPECT_EQ(echo_text(nested(127)), nested(127));
  EXPECT_EQ(echo_text(nested(128)), "error: recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(skip_text(nested(127)), "ok");
  EXPECT_EQ(skip_text(nested(128)), "error: recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each prefix is 5 characters, so the 128th brace sits at 127 * 5 + 1 = 636.
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  EXPECT_EQ(skip_text(objects), "error: recursion limit exceeded at line 1 column 636");
  // Skipping inside an open container counts the levels around it.
  const std::string deep = "[[" + nested(126) + "]]";
  Reader r(deep);
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element().value());
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element().value());
  auto e = r.skip_value();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "recursion limit exceeded");
}

TEST(JsonReader, SkippingAcceptsAndRejectsWhatReadingDoes) {
  const char* good[] = {"null", "[1,-2.5e+3,\"x\\n\",{\"a\":[true,false,{}]},[]]",
                        "{\"a\":{\"b\":{}}}", " 0 ", "-0.5"};
  for (const char* in : good) EXPECT_EQ(skip_text(in), "ok") << in;
  struct Case {
    std::string in, error;
  } bad[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
  };
  // Skipping reports some errors differently from echoing. "[1,]" gives expected value instead of
  // trailing comma, and a comma before } gives key must be a string.
  for (const auto& c : bad) EXPECT_EQ(skip_text(c.in), "error: " + c.error) << c.in;
}

TEST(JsonReader, TypedReadsNameTheFoundValueAndTheExpectation) {
  struct Case {
    std::string in;
    std::string (*read)(Reader&);
    std::string error;
  };
  auto as_text = [](auto r) { return r ? std::string("ok") : r.error().text(); };
  (void)as_text;
  // Each case makes one typed read. Floats such as 1.5 and -0.0 are type errors for integer reads,
  // while integers outside the target range are value errors. 1e20 is shown in plain form with .0.
  Case cases[] = {
      {"1.5",
       [](Reader& r) {
         auto v = r.read_i64();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"-0.0",
       [](Reader& r) {
         auto v = r.read_i64();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 4"},
      {"9223372036854775808",
       [](Reader& r) {
         auto v = r.read_i64();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"4294967296",
       [](Reader& r) {
         auto v = r.read_u32();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1",
       [](Reader& r) {
         auto v = r.read_u64();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1e20",
       [](Reader& r) {
         auto v = r.read_u64();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid type: floating point `100000000000000000000.0`, expected u64 at line 1 column 4"},
      {"7",
       [](Reader& r) {
         auto v = r.read_string();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid type: integer `7`, expected a string at line 1 column 1"},
      {"\"a\\\"\\n\"",
       [](Reader& r) {
         auto v = r.read_bool();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid type: string \"a\\\"\\n\", expected a boolean at line 1 column 7"},
      {"null",
       [](Reader& r) {
         auto v = r.read_bool();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid type: null, expected a boolean at line 1 column 4"},
      {" [1]",
       [](Reader& r) {
         auto v = r.read_string();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid type: sequence, expected a string at line 1 column 1"},
      {"{}",
       [](Reader& r) {
         auto v = r.begin_array();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid type: map, expected a sequence at line 1 column 0"},
      {"true",
       [](Reader& r) {
         auto v = r.read_unit();
         return v ? std::string("ok") : v.error().text();
       },
       "invalid type: boolean `true`, expected unit at line 1 column 4"},
      {"nul",
       [](Reader& r) {
         auto v = r.read_string();
         return v ? std::string("ok") : v.error().text();
       },
       "EOF while parsing a value at line 1 column 3"},
      {"-9223372036854775808",
       [](Reader& r) {
         auto v = r.read_i64();
         // INT64_MIN must read exactly; this case has no error text and expects "ok".
         return v && *v == INT64_MIN ? std::string("ok") : std::string("bad");
       },
       "ok"},
  };
  for (auto& c : cases) {
    Reader r(c.in);
    EXPECT_EQ(c.read(r), c.error) << c.in;
  }
}

TEST(JsonReader, ReadsATicketShapedValueGenerically) {
  // The "Custom" entry and the "future" key are not known to the loop below and must be skipped
  // whole, nested arrays and null included.
  const std::string ticket =
      R"({"id":"ab12","addrs":[{"Ip":"127.0.0.1:4000"},{"Relay":"https://relay.example/"},)"
      R"({"Custom":{"id":7,"data":[1,2,{"x":null}]}},{"Ip":"[::1]:4001"}],"future":{"a":[]}})";
  Reader r(ticket);
  std::string id;
  std::vector<std::string> ips, relays;
  int custom = 0;
  ASSERT_TRUE(r.begin_object());
  std::string_view key;
  // value() treats a reader error as a test failure; false ends the members.
  while (r.next_key(key).value()) {
    if (key == "id") {
      id = r.read_string().value();
    } else if (key == "addrs") {
      ASSERT_TRUE(r.begin_array());
      while (r.next_element().value()) {
        ASSERT_TRUE(r.begin_object());
        std::string_view kind;
        while (r.next_key(kind).value()) {
          if (kind == "Ip") {
            ips.push_back(r.read_string().value());
          } else if (kind == "Relay") {
            relays.push_back(r.read_string().value());
          } else {
            ++custom;
            // skip_value consumes the whole unknown entry so that next_key finds the entry's
            // closing brace.
            ASSERT_TRUE(r.skip_value());
          }
        }
        ASSERT_TRUE(r.end_object());
      }
      ASSERT_TRUE(r.end_array());
    } else {
      ASSERT_TRUE(r.skip_value());
    }
  }
  ASSERT_TRUE(r.end_object());
  // finish confirms no text follows the object.
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(id, "ab12");
  EXPECT_EQ(ips, (std::vector<std::string>{"127.0.0.1:4000", "[::1]:4001"}));
  EXPECT_EQ(relays, (std::vector<std::string>{"https://relay.example/"}));
  EXPECT_EQ(custom, 1);
}

TEST(JsonText, FloatsPrintInPlainDecimal) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.5, "1.5"},     {1e20, "100000000000000000000"}, {1e-7, "0.0000001"}, {0.0, "0"},
               {-2.25, "-2.25"}, {123456.789, "123456.789"}};
  for (const auto& c : cases) {
    std::string out;
    zarn::json::append_float_plain(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

// The writer's form and the debug text's plain form share their digits:
// both read back to the very double written, over doubles of every
// magnitude.
TEST(JsonText, BothFloatFormsReadBackExactly) {
  // A fixed seed makes runs repeatable. Random bit patterns reach every exponent, subnormals
  // included.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    double v = 0;
    const std::uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
    // NaN and the infinities are left out; write_f64 writes null for them, so they have no number
    // to read back.
    if (!std::isfinite(v)) continue;
    std::string written, plain;
    zarn::json::write_f64(written, v);
    zarn::json::append_float_plain(plain, v);
    EXPECT_EQ(std::strtod(written.c_str(), nullptr), v) << written;
    EXPECT_EQ(std::strtod(plain.c_str(), nullptr), v) << plain;
    EXPECT_EQ(plain.find_first_of("eE"), std::string::npos) << plain;
  }
  std::string neg_zero;
  zarn::json::write_f64(neg_zero, -0.0);
  zarn::json::append_float_plain(neg_zero, -0.0);
  // Both forms are appended to one string: write_f64 gives -0.0, and append_float_plain gives -0.
  EXPECT_EQ(neg_zero, "-0.0-0");
}

TEST(JsonReader, MinusZeroIsTheIntegerZeroForEveryIntegerRead) {
  // The padded input checks that surrounding whitespace changes nothing.
  for (std::string_view in : {"-0", " -0 "}) {
    Reader a(in), b(in), c(in), d(in);
    auto i = a.read_i64();
    auto u = b.read_u64();
    auto w = c.read_u32();
    auto f = d.read_f64();
    ASSERT_TRUE(i && u && w && f) << in;
    EXPECT_EQ(*i, 0);
    EXPECT_EQ(*u, 0u);
    EXPECT_EQ(*w, 0u);
    // Only the float read keeps the sign of -0; the integer reads all give plain zero.
    EXPECT_TRUE(std::signbit(*f)) << "a float field keeps the sign";
  }
  // Other negative numbers stay refused by the unsigned reads.
  Reader r("-1");
  // A negative value other than -0 still fails an unsigned read.
  EXPECT_FALSE(r.read_u32());
}
