#pragma once

#include <string>
#include <string_view>

namespace zarn::json {

// Appends a double in plain decimal notation with the fewest digits that
// read back to the same value ("1.5", "100000000000000000000", "0.0001").
void append_float_plain(std::string& out, double value);

}  // namespace zarn::json
