#pragma once

// The one place that turns a double into its shortest decimal digits, for
// the JSON writer and the debug text alike.

#include <string>

namespace zarn::json::detail {

// value = (negative ? -1 : 1) * 0.d1 d2 ... dn * 10^point, with the fewest
// digits that read back to the same double. Zero is the digit "0" with
// point 1.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// `value` must be finite.
ShortestDigits shortest_digits(double value);

// Appends the digits with the decimal point in place and no exponent:
// "123.45", "0.00123", "1200" (no point when the value is whole).
void append_plain(std::string& out, const ShortestDigits& d);

}  // namespace zarn::json::detail
