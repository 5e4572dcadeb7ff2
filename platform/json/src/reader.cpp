/*
 * Implements the pull reader. Each value reader first consumes the colon left pending by next_key,
 * then skips whitespace through peek_byte. It then either consumes the value it expects or,
 * through invalid_type_here, consumes whatever value is there and names it in an error. Strings
 * are scanned in place and returned as views into the input, copied into scratch_ only once an
 * escape appears; numbers become a Number of kind U64, I64 or F64. depth_ counts open containers,
 * with first_ recording whether a comma is due, and skip_value walks nested values with an
 * explicit stack instead of recursion.
 */
#include "json/reader.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace zarn::json {

namespace {

constexpr int kEnd = -1;

inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

Error at_offset(std::string_view in, std::size_t i, std::string message, Errc code) {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < i; ++k) {
    if (in[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return Error{std::move(message), line, i - start_of_line, code};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Number::describe() const {
  switch (kind) {
    case Kind::U64:
      return describe_unsigned(u);
    case Kind::I64:
      return describe_integer(i);
    case Kind::F64:
      break;
  }
  return describe_float(f);
}

Error Reader::error_here(std::string message) const {
  return at_offset(in_, pos_, std::move(message), Errc::syntax);
}

Error Reader::error_next(std::string message) const {
  // Clamped to the input size so an error at the very end reports the column just after the last
  // byte.
  return at_offset(in_, std::min(pos_ + 1, in_.size()), std::move(message), Errc::syntax);
}

Error Reader::place(Error e) const {
  if (e.positioned()) return e;
  // Keeps the error's own code, where error_here and error_next always give syntax.
  return at_offset(in_, pos_, std::move(e.message), e.code);
}

Error Reader::place_in_object(Error e) {
  if (e.positioned()) return e;
  // A closing brace that comes next is consumed first, so the position matches where the reader
  // would stand after the object.
  if (peek_byte() == '}') bump();
  return place(std::move(e));
}

Error Reader::place_in_array(Error e) {
  if (e.positioned()) return e;
  // In an array, a following comma is consumed along with the whitespace after it, so the position
  // lands on the next element; a closing bracket is consumed as in place_in_object.
  int c = peek_byte();
  if (c == ']') {
    bump();
  } else if (c == ',') {
    bump();
    peek_byte();
  }
  return place(std::move(e));
}

int Reader::peek_byte_slow() {
  while (pos_ < in_.size() && is_space(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : kEnd;
}

Result<void> Reader::colon_slow() {
  // Cleared first so that a failure here does not leave the colon pending for a later call.
  colon_pending_ = false;
  int c = peek_byte();
  if (c == ':') {
    bump();
    return {};
  }
  if (c == kEnd) return fail(error_next("EOF while parsing an object"));
  return fail(error_next("expected `:`"));
}

Result<Next> Reader::peek_value() {
  ZARN_TRY(colon());
  switch (peek_byte()) {
    case kEnd:
      return Next::End;
    case '{':
      return Next::Object;
    case '[':
      return Next::Array;
    case '"':
      return Next::String;
    case 't':
      return Next::True;
    case 'f':
      return Next::False;
    case 'n':
      return Next::Null;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Next::Number;
    default:
      return Next::Other;
  }
}

// Called after the literal's first letter was bumped. Every remaining byte must match: "tru" at
// the end reports EOF, and "trux" reports expected ident just after the bad byte.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= in_.size()) return fail(error_here("EOF while parsing a value"));
    if (in_[pos_++] != want) return fail(error_here("expected ident"));
  }
  return {};
}

// ---- strings

Result<std::uint16_t> Reader::hex4() {
  // With fewer than four bytes left, the cursor moves to the end and EOF is reported there.
  // Otherwise all four bytes are consumed even when one is not hex, so the error points just past
  // the escape.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail(error_here("EOF while parsing a string"));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(in_[pos_ + k]);
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail(error_here("invalid escape"));
  return static_cast<std::uint16_t>(v);
}

Result<void> Reader::parse_escape(bool keep) {
  if (pos_ >= in_.size()) return fail(error_here("EOF while parsing a string"));
  char ch = in_[pos_++];
  char out = 0;
  switch (ch) {
    case '"':
      out = '"';
      break;
    case '\\':
      out = '\\';
      break;
    case '/':
      out = '/';
      break;
    case 'b':
      out = '\b';
      break;
    case 'f':
      out = '\f';
      break;
    case 'n':
      out = '\n';
      break;
    case 'r':
      out = '\r';
      break;
    case 't':
      out = '\t';
      break;
    case 'u': {
      auto n = ZARN_TRY(hex4());
      std::uint32_t cp = n;
      // An escape in the DC00 to DFFF range cannot start a pair and is refused.
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return fail(error_here("lone leading surrogate in hex escape"));
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char want : {'\\', 'u'}) {
          if (pos_ >= in_.size()) return fail(error_here("EOF while parsing a string"));
          if (in_[pos_++] != want) return fail(error_here("unexpected end of hex escape"));
        }
        auto n2 = ZARN_TRY(hex4());
        if (n2 < 0xDC00 || n2 > 0xDFFF) {
          return fail(error_here("lone leading surrogate in hex escape"));
        }
        cp = (((cp - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000;
      }
      // The code point is appended as UTF-8 only when the string is kept; a skipped string is
      // still checked.
      if (keep) zarn::utf8::append(scratch_, cp);
      return {};
    }
    default:
      return fail(error_here("invalid escape"));
  }
  if (keep) scratch_ += out;
  return {};
}

// Starts just after the opening quote. Runs without escapes are not copied: with no escape at all,
// last_str_ views the input directly, and after the first escape scratch_ collects the text and
// each later run. Invalid UTF-8 does not stop the scan; it is recorded and reported only after the
// closing quote, so the whole string is consumed first.
Result<void> Reader::scan_string(bool keep) {
  std::size_t start = pos_;
  bool copied = false;
  bool bad_utf8 = false;
  if (keep) scratch_.clear();
  const std::size_t n = in_.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (;;) {
    // Eight plain ASCII bytes at a time: no quote, backslash, control byte
    // or non-ASCII byte among them.
    while (n - pos_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, in_.data() + pos_, 8);
      // For each byte, (x - 1) & ~x sets the high bit where x is zero, which flags a quote or a
      // backslash; w - 0x20 borrows into the high bit of any byte below 0x20; and w itself flags
      // bytes of 0x80 or more. Any stop byte sets some high bit, and a false alarm only falls back
      // to the byte loop.
      std::uint64_t quote = w ^ (kOnes * '"');
      std::uint64_t slash = w ^ (kOnes * '\\');
      std::uint64_t stop =
          ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w;
      if (stop & kHigh) break;
      pos_ += 8;
    }
    while (pos_ < n) {
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      // A non-ASCII lead byte is checked as a whole sequence; a length of 0 means invalid, and the
      // scan then moves on by one byte.
      std::size_t len = zarn::utf8::sequence_length(in_, pos_);
      if (len == 0) {
        bad_utf8 = true;
        ++pos_;
      } else {
        pos_ += len;
      }
    }
    if (pos_ >= n) return fail(error_here("EOF while parsing a string"));
    char c = in_[pos_];
    if (c == '"') {
      if (keep) {
        if (copied) {
          // After an escape the final run joins scratch_ and the view points into scratch_, so the
          // next string read overwrites it.
          scratch_.append(in_.substr(start, pos_ - start));
          last_str_ = scratch_;
        } else {
          last_str_ = in_.substr(start, pos_ - start);
        }
      }
      ++pos_;
      if (bad_utf8) return fail(error_here("invalid unicode code point"));
      return {};
    }
    if (c == '\\') {
      if (keep) {
        scratch_.append(in_.substr(start, pos_ - start));
        copied = true;
      }
      ++pos_;
      ZARN_TRY(parse_escape(keep));
      start = pos_;
      continue;
    }
    // A raw control byte is consumed before the error is built, so the position falls just after
    // it.
    ++pos_;
    return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

Result<std::string_view> Reader::take_string() {
  bump();
  ZARN_TRY(scan_string(true));
  return last_str_;
}

Result<std::string_view> Reader::read_str(std::string_view expecting) {
  ZARN_TRY(colon());
  int c = peek_byte();
  if (c == '"') return take_string();
  if (c == kEnd) return fail(error_next("EOF while parsing a value"));
  return fail(invalid_type_here(expecting));
}

Result<std::string> Reader::read_string(std::string_view expecting) {
  auto s = ZARN_TRY(read_str(expecting));
  return std::string(s);
}

// ---- numbers

Result<Number> Reader::finish_float(std::size_t start) {
  std::string_view text = in_.substr(start, pos_ - start);
  Number num;
  num.kind = Number::Kind::F64;
  auto r =
      std::from_chars(text.data(), text.data() + text.size(), num.f, std::chars_format::general);
  // from_chars parses the whole number text, sign included. The magnitude is the decimal exponent
  // of the first nonzero digit: 12.5e400 gives 2 - 1 + 400 = 401, an overflow error, while
  // 0.001e-400 gives -2 - 1 - 400 = -403, an underflow that reads as zero with the input's sign.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: find the decimal magnitude of the first
    // significant digit to tell them apart.
    bool negative = !text.empty() && text[0] == '-';
    std::string_view body = negative ? text.substr(1) : text;
    std::size_t e = body.find_first_of("eE");
    std::string_view mant = body.substr(0, e);
    long long exp = 0;
    if (e != std::string_view::npos) {
      std::string_view es = body.substr(e + 1);
      bool eneg = false;
      if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
        eneg = es[0] == '-';
        es.remove_prefix(1);
      }
      for (char ch : es) {
        // Exponent digits stop adding up once the total passes a billion, so a very long exponent
        // cannot overflow; only the sign of the magnitude matters.
        if (exp < 1000000000) exp = exp * 10 + (ch - '0');
      }
      if (eneg) exp = -exp;
    }
    std::size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
    long long mag = 0;
    std::size_t nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      mag = static_cast<long long>(ip.size() - nz) - 1 + exp;
    } else {
      std::size_t k = fp.find_first_not_of('0');
      mag = -static_cast<long long>(k == std::string_view::npos ? 0 : k) - 1 + exp;
    }
    if (mag >= 0) return fail(error_here("number out of range"));
    num.f = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc{}) {
    return fail(error_here("invalid number"));
  }
  return num;
}

Result<Number> Reader::parse_number_after_sign(bool positive, std::size_t start) {
  const std::size_t n = in_.size();
  if (pos_ >= n) return fail(error_here("EOF while parsing a value"));
  char c = in_[pos_++];
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero must not be followed by another digit, so "01" fails at the second digit.
    if (pos_ < n && is_digit(in_[pos_])) return fail(error_next("invalid number"));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (pos_ < n && is_digit(in_[pos_])) {
      auto d = static_cast<std::uint64_t>(in_[pos_] - '0');
      // When sig * 10 + d would pass 2^64 - 1, the remaining integer digits are skipped and the
      // number is read as a float: 18446744073709551616 becomes F64.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        is_float = true;
        while (pos_ < n && is_digit(in_[pos_])) ++pos_;
        break;
      }
      sig = sig * 10 + d;
      ++pos_;
    }
  } else {
    return fail(error_here("invalid number"));
  }
  if (pos_ < n && in_[pos_] == '.') {
    is_float = true;
    ++pos_;
    std::size_t digits = 0;
    while (pos_ < n && is_digit(in_[pos_])) {
      ++pos_;
      ++digits;
    }
    // A point needs at least one digit after it: "1." fails with EOF at the end, and "1.x" fails
    // with invalid number.
    if (digits == 0) {
      if (pos_ < n) return fail(error_next("invalid number"));
      return fail(error_next("EOF while parsing a value"));
    }
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail(error_here("EOF while parsing a value"));
    if (!is_digit(in_[pos_++])) return fail(error_here("invalid number"));
    while (pos_ < n && is_digit(in_[pos_])) ++pos_;
  }
  if (is_float) return finish_float(start);
  Number num;
  if (positive) {
    num.kind = Number::Kind::U64;
    num.u = sig;
  } else if (sig == 0) {
    // "-0" is an integer like any other and reads as 0; a float field still
    // sees the sign.
    num.kind = Number::Kind::I64;
    num.i = 0;
    num.f = -0.0;
  } else if (sig <= (std::uint64_t{1} << 63)) {
    num.kind = Number::Kind::I64;
    num.i = static_cast<std::int64_t>(~sig + 1);
  } else {
    num.kind = Number::Kind::F64;
    num.f = -static_cast<double>(sig);
  }
  return num;
}

Result<Number> Reader::read_number(std::string_view expecting) {
  ZARN_TRY(colon());
  int c = peek_byte();
  // start is the position of the sign, so finish_float parses the sign together with the digits.
  std::size_t start = pos_;
  if (c == '-') {
    bump();
    return parse_number_after_sign(false, start);
  }
  if (is_digit(c)) return parse_number_after_sign(true, start);
  if (c == kEnd) return fail(error_next("EOF while parsing a value"));
  return fail(invalid_type_here(expecting));
}

Result<std::int64_t> Reader::read_i64() {
  auto num = ZARN_TRY(read_number("i64"));
  switch (num.kind) {
    case Number::Kind::I64:
      return num.i;
    case Number::Kind::U64:
      // A U64 above the i64 maximum, such as 9223372036854775808, is an invalid value rather than
      // an invalid type.
      if (num.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(place(invalid_value(describe_unsigned(num.u), "i64")));
      }
      return static_cast<std::int64_t>(num.u);
    case Number::Kind::F64:
      break;
  }
  return fail(place(invalid_type(describe_float(num.f), "i64")));
}

Result<std::uint64_t> Reader::read_u64() {
  auto num = ZARN_TRY(read_number("u64"));
  switch (num.kind) {
    case Number::Kind::U64:
      return num.u;
    case Number::Kind::I64:
      // Only "-0" produces an I64 of zero, and it is accepted as 0; any other negative number is
      // refused.
      if (num.i == 0) return std::uint64_t{0};
      return fail(place(invalid_value(describe_integer(num.i), "u64")));
    case Number::Kind::F64:
      break;
  }
  return fail(place(invalid_type(describe_float(num.f), "u64")));
}

Result<std::uint32_t> Reader::read_u32() {
  auto num = ZARN_TRY(read_number("u32"));
  switch (num.kind) {
    case Number::Kind::U64:
      if (num.u > std::numeric_limits<std::uint32_t>::max()) {
        return fail(place(invalid_value(describe_unsigned(num.u), "u32")));
      }
      return static_cast<std::uint32_t>(num.u);
    case Number::Kind::I64:
      if (num.i == 0) return std::uint32_t{0};
      return fail(place(invalid_value(describe_integer(num.i), "u32")));
    case Number::Kind::F64:
      break;
  }
  return fail(place(invalid_type(describe_float(num.f), "u32")));
}

Result<double> Reader::read_f64() {
  auto num = ZARN_TRY(read_number("f64"));
  switch (num.kind) {
    case Number::Kind::U64:
      return static_cast<double>(num.u);
    case Number::Kind::I64:
      return num.i == 0 ? num.f : static_cast<double>(num.i);
    case Number::Kind::F64:
      break;
  }
  return num.f;
}

// ---- literals

Result<bool> Reader::read_bool() {
  ZARN_TRY(colon());
  int c = peek_byte();
  if (c == 't') {
    bump();
    ZARN_TRY(parse_ident("rue"));
    return true;
  }
  if (c == 'f') {
    bump();
    ZARN_TRY(parse_ident("alse"));
    return false;
  }
  if (c == kEnd) return fail(error_next("EOF while parsing a value"));
  return fail(invalid_type_here("a boolean"));
}

Result<bool> Reader::read_null() {
  ZARN_TRY(colon());
  // Anything other than 'n' is left unconsumed so the caller can read the real value, while a
  // broken literal such as "nul" still fails.
  if (peek_byte() != 'n') return false;
  bump();
  ZARN_TRY(parse_ident("ull"));
  return true;
}

Result<void> Reader::read_unit() {
  ZARN_TRY(colon());
  int c = peek_byte();
  if (c == 'n') {
    bump();
    return parse_ident("ull");
  }
  if (c == kEnd) return fail(error_next("EOF while parsing a value"));
  return fail(invalid_type_here("unit"));
}

// The wrong value is consumed before the error is placed, so the position falls after it: reading
// a string where true stands reports the spot just after true. Containers are only named, not
// consumed. A failure while consuming the value is returned in place of the type error.
Error Reader::invalid_type_here(std::string_view expecting) {
  std::string found;
  int c = peek_byte();
  std::size_t start = pos_;
  switch (c) {
    case 'n':
      bump();
      if (auto r = parse_ident("ull"); !r) return std::move(r.error());
      found = "null";
      break;
    case 't':
      bump();
      if (auto r = parse_ident("rue"); !r) return std::move(r.error());
      found = describe_bool(true);
      break;
    case 'f':
      bump();
      if (auto r = parse_ident("alse"); !r) return std::move(r.error());
      found = describe_bool(false);
      break;
    case '"': {
      bump();
      if (auto r = scan_string(true); !r) return std::move(r.error());
      found = describe_string(last_str_);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c == '-' || is_digit(c)) {
        if (c == '-') bump();
        auto num = parse_number_after_sign(c != '-', start);
        if (!num) return std::move(num.error());
        found = num->describe();
        break;
      }
      return error_next("expected value");
    }
  }
  return place(invalid_type(found, expecting));
}

