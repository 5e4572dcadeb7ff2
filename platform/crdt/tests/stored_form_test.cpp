// The compact in-memory form: values of every size in maps and lists (kept
// inline or on their own), conflicting values, and changes read back from
// packed history blocks, all through copies, forks and saves.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "actors.hpp"
#include "crdt/document.hpp"

namespace zarn::crdt {
namespace {

std::string str_of(const Result<std::optional<Value>>& r) {
  if (!r || !*r) return "<missing>";
  const auto* s = std::get_if<Scalar>(&**r);
  const auto* str = s ? s->get_if<std::string>() : nullptr;
  return str ? *str : "<not a string>";
}

std::vector<std::string> all_of(const Document& d, ObjId map, const std::string& key) {
  std::vector<std::string> out;
  auto values = d.get_all(map, key);
  for (const auto& v : *values) {
    out.push_back(*std::get<Scalar>(v).get_if<std::string>());
  }
  return out;
}

// Strings just under, at and over the inline size (counted in bytes, some
// ending in a multi-byte character), as map values, list elements, list
// overwrites and concurrent conflicting values: every copy reads them back.
TEST(StoredForm, StringsOfEverySizeSurviveEveryCopy) {
  std::vector<std::string> values;
  for (std::size_t n : {0u, 1u, 13u, 14u, 15u, 16u, 40u, 5000u}) {
    values.push_back(std::string(n, 'a' + static_cast<char>(n % 26)));
  }
  values.push_back(std::string(12, 'x') + "\xc3\xa9");          // 14 bytes
  values.push_back(std::string(13, 'x') + "\xc3\xa9");          // 15 bytes
  values.push_back(std::string(11, 'x') + "\xf0\x9f\x98\x80");  // 15 bytes

  Document a(actor(1));
  auto map = *a.put_object(Document::root(), "m", ObjKind::map);
  auto list = *a.put_object(Document::root(), "l", ObjKind::list);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(a.put(map, "k" + std::to_string(i), Scalar::str("seed")));
    ASSERT_TRUE(a.insert(list, i, Scalar::str(values[i])));
  }
  // Overwrites swap long and short values in place.
  std::vector<std::string> elems = values;
  std::reverse(elems.begin(), elems.end());
  for (std::size_t i = 0; i < elems.size(); ++i) {
    ASSERT_TRUE(a.set_at(list, i, Scalar::str(elems[i])));
  }
  a.commit();

  // Three copies write the same keys at once: each key keeps all values.
  Document b = a.fork(actor(2));
  Document c = a.fork(actor(3));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(a.put(map, key, Scalar::str(values[i])));
    ASSERT_TRUE(b.put(map, key, Scalar::str(values[(i + 1) % values.size()])));
    ASSERT_TRUE(c.put(map, key, Scalar::str(values[(i + 2) % values.size()])));
  }
  a.commit();
  b.commit();
  c.commit();
  ASSERT_TRUE(a.merge(b));
  ASSERT_TRUE(a.merge(c));
  // One conflicted key is deleted: every value of it goes.
  ASSERT_TRUE(a.delete_key(map, "k0"));
  a.commit();

  auto loaded = Document::load(a.save());
  ASSERT_TRUE(loaded) << loaded.error().text();
  Document forked = a.fork(actor(4));
  Document rebuilt(actor(5));
  ASSERT_TRUE(rebuilt.apply_changes(a.changes()));

  for (const Document* d : {&a, &*loaded, &forked}) {
    EXPECT_FALSE(*d->get(map, "k0"));
    for (std::size_t i = 1; i < values.size(); ++i) {
      const std::string key = "k" + std::to_string(i);
      auto all = all_of(*d, map, key);
      ASSERT_EQ(all.size(), 3u) << key;
      std::vector<std::string> want = {values[i], values[(i + 1) % values.size()],
                                       values[(i + 2) % values.size()]};
      std::sort(all.begin(), all.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(all, want) << key;
      EXPECT_EQ(str_of(d->get(map, key)), str_of(a.get(map, key))) << key;
    }
    ASSERT_EQ(*d->length(list), elems.size());
    for (std::size_t i = 0; i < elems.size(); ++i) {
      EXPECT_EQ(str_of(d->get_at(list, i)), elems[i]) << i;
    }
  }
  // A copy built from the changes alone names objects differently.
  auto rmap = std::get<ObjRef>(**rebuilt.get(Document::root(), "m")).id;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(str_of(rebuilt.get(rmap, key)), str_of(a.get(map, key))) << key;
  }
}

