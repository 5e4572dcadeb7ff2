#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zarn::json {

enum class Errc : std::uint8_t {
  syntax,  // the text is not JSON (the reader's own failures)
  data,    // JSON that does not hold what was asked for, or a writer's refusal
};

// One reading or writing failure. The reader fills in the line and column
// where it stopped; a failure raised by a caller (a missing field, say)
// starts without a position and gets one from Reader::place().
struct Error {
  std::string message;
  std::size_t line = 0;  // 1-based; 0 while no position is known
  std::size_t column = 0;
  Errc code = Errc::data;

  bool positioned() const { return line != 0; }
  // "<message> at line L column C", or the message alone without a position.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// A list of names for error texts: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
inline std::string name_list(std::initializer_list<std::string_view> names) {
  return name_list(std::span<const std::string_view>(names.begin(), names.size()));
}

// The templates of data errors (positionless until placed by the reader).
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_field(std::string_view key, std::span<const std::string_view> fields);
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// How a found value is named in those texts.
std::string describe_integer(std::int64_t v);
std::string describe_unsigned(std::uint64_t v);
std::string describe_float(double v);             // floating point `1.5`
std::string describe_string(std::string_view s);  // string "text"
inline std::string describe_bool(bool b) {
  return b ? "boolean `true`" : "boolean `false`";
}

}  // namespace zarn::json
