/*
 * Turns a finite double into its shortest decimal digits and point position by parsing the
 * scientific form from std::to_chars, which without a precision is the shortest form that reads
 * back exactly. append_plain then lays those digits out as plain decimal text with no exponent.
 */
#include "float_digits.hpp"

#include <charconv>
#include <string_view>

namespace zarn::json::detail {

ShortestDigits shortest_digits(double value) {
  ShortestDigits out;
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (const char ch : s.substr(0, e)) {
    if (ch != '.') out.digits += ch;
  }
  std::string_view exp = s.substr(e + 1);
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), exp10);
  // Scientific d.ddd times 10^X equals 0.dddd times 10^(X+1): 1.2345e+02 gives digits 12345 and
  // point 3.
  out.point = exp10 + 1;
  return out;
}

void append_plain(std::string& out, const ShortestDigits& d) {
  const auto length = static_cast<int>(d.digits.size());
  // Point -2 with digits 123 gives 0.00123; point 4 with digits 12 gives 1200; point 3 with digits
  // 12345 gives 123.45.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - length), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
}

}  // namespace zarn::json::detail
