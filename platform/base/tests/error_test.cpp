/*
 * Tests ZARN_TRY on std::expected results. On success it yields the value. On failure it returns
 * the error from the enclosing function at once. It moves from temporaries, copies from named
 * results and nests, and it hands the error to any error type that can be built from it.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace {

struct Error {
  int code = 0;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
template <class T>
using Result = std::expected<T, Error>;

// An error type that takes the one above, as a wrapping library's does.
struct Outer {
  Error inner;
  // Not explicit, so an Error converts implicitly into Outer; the wrapped test depends on that.
  Outer(Error e) : inner(std::move(e)) {}
};

Result<int> number(bool ok) {
  if (!ok) return std::unexpected(Error{7, "no number"});
  return 41;
}
Result<void> check(bool ok) {
  if (!ok) return std::unexpected(Error{8, "bad"});
  return {};
}

// steps records how far execution got, so the tests can see that a failing ZARN_TRY skips every
// later line.
Result<int> add_one(bool number_ok, bool check_ok, int& steps) {
  const int n = ZARN_TRY(number(number_ok));
  ++steps;
  ZARN_TRY(check(check_ok));
  ++steps;
  return n + 1;
}

TEST(ZarnTry, GivesTheValueOrReturnsTheErrorAtOnce) {
  int steps = 0;
  EXPECT_EQ(add_one(true, true, steps), 42);
  EXPECT_EQ(steps, 2);

  steps = 0;
  EXPECT_EQ(add_one(false, true, steps).error(), (Error{7, "no number"}));
  EXPECT_EQ(steps, 0);

  steps = 0;
  EXPECT_EQ(add_one(true, false, steps).error(), (Error{8, "bad"}));
  EXPECT_EQ(steps, 1);
}

TEST(ZarnTry, MovesFromTemporariesCopiesFromNamedResultsAndNests) {
  const auto take = []() -> Result<std::unique_ptr<int>> {
    std::unique_ptr<int> p = ZARN_TRY(Result<std::unique_ptr<int>>(std::make_unique<int>(5)));
    return p;
  };
  EXPECT_EQ(**take(), 5);

  const auto keep = [](Result<std::string>& named) -> Result<std::string> {
    std::string copy = ZARN_TRY(named);
    return copy;
  };
  Result<std::string> named = std::string("kept");
  EXPECT_EQ(keep(named), "kept");
  // named still holds its string after the try, which shows it was copied rather than moved from.
  EXPECT_EQ(named, "kept");

  const auto nested = [](bool ok) -> Result<int> {
    const auto twice = [](int v) -> Result<int> { return 2 * v; };
    // With ok false the inner try returns error 7 before twice runs; with ok true, 41 doubles to
    // 82.
    return ZARN_TRY(twice(ZARN_TRY(number(ok))));
  };
  EXPECT_EQ(nested(true), 82);
  EXPECT_EQ(nested(false).error().code, 7);
}

TEST(ZarnTry, PassesTheErrorToATypeThatTakesIt) {
  const auto wrapped = [](bool ok) -> std::expected<int, Outer> { return ZARN_TRY(number(ok)); };
  EXPECT_EQ(wrapped(true), 41);
  EXPECT_EQ(wrapped(false).error().inner.message, "no number");
}

}  // namespace