// ---- containers

Result<void> Reader::open(char bracket) {
  (void)bracket;
  // The check runs before the bump so the error points at the bracket; at depth 127, opening one
  // more fails. first_ has a slot for every depth up to kMaxDepth.
  if (depth_ >= kMaxDepth) return fail(error_next("recursion limit exceeded"));
  bump();
  ++depth_;
  first_[depth_] = true;
  return {};
}

Result<void> Reader::begin_object(std::string_view expecting) {
  ZARN_TRY(colon());
  int c = peek_byte();
  if (c == '{') return open('{');
  if (c == kEnd) return fail(error_next("EOF while parsing a value"));
  return fail(invalid_type_here(expecting));
}

Result<bool> Reader::next_key(std::string_view& key) {
  int c = peek_byte();
  bool& first = first_[depth_];
  // For an empty object, or once the last member is read, the brace is left unconsumed for
  // end_object.
  if (c == '}') return false;
  // first_ at the current depth decides the rule: before the first member no comma is allowed,
  // after it one is required. "{,}" fails with "key must be a string", and a comma followed by the
  // brace fails as a trailing comma.
  if (c == ',' && !first) {
    bump();
    c = peek_byte();
  } else if (c != kEnd) {
    if (!first) return fail(error_next("expected `,` or `}`"));
    first = false;
  } else {
    return fail(error_next("EOF while parsing an object"));
  }
  if (c == '"') {
    bump();
    ZARN_TRY(scan_string(true));
    key = last_str_;
    // The colon is left pending for the value reader or for skip_value, both of which consume it
    // through colon().
    colon_pending_ = true;
    return true;
  }
  if (c == '}') return fail(error_next("trailing comma"));
  if (c == kEnd) return fail(error_next("EOF while parsing a value"));
  return fail(error_next("key must be a string"));
}

