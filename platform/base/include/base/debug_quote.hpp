#pragma once

// Texts in debug output (logs, test failures, debug forms of values): one
// line, quoted, and unambiguous whatever bytes the text holds.

#include <string>
#include <string_view>

namespace zarn {

// Appends a text as a quoted debug literal: double quotes around it, with
// \" \\ \n \r \t \0 escaped and other control, invisible and combining
// characters written as \u{hex}; a byte that is not valid UTF-8 shows as
// U+FFFD.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace zarn