// Thousands of changes fill many history blocks, which are packed once
// full. Every change reads back byte for byte as it was when new, in order
// and in random order (reads hopping between blocks), and the changes after
// any earlier point are exactly the later ones.
TEST(StoredForm, OldChangesReadBackExactlyFromPackedHistory) {
  std::mt19937_64 rng(5);
  Document a(actor(1));
  auto text = *a.put_object(Document::root(), "t", ObjKind::text);
  auto list = *a.put_object(Document::root(), "l", ObjKind::list);
  a.commit(1);
  std::vector<std::vector<std::uint8_t>> made = {a.changes().front().bytes};
  std::vector<std::vector<ChangeHash>> heads_at = {a.heads()};
  for (int i = 0; i < 4000; ++i) {
    std::string words(rng() % 300, 'a' + static_cast<char>(rng() % 26));
    std::size_t len = *a.length(text);
    ASSERT_TRUE(a.splice_text(text, rng() % (len + 1), len > 0 ? rng() % 3 : 0, words));
    ASSERT_TRUE(a.insert(list, 0, Scalar::str(words.substr(0, rng() % 40))));
    ASSERT_TRUE(a.commit(1'700'000'000 + i * 7 - static_cast<std::int64_t>(rng() % 5)));
    auto fresh = a.changes_from(made.size());
    ASSERT_EQ(fresh.size(), 1u);
    made.push_back(fresh.front().bytes);
    heads_at.push_back(a.heads());
  }

  auto all = a.changes();
  ASSERT_EQ(all.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) ASSERT_EQ(all[i].bytes, made[i]) << i;

  for (int k = 0; k < 40; ++k) {
    std::size_t at = rng() % made.size();
    auto since = a.changes_since(heads_at[at]);
    ASSERT_EQ(since.size(), made.size() - 1 - at) << at;
    for (std::size_t j = 0; j < since.size(); ++j) {
      ASSERT_EQ(since[j].bytes, made[at + 1 + j]) << at << " " << j;
    }
  }

  Document b(actor(2));
  ASSERT_TRUE(b.apply_changes(all));
  EXPECT_EQ(b.heads(), a.heads());
  auto loaded = Document::load(a.save());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->changes().back().bytes, made.back());
}

// Changes too large for a block get one of their own, packed as they are
// added (or kept as they are when they do not shrink): large and small
// changes, repetitive and random, read back byte for byte after the small
// changes that follow them, and through a save.
TEST(StoredForm, ChangesLargerThanABlockReadBackAmongSmallOnes) {
  std::mt19937_64 rng(9);
  Document a(actor(1));
  auto text = *a.put_object(Document::root(), "t", ObjKind::text);
  a.commit(1);
  std::vector<std::vector<std::uint8_t>> made = {a.changes().front().bytes};
  auto random_text = [&rng](std::size_t n) {
    std::string s(n, ' ');
    for (auto& ch : s) ch = static_cast<char>(0x21 + rng() % 94);
    return s;
  };
  const std::vector<std::string> pastes = {std::string(40'000, 'x'), random_text(40'000),
                                           random_text(200'000), std::string(70'000, 'y'),
                                           random_text(33'000)};
  for (std::size_t p = 0; p < pastes.size(); ++p) {
    for (std::size_t k = 0; k < 3; ++k) {
      std::string piece = k == 0 ? pastes[p] : random_text(1 + rng() % 20);
      ASSERT_TRUE(a.splice_text(text, rng() % (*a.length(text) + 1), 0, piece));
      ASSERT_TRUE(a.commit(static_cast<std::int64_t>(10 + made.size())));
      auto fresh = a.changes_from(made.size());
      ASSERT_EQ(fresh.size(), 1u);
      made.push_back(fresh.front().bytes);
    }
  }
  auto all = a.changes();
  ASSERT_EQ(all.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) ASSERT_EQ(all[i].bytes, made[i]) << i;
  Document b(actor(2));
  ASSERT_TRUE(b.apply_changes(all));
  auto b_text = b.get(Document::root(), "t");
  ASSERT_TRUE(b_text && *b_text);
  EXPECT_EQ(b.text(std::get<ObjRef>(**b_text).id), a.text(text));
  auto loaded = Document::load(a.save());
  ASSERT_TRUE(loaded);
  auto reread = loaded->changes();
  ASSERT_EQ(reread.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) ASSERT_EQ(reread[i].bytes, made[i]) << i;
}

}  // namespace
}  // namespace zarn::crdt
