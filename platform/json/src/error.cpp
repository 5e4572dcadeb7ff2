#include "json/error.hpp"

#include <charconv>
#include <cmath>

#include "base/debug_quote.hpp"
#include "json/text.hpp"

namespace zarn::json {

std::string Error::text() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  // One name is quoted alone, two are joined with "or", and three or more get "one of" and commas.
  // An empty span falls into the last branch and gives "one of " with no names.
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

namespace {
// Concatenates up to four pieces onto the first; the aggregate initializer leaves line and column
// at 0 and code at data.
Error make(std::string a, std::string_view b = {}, std::string_view c = {},
           std::string_view d = {}) {
  a += b;
  a += c;
  a += d;
  return Error{std::move(a)};
}
}  // namespace

Error invalid_type(std::string_view found, std::string_view expected) {
  return make("invalid type: ", found, ", expected ", expected);
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return make("invalid value: ", found, ", expected ", expected);
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return make("invalid length ", std::to_string(length), ", expected ", expected);
}

Error missing_field(std::string_view field) {
  return make("missing field `", field, "`");
}

Error duplicate_field(std::string_view field) {
  return make("duplicate field `", field, "`");
}

Error unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  // With no fields the text says so instead of listing an empty set of names.
  if (fields.empty()) return make("unknown field `", key, "`, there are no fields");
  return make("unknown field `", key, "`, expected ", name_list(fields));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return make("unknown variant `", name, "`, there are no variants");
  return make("unknown variant `", name, "`, expected ", name_list(variants));
}

std::string describe_integer(std::int64_t v) {
  return "integer `" + std::to_string(v) + "`";
}

std::string describe_unsigned(std::uint64_t v) {
  return "integer `" + std::to_string(v) + "`";
}

std::string describe_float(double v) {
  std::string out = "floating point `";
  std::size_t start = out.size();
  append_float_plain(out, v);
  // append_float_plain writes whole values without a point, so ".0" is added to mark a finite
  // float: 3.0 gives "floating point `3.0`". Only the text after the prefix is searched.
  if (std::isfinite(v) && out.find('.', start) == std::string::npos) out += ".0";
  out += '`';
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  zarn::append_debug_quoted(out, s);
  return out;
}

}  // namespace zarn::json
