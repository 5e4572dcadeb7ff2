/*
 * Reports a broken invariant on standard error and aborts.
 */
#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace zarn {

void fatal(std::string_view context, std::string_view detail) {
  if (detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(context.size()), context.data());
  } else {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(context.size()), context.data(),
                 static_cast<int>(detail.size()), detail.data());
  }
  // abort does not flush stdio streams, so the line is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace zarn
