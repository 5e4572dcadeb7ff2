/*
 * Formats a double as plain decimal with no exponent, for debug text. NaN and the infinities
 * become words, and finite values use the shortest digits also used by the JSON writer.
 */
#include "json/text.hpp"

#include "float_digits.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace zarn::json {

void append_float_plain(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  const auto d = detail::shortest_digits(value);
  if (d.negative) out += '-';
  detail::append_plain(out, d);
}

}  // namespace zarn::json
