/*
 * Writes compact JSON into a std::string. Free functions append escaped strings, integers and
 * doubles. Writer chains calls that build nested objects and arrays into out_. Every value call
 * and key() first runs before_value. It uses has_member_, a stack with one flag per open
 * container, to put a comma before every member but the first. It skips that comma right after
 * key(), using after_key_. Callers must pair each begin call with its end call and give each
 * object member a key before its value.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"
#include "float_digits.hpp"

namespace zarn::json {

namespace {

// 0: written as is; 'u': \u00xx; otherwise the letter of the short escape.
constexpr char escape_of(unsigned char c) {
  // Bytes 0x80 and up map to 'x' so that write_string checks them as UTF-8. 0x7F falls through to
  // 0 and is written as is.
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return c < 0x20 ? 'u' : c >= 0x80 ? 'x' : 0;
  }
}

// Runs escape_of for every byte value at compile time, so write_string needs one table lookup per
// byte.
struct EscapeTable {
  char v[256];
  constexpr EscapeTable() : v{} {
    for (int i = 0; i < 256; ++i) v[i] = escape_of(static_cast<unsigned char>(i));
  }
};
constexpr EscapeTable kEscape;

}  // namespace

// Unescaped bytes are not copied one by one. They build a run from start that is flushed just
// before an escape. Example: a, newline, b appends a, then \n, then b after the loop.
void write_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char e = kEscape.v[static_cast<unsigned char>(text[i])];
    if (e == 0) continue;
    if (e == 'x') {
      // Non-ASCII: valid UTF-8 is written as it is; a byte that does not
      // start a valid sequence becomes U+FFFD, so that what is written
      // always reads back.
      std::size_t len = zarn::utf8::sequence_length(text, i);
      if (len != 0) {
        // The loop's ++i then lands on the byte after the sequence. Its bytes stay in the pending
        // run.
        i += len - 1;
        continue;
      }
      // Flush the run before the replacement so the output keeps its order.
      out.append(text.data() + start, i - start);
      out += "\xEF\xBF\xBD";
      start = i + 1;
      continue;
    }
    out.append(text.data() + start, i - start);
    start = i + 1;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      auto c = static_cast<unsigned char>(text[i]);
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    } else {
      out += '\\';
      out += e;
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  // 24 bytes holds the 20 characters of INT64_MIN or UINT64_MAX, so to_chars always fits.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
  // JSON has no literal for NaN or infinity, so both become null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Plain notation for moderate magnitudes, d.ddde<x> otherwise; a whole
  // number keeps a ".0" so that it reads back as floating point.
  const auto d = detail::shortest_digits(v);
  if (d.negative) out += '-';
  const int length = static_cast<int>(d.digits.size());
  // Example: 18446744073709551616 has digits 18446744073709552 and point 20. It falls outside the
  // range, giving 1.8446744073709552e19.
  if (-5 < d.point && d.point <= 16) {
    detail::append_plain(out, d);
    if (length <= d.point) out += ".0";
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    // One digit stands before the point, so the exponent is point minus 1.
    write_i64(out, d.point - 1);
  }
}

// The first value in a container finds its flag false and gets no comma. It then sets the flag so
// every later sibling gets one.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  // Popping returns to the parent's flag, which already counts this container as a member.
  if (!has_member_.empty()) has_member_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  if (!has_member_.empty()) has_member_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  write_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  write_string(out_, text);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  write_i64(out_, v);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  write_u64(out_, v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  write_f64(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  write_bool(out_, v);
  return *this;
}

Writer& Writer::null() {
  before_value();
  write_null(out_);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace zarn::json
