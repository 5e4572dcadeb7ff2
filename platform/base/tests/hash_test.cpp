/*
 * Checks fnv1a64 against known FNV-1a 64-bit values, and checks the empty input at compile time.
 */
#include "base/hash.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Fnv1a64, MatchesThePublishedVectors) {
  static_assert(zarn::fnv1a64("") == 0xcbf29ce484222325ULL);
  EXPECT_EQ(zarn::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(zarn::fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Bytes above 0x7f count as unsigned.
  EXPECT_NE(zarn::fnv1a64("\xff"), zarn::fnv1a64("\x7f"));
}

}  // namespace