Result<void> Reader::end_object() {
  int c = peek_byte();
  if (c == '}') {
    bump();
    close();
    return {};
  }
  // end_object can be reached while members remain, for example when a caller stops reading early;
  // a comma there is reported as trailing.
  if (c == ',') return fail(error_next("trailing comma"));
  if (c == kEnd) return fail(error_next("EOF while parsing an object"));
  return fail(error_next("trailing characters"));
}

Result<void> Reader::begin_array(std::string_view expecting) {
  ZARN_TRY(colon());
  int c = peek_byte();
  if (c == '[') return open('[');
  if (c == kEnd) return fail(error_next("EOF while parsing a value"));
  return fail(invalid_type_here(expecting));
}

Result<bool> Reader::next_element() {
  int c = peek_byte();
  bool& first = first_[depth_];
  if (c == ']') return false;
  // Follows the same comma rule as next_key, but the element itself is left unconsumed for the
  // caller's reader.
  if (c == ',' && !first) {
    bump();
    c = peek_byte();
  } else if (c != kEnd) {
    if (!first) return fail(error_next("expected `,` or `]`"));
    first = false;
  } else {
    return fail(error_next("EOF while parsing a list"));
  }
  if (c == ']') return fail(error_next("trailing comma"));
  if (c == kEnd) return fail(error_next("EOF while parsing a value"));
  return true;
}

