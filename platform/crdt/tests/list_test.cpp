// Long lists with many deletions: positions, values and merges stay right
// across the chunks the list is kept in.

#include <gtest/gtest.h>

#include <random>

#include "crdt/document.hpp"

namespace zarn::crdt {
namespace {

std::vector<std::int64_t> read_list(const Document& d, ObjId list) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < *d.length(list); ++i) {
    auto v = d.get_at(list, i);
    out.push_back(*std::get<Scalar>(**v).get_if<std::int64_t>());
  }
  return out;
}

ActorId numbered_actor(int i) {
  ActorId a{};
  a[0] = static_cast<std::uint8_t>(i);
  return a;
}

// Random inserts, sets and deletions at random positions of a list that
// grows to thousands of elements, held against a plain vector; the saved
// form and a fork read the same.
TEST(LongList, PositionsMatchAPlainVector) {
  std::mt19937_64 rng(7);
  Document d(numbered_actor(1));
  auto list = *d.put_object(Document::root(), "l", ObjKind::list);
  std::vector<std::int64_t> want;
  for (std::int64_t step = 0; step < 6000; ++step) {
    std::size_t n = want.size();
    auto r = rng() % 10;
    if (n == 0 || r < 6) {
      std::size_t at = r < 3 ? n : rng() % (n + 1);
      ASSERT_TRUE(d.insert(list, at, Scalar::i64(step)));
      want.insert(want.begin() + static_cast<std::ptrdiff_t>(at), step);
    } else if (r < 7) {
      std::size_t at = rng() % n;
      ASSERT_TRUE(d.set_at(list, at, Scalar::i64(-step)));
      want[at] = -step;
    } else {
      std::size_t at = rng() % n;
      ASSERT_TRUE(d.delete_at(list, at));
      want.erase(want.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (step % 1000 == 999) {
      ASSERT_EQ(read_list(d, list), want) << "step " << step;
      d.commit();
    }
  }
  ASSERT_EQ(*d.length(list), want.size());
  EXPECT_FALSE(d.get_at(list, want.size())->has_value());
  EXPECT_FALSE(d.delete_at(list, want.size()));
  auto loaded = Document::load(d.save());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(read_list(*loaded, list), want);
  // The loaded list takes edits at both ends and in the middle.
  ASSERT_TRUE(loaded->insert(list, 0, Scalar::i64(1)));
  ASSERT_TRUE(loaded->insert(list, want.size() / 2, Scalar::i64(2)));
  ASSERT_TRUE(loaded->delete_at(list, want.size() + 1));
  auto copy = d.fork(numbered_actor(2));
  EXPECT_EQ(read_list(copy, list), want);
}

// Two copies insert and delete concurrently all over a long list; merged
// either way round they agree.
TEST(LongList, ConcurrentEditsAcrossChunksConverge) {
  std::mt19937_64 rng(11);
  Document a(numbered_actor(1));
  auto list = *a.put_object(Document::root(), "l", ObjKind::list);
  for (std::int64_t i = 0; i < 800; ++i)
    ASSERT_TRUE(a.insert(list, static_cast<std::size_t>(i), Scalar::i64(i)));
  a.commit();
  Document b = a.fork(numbered_actor(2));
  std::int64_t value = 1000;
  for (int round = 0; round < 5; ++round) {
    for (auto* d : {&a, &b}) {
      for (int k = 0; k < 150; ++k) {
        std::size_t n = *d->length(list);
        if (rng() % 3 == 0 && n > 0) {
          ASSERT_TRUE(d->delete_at(list, rng() % n));
        } else {
          ASSERT_TRUE(d->insert(list, rng() % (n + 1), Scalar::i64(value++)));
        }
      }
      d->commit();
    }
    ASSERT_TRUE(a.merge(b));
    ASSERT_TRUE(b.merge(a));
    ASSERT_EQ(read_list(a, list), read_list(b, list)) << "round " << round;
  }
  auto loaded = Document::load(b.save());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(read_list(*loaded, list), read_list(a, list));
}

// index_of finds an object's position in a long list, and nothing once its
// element is deleted or overwritten.
TEST(LongList, IndexOfAnObject) {
  Document d(numbered_actor(1));
  auto list = *d.put_object(Document::root(), "l", ObjKind::list);
  std::vector<ObjId> maps;
  for (std::size_t i = 0; i < 500; ++i) maps.push_back(*d.insert_object(list, i, ObjKind::map));
  for (std::size_t i = 0; i < 500; i += 3) ASSERT_TRUE(d.delete_at(list, i - i / 3));
  ASSERT_TRUE(d.set_at(list, 0, Scalar::i64(5)));  // was maps[1]
  std::size_t pos = 0;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    auto at = d.index_of(list, maps[i]);
    ASSERT_TRUE(at);
    if (i % 3 == 0 || i == 1) {
      EXPECT_FALSE(at->has_value()) << i;
    } else {
      EXPECT_EQ(*at, pos) << i;
    }
    if (i % 3 != 0) ++pos;
  }
  EXPECT_FALSE(*d.index_of(list, Document::root()));
  EXPECT_EQ(d.index_of(maps[2], maps[2]).error().code, Errc::wrong_kind);
}

}  // namespace
}  // namespace zarn::crdt
