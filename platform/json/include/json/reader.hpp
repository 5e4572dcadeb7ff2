#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/error.hpp"

namespace zarn::json {

// A JSON number as read: an unsigned or negative integer that fits 64 bits,
// or else a double.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // "integer `5`", "floating point `1.5`"
  std::string describe() const;
};

// What the next value is, judged by its first byte.
enum class Next : std::uint8_t { End, Object, Array, String, Number, True, False, Null, Other };

// A one-pass pull reader over JSON bytes. It builds no tree: the caller asks
// for the value it expects next and the reader checks and consumes it. Every
// failure comes back as an Error with line and column; after a failure the
// reader must not be used again.
//
// Objects:  begin_object(); while (next_key(k)) { ...read or skip the value... } end_object();
// Arrays:   begin_array(); while (next_element()) { ...read the element... } end_array();
// Whole text: read the value, then finish() checks that only whitespace follows.
//
// Arrays and objects nest at most 127 deep; opening the 128th level fails with
// "recursion limit exceeded". Every string must be valid UTF-8.
class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 127;

  explicit Reader(std::string_view input) : in_(input) {}

  // ---- Scalars. Each skips whitespace (and the ':' after a key) first.
  // The view stays valid until the next string is read.
  Result<std::string_view> read_str(std::string_view expecting = "a string");
  Result<std::string> read_string(std::string_view expecting = "a string");
  Result<Number> read_number(std::string_view expecting = "a number");
  Result<std::int64_t> read_i64();
  Result<std::uint64_t> read_u64();
  Result<std::uint32_t> read_u32();
  Result<double> read_f64();
  Result<bool> read_bool();
  // True and consumed when the next value is null; false (nothing consumed) otherwise.
  Result<bool> read_null();
  // Consumes `null` or fails with an invalid-type error expecting "unit".
  Result<void> read_unit();
  // Parses one value of any kind and drops it.
  Result<void> skip_value();

  // ---- Containers.
  Result<void> begin_object(std::string_view expecting = "a map");
  // True with the key when another member follows; false when the object
  // closes (call end_object then). The value must be read or skipped next;
  // the key view stays valid until the next string is read.
  Result<bool> next_key(std::string_view& key);
  Result<void> end_object();
  Result<void> begin_array(std::string_view expecting = "a sequence");
  // True when another element follows; false when the array closes.
  Result<bool> next_element();
  Result<void> end_array();

  // After the whole value: only whitespace may follow.
  Result<void> finish();

  // ---- Lower level, for readers of tagged and variant forms.
  // Skips whitespace and the pending ':' after a key; returns what comes next.
  Result<Next> peek_value();
  // Consumes the ':' after a key read by next_key (the value readers do it
  // themselves); a no-op when none is pending.
  Result<void> colon() {
    if (!colon_pending_) return {};
    return colon_slow();
  }
  // Consumes a ':' that must come next (after a key read with read_str).
  Result<void> expect_colon() {
    colon_pending_ = true;
    return colon();
  }
  // Skips whitespace only; the next byte or -1 at the end.
  int peek_byte() {
    if (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) > ' ') {
      return static_cast<unsigned char>(in_[pos_]);
    }
    return peek_byte_slow();
  }
  void bump() { ++pos_; }
  std::size_t offset() const { return pos_; }
  std::size_t depth() const { return depth_; }
  // Consumes a string whose opening quote is next (after peek_value()).
  Result<std::string_view> take_string();
  // Consumes the next value, which is not of the expected type, and names it
  // in an invalid-type error placed after it.
  Error invalid_type_here(std::string_view expecting);
  // Opens an object or array whose bracket is next, counting the depth.
  Result<void> open(char bracket);
  // Closes the container counted by open() after its bracket was consumed.
  void close() { --depth_; }

  // Errors at the cursor and at the byte after it.
  Error error_here(std::string message) const;
  Error error_next(std::string message) const;
  // Gives a positionless error the cursor position; positioned errors pass.
  Error place(Error e) const;
  // Places a positionless error raised inside an object or array the way the
  // reader would have stopped there (consuming its closing bracket if next).
  Error place_in_object(Error e);
  Error place_in_array(Error e);

 private:
  int peek_byte_slow();
  Result<void> colon_slow();
  Result<void> parse_ident(std::string_view rest);
  Result<Number> parse_number_after_sign(bool positive, std::size_t start);
  Result<Number> finish_float(std::size_t start);
  Result<void> skip_number();
  Result<void> skip_start(int c, std::size_t open, char& opened);
  Result<char> skip_to_next(char cur, bool after_value, std::string& stack);
  Result<void> skip_key();
  Result<void> scan_string(bool keep);
  Result<void> parse_escape(bool keep);
  Result<std::uint16_t> hex4();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool colon_pending_ = false;
  std::string scratch_;
  std::string_view last_str_;
  // Whether the container at each depth has not yet seen its first member.
  std::array<bool, kMaxDepth + 2> first_{};
};

}  // namespace zarn::json