Result<void> Reader::end_array() {
  int c = peek_byte();
  if (c == ']') {
    bump();
    close();
    return {};
  }
  // A comma is consumed so the error falls after it; it is called trailing only when the bracket
  // comes straight after.
  if (c == ',') {
    bump();
    if (peek_byte() == ']') return fail(error_next("trailing comma"));
    return fail(error_next("trailing characters"));
  }
  if (c == kEnd) return fail(error_next("EOF while parsing a list"));
  return fail(error_next("trailing characters"));
}

Result<void> Reader::finish() {
  if (peek_byte() != kEnd) return fail(error_next("trailing characters"));
  return {};
}

// ---- skipping

Result<void> Reader::skip_number() {
  const std::size_t n = in_.size();
  // Checks the same number grammar as parse_number_after_sign without computing a value; any '-'
  // has already been bumped by the caller.
  char c = pos_ < n ? in_[pos_++] : '\0';
  if (c == '0') {
    if (pos_ < n && is_digit(in_[pos_])) return fail(error_next("invalid number"));
  } else if (c >= '1' && c <= '9') {
    while (pos_ < n && is_digit(in_[pos_])) ++pos_;
  } else {
    return fail(error_here("invalid number"));
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    bool digit = false;
    while (pos_ < n && is_digit(in_[pos_])) {
      ++pos_;
      digit = true;
    }
    if (!digit) return fail(error_next("invalid number"));
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    char d = pos_ < n ? in_[pos_++] : '\0';
    if (!is_digit(d)) return fail(error_here("invalid number"));
    while (pos_ < n && is_digit(in_[pos_])) ++pos_;
  }
  return {};
}

