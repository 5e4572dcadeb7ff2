#pragma once

#include <string_view>

namespace zarn {

// Ends the program after a broken invariant: writes "<context>: <detail>" to
// standard error and aborts. Recoverable failures are returned as values;
// this is only for states the program cannot continue from.
[[noreturn]] void fatal(std::string_view context, std::string_view detail = {});

}  // namespace zarn
