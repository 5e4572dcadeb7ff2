#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/devector.hpp"

namespace chat {
namespace {

// Random edits at both ends and in the middle, against std::vector. Strings
// long enough to live on the heap, so that a lost or doubled element shows
// under the sanitizers too.
TEST(Devector, EditsAtBothEndsAndInsideMatchAVector) {
  std::mt19937 rng(20261215);
  Devector<std::string> d;
  std::vector<std::string> want;
  int counter = 0;
  auto next = [&] { return "element number " + std::to_string(counter++) + " of the list"; };
  for (int step = 0; step < 4000; ++step) {
    const std::size_t n = rng() % 5;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back(next());
    const std::size_t at = want.empty() ? 0 : rng() % (want.size() + 1);
    switch (rng() % 10) {
      case 0:
      case 1:
        d.insert(d.begin(), items.begin(), items.end());
        want.insert(want.begin(), items.begin(), items.end());
        break;
      case 2:
      case 3:
        d.insert(d.end(), items.begin(), items.end());
        want.insert(want.end(), items.begin(), items.end());
        break;
      case 4:
        d.insert(d.begin() + at, items.begin(), items.end());
        want.insert(want.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
        break;
      case 5: {
        std::string s = next();
        want.insert(want.begin(), s);
        d.emplace_front(std::move(s));
        d.emplace_back(next());
        want.push_back(d.back());
        break;
      }
      case 6: {
        const std::size_t k = std::min(n, want.size() - at);
        d.erase(d.begin() + at, d.begin() + at + k);
        want.erase(want.begin() + static_cast<std::ptrdiff_t>(at),
                   want.begin() + static_cast<std::ptrdiff_t>(at + k));
        break;
      }
      case 7: {
        const std::size_t k = std::min(n, want.size());
        d.erase(d.begin(), d.begin() + k);
        want.erase(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
      case 8: {
        Devector<std::string> copy = d;
        d = std::move(copy);
        if (rng() % 50 == 0) {
          d.clear();
          want.clear();
        }
        break;
      }
      default:
        d.reserve(rng() % 64, rng() % 64);
        break;
    }
    ASSERT_EQ(d.size(), want.size()) << "step " << step;
    ASSERT_TRUE(std::equal(d.begin(), d.end(), want.begin(), want.end())) << "step " << step;
  }
  EXPECT_GT(counter, 4000);
}

// Room made in front is used as it is: what was there stays in place (so a
// slice put in front costs the slice), and the room is used before any more
// is made.
TEST(Devector, RoomInFrontKeepsTheElementsWhereTheyAre) {
  Devector<std::string> d;
  d.reserve(1000, 10);
  d.push_back("newest");
  const std::string* newest = &d.back();
  const std::vector<std::string> slice(100, std::string(40, 'x'));
  for (int i = 0; i < 10; ++i) d.insert(d.begin(), slice.begin(), slice.end());
  EXPECT_EQ(&d.back(), newest);
  EXPECT_EQ(d.size(), 1001u);
  EXPECT_EQ(d.back(), "newest");
  // Beyond the room it grows, keeping the order.
  d.emplace_front("oldest");
  EXPECT_EQ(d.front(), "oldest");
  EXPECT_EQ(d[1], slice[0]);
  EXPECT_EQ(d.back(), "newest");
}

}  // namespace
}  // namespace chat