// Skips the scalar that starts with `c` whole, or opens the container it
// starts (`opened` is then its bracket); `open` containers are already open
// inside the skipped value.
Result<void> Reader::skip_start(int c, std::size_t open, char& opened) {
  switch (c) {
    case kEnd:
      return fail(error_next("EOF while parsing a value"));
    case 'n':
      bump();
      return parse_ident("ull");
    case 't':
      bump();
      return parse_ident("rue");
    case 'f':
      bump();
      return parse_ident("alse");
    case '-':
      bump();
      return skip_number();
    case '"':
      bump();
      return scan_string(false);
    case '[':
    case '{':
      // depth_ counts containers opened by open(), and open counts those opened inside this skip,
      // so skipped values obey the same 127-level limit without changing depth_.
      if (depth_ + open >= kMaxDepth) return fail(error_next("recursion limit exceeded"));
      bump();
      opened = static_cast<char>(c);
      return {};
    default:
      if (is_digit(c)) return skip_number();
      return fail(error_next("expected value"));
  }
}

// Inside container `cur` (after one of its values when `after_value`):
// closes what ends here, and gives the container whose next value follows
// (after its comma), or 0 when the skipped value has ended.
Result<char> Reader::skip_to_next(char cur, bool after_value, std::string& stack) {
  for (;;) {
    int d = peek_byte();
    // A comma counts only after a value; a closing bracket must match the current container, and
    // it then resumes the container below on the stack as having just finished a value.
    if (d == ',' && after_value) {
      bump();
      return cur;
    }
    if ((d == ']' && cur == '[') || (d == '}' && cur == '{')) {
      bump();
      // Closing the outermost container of the skipped value ends the skip.
      if (stack.empty()) return char{0};
      cur = stack.back();
      stack.pop_back();
      after_value = true;
      continue;
    }
    if (d == kEnd) {
      return fail(
          error_next(cur == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
    }
    if (after_value) {
      return fail(error_next(cur == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
    }
    // Reached only right after an open, where the first value follows without a comma.
    return cur;
  }
}

// An object member's key (a string) and its colon.
Result<void> Reader::skip_key() {
  int d = peek_byte();
  if (d == '"') {
    bump();
  } else if (d == kEnd) {
    return fail(error_next("EOF while parsing an object"));
  } else {
    return fail(error_next("key must be a string"));
  }
  ZARN_TRY(scan_string(false));
  d = peek_byte();
  if (d == ':') {
    bump();
    return {};
  }
  if (d == kEnd) return fail(error_next("EOF while parsing an object"));
  return fail(error_next("expected `:`"));
}

Result<void> Reader::skip_value() {
  // For the input [1,{"a":2}], the '[' opens and becomes enclosing, 1 is skipped and the comma
  // returns '['. The '{' then pushes '[' and opens, skip_key consumes "a":, and 2 is skipped. The
  // '}' closes and pops '[', and the ']' closes with an empty stack, ending the skip.
  ZARN_TRY(colon());
  // Open containers inside the skipped value, outermost first; `enclosing`
  // is the innermost while a value of it is read.
  std::string stack;
  char enclosing = 0;
  for (;;) {
    const int c = peek_byte();
    // The enclosing container is pushed only when a nested container opens; after a scalar it is
    // resumed straight from enclosing.
    if ((c == '[' || c == '{') && enclosing) {
      stack.push_back(enclosing);
      enclosing = 0;
    }
    char cur = 0;
    ZARN_TRY(skip_start(c, stack.size(), cur));
    const bool after_value = cur == 0;
    if (cur) {
      // A container was opened: its first value, or its close, follows.
    } else if (enclosing) {
      cur = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      cur = stack.back();
      stack.pop_back();
    } else {
      return {};
    }
    cur = ZARN_TRY(skip_to_next(cur, after_value, stack));
    if (!cur) return {};
    // After an object's comma, or at its first member, the key and its colon come next, so they
    // are skipped before the member's value.
    if (cur == '{') ZARN_TRY(skip_key());
    enclosing = cur;
  }
}

}  // namespace zarn::json
