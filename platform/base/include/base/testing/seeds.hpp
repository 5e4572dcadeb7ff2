#pragma once

// For randomised tests: how many seeds (or rounds) to run. A test names a
// fixed count, so that every run checks the same cases whatever the
// machine's speed; ZARN_TEST_SEEDS=<n> asks for another count, for a longer
// search by hand.

#include <cstdlib>
#include <string>

namespace zarn::testing {

inline int seed_count(int fixed) {
  const char* v = std::getenv("ZARN_TEST_SEEDS");
  if (v == nullptr || *v == '\0') return fixed;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0 || n > 1'000'000'000) return fixed;
  return static_cast<int>(n);
}

}  // namespace zarn::testing
