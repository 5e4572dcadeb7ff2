// The query of what changed between two versions of a document, held against
// a full comparison of the two versions over random edits and merges.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "base/testing/seeds.hpp"
#include "crdt/document.hpp"

namespace zarn::crdt {
namespace {

std::string id_text(ObjId id) {
  return "@" + std::to_string(id.counter) + "." + std::to_string(id.actor);
}

std::string value_text(const Value& v) {
  if (const auto* r = std::get_if<ObjRef>(&v)) return id_text(r->id);
  const auto& s = std::get<Scalar>(v);
  if (const auto* i = s.get_if<std::int64_t>()) return std::to_string(*i);
  if (const auto* str = s.get_if<std::string>()) return "\"" + *str + "\"";
  return "?";
}

// One object's own content, with the objects it holds named by id.
std::string shallow(const Document& d, ObjId id) {
  std::string out;
  switch (*d.kind(id)) {
    case ObjKind::map: {
      const auto keys = d.keys(id).value();
      for (const auto& k : keys) {
        out += k + "=";
        const auto all = d.get_all(id, k).value();
        for (const auto& v : all) out += value_text(v) + "|";
        out += ",";
      }
      return "{" + out + "}";
    }
    case ObjKind::list:
      for (std::size_t i = 0; i < *d.length(id); ++i) out += value_text(**d.get_at(id, i)) + ",";
      return "[" + out + "]";
    case ObjKind::text:
      return "'" + *d.text(id) + "'";
  }
  return out;
}

// Every object reachable from the root (conflicting values included), with
// its own content; `holders` gets the object that holds each.
std::map<ObjId, std::string> state_of(const Document& d,
                                      std::map<ObjId, ObjId>* holders = nullptr) {
  std::map<ObjId, std::string> out;
  std::vector<ObjId> todo{Document::root()};
  while (!todo.empty()) {
    ObjId id = todo.back();
    todo.pop_back();
    if (!out.emplace(id, shallow(d, id)).second) continue;
    auto visit = [&](const Value& v) {
      if (const auto* r = std::get_if<ObjRef>(&v)) {
        todo.push_back(r->id);
        if (holders) (*holders)[r->id] = id;
      }
    };
    if (*d.kind(id) == ObjKind::map) {
      const auto keys = d.keys(id).value();
      for (const auto& k : keys) {
        const auto all = d.get_all(id, k).value();
        for (const auto& v : all) visit(v);
      }
    } else if (*d.kind(id) == ObjKind::list) {
      for (std::size_t i = 0; i < *d.length(id); ++i) visit(**d.get_at(id, i));
    }
  }
  return out;
}

// The objects whose content differs, found by reading both versions whole.
std::set<ObjId> full_comparison(const Document& x, const Document& y) {
  auto sx = state_of(x);
  auto sy = state_of(y);
  std::set<ObjId> out;
  auto content = [](const Document& d, const std::map<ObjId, std::string>& s, ObjId id) {
    if (auto it = s.find(id); it != s.end()) return std::optional(it->second);
    // Held nowhere any more, but the object may still exist.
    if (d.kind(id)) return std::optional(shallow(d, id));
    return std::optional<std::string>();
  };
  for (const auto* s : {&sx, &sy}) {
    for (const auto& [id, _] : *s) {
      if (content(x, sx, id) != content(y, sy, id)) out.insert(id);
    }
  }
  return out;
}

class RandomEditor {
 public:
  explicit RandomEditor(std::mt19937_64& rng) : rng_(rng) {}

  void edit(Document& d) {
    ObjId obj = Document::root();
    for (int depth = 0; depth < 3 && below(10) < 6; ++depth) {
      std::vector<ObjId> kids;
      for (const auto& [id, _] : children(d, obj)) kids.push_back(id);
      if (kids.empty()) break;
      obj = kids[below(kids.size())];
    }
    std::size_t n = *d.length(obj);
    std::size_t what = below(10);
    switch (*d.kind(obj)) {
      case ObjKind::map: {
        std::string key(1, static_cast<char>('a' + below(5)));
        if (what < 5) {
          ASSERT_TRUE(d.put(obj, key, Scalar::i64(next_value())));
        } else if (what < 8) {
          ASSERT_TRUE(d.put_object(obj, key, static_cast<ObjKind>(below(3))));
        } else {
          ASSERT_TRUE(d.delete_key(obj, key));
        }
        break;
      }
      case ObjKind::list:
        if (n == 0 || what < 4) {
          ASSERT_TRUE(d.insert(obj, below(n + 1), Scalar::i64(next_value())));
        } else if (what < 6) {
          ASSERT_TRUE(d.insert_object(obj, below(n + 1), static_cast<ObjKind>(below(3))));
        } else if (what < 8) {
          ASSERT_TRUE(d.set_at(obj, below(n), Scalar::i64(next_value())));
        } else {
          ASSERT_TRUE(d.delete_at(obj, below(n)));
        }
        break;
      case ObjKind::text: {
        static const char* pieces[] = {"a", "bc", "\xc3\xa9", "xyz", ""};
        std::size_t pos = below(n + 1);
        std::size_t del = pos < n && what < 4 ? below(std::min<std::size_t>(n - pos, 3) + 1) : 0;
        ASSERT_TRUE(d.splice_text(obj, pos, del, pieces[below(std::size(pieces))]));
        break;
      }
    }
  }

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  static std::vector<std::pair<ObjId, int>> children(const Document& d, ObjId obj) {
    std::vector<std::pair<ObjId, int>> out;
    auto add = [&](const std::optional<Value>& v) {
      if (v) {
        if (const auto* r = std::get_if<ObjRef>(&*v)) out.emplace_back(r->id, 0);
      }
    };
    if (*d.kind(obj) == ObjKind::map) {
      const auto keys = d.keys(obj).value();
      for (const auto& k : keys) add(*d.get(obj, k));
    } else if (*d.kind(obj) == ObjKind::list) {
      for (std::size_t i = 0; i < *d.length(obj); ++i) add(*d.get_at(obj, i));
    }
    return out;
  }
  // Values rarely repeat, so a write mostly changes what it writes to.
  std::int64_t next_value() { return static_cast<std::int64_t>(below(1000)); }

  std::mt19937_64& rng_;
};

ActorId seeded_actor(std::uint64_t seed, int i) {
  ActorId a{};
  std::mt19937_64 r(seed * 977 + static_cast<std::uint64_t>(i));
  for (auto& b : a) b = static_cast<std::uint8_t>(r());
  return a;
}

// Copies forked from one document (so that object ids agree) edit, delete and
// merge at random; every version any of them committed is kept by its heads.
// Between random pairs of those versions the query must list every object
// the full comparison finds different, in both directions, and the same
// objects on a copy loaded from the saved form.
void check_seed(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  RandomEditor editor(rng);
  Document origin(seeded_actor(seed, 0));
  std::vector<Document> docs;
  for (int i = 1; i <= 3; ++i) docs.push_back(origin.fork(seeded_actor(seed, i)));
  std::vector<std::vector<ChangeHash>> versions{{}};
  for (int round = 0; round < 10; ++round) {
    for (auto& d : docs) {
      for (std::size_t e = editor.below(5); e > 0; --e) {
        editor.edit(d);
        if (editor.below(3) == 0) versions.push_back(d.heads());
      }
      versions.push_back(d.heads());
    }
    auto& from = docs[editor.below(docs.size())];
    auto& to = docs[editor.below(docs.size())];
    ASSERT_TRUE(to.merge(from));
    versions.push_back(to.heads());
  }
  Document& all = docs[0];
  for (auto& d : docs) ASSERT_TRUE(all.merge(d));
  versions.push_back(all.heads());
  auto loaded = Document::load(all.save());
  ASSERT_TRUE(loaded);

  for (int pair = 0; pair < 12; ++pair) {
    const auto& x = versions[editor.below(versions.size())];
    const auto& y = versions[editor.below(versions.size())];
    auto changed = all.changed_objects(x, y);
    ASSERT_TRUE(changed) << changed.error().text();
    auto vx = all.fork_at(x);
    auto vy = all.fork_at(y);
    ASSERT_TRUE(vx && vy);
    for (ObjId id : full_comparison(*vx, *vy)) {
      EXPECT_TRUE(changed->contains(id)) << "seed " << seed << ": " << id_text(id) << " missed";
    }
    // A new object is named with the object that holds it.
    std::map<ObjId, ObjId> holders;
    state_of(*vx, &holders);
    state_of(*vy, &holders);
    for (const auto& c : changed->created) {
      EXPECT_TRUE(changed->contains(c.object));
      if (auto it = holders.find(c.object); it != holders.end()) {
        EXPECT_EQ(it->second, c.parent) << "seed " << seed << ": " << id_text(c.object);
      }
    }
    // Every listed object exists in one version or the other.
    for (ObjId id : changed->objects) {
      EXPECT_TRUE(vx->kind(id) || vy->kind(id)) << "seed " << seed << ": " << id_text(id);
    }
    EXPECT_EQ(all.changed_objects(y, x)->objects, changed->objects) << "seed " << seed;
    EXPECT_EQ(loaded->changed_objects(x, y)->objects, changed->objects) << "seed " << seed;
    if (x == y) {
      EXPECT_TRUE(changed->empty());
    }
    if (::testing::Test::HasFailure()) return;
  }
  // Uncommitted edits count for the query from a version to now.
  for (int e = 0; e < 4; ++e) editor.edit(all);
  ASSERT_GT(all.pending_ops(), 0u);
  const auto& x = versions[editor.below(versions.size())];
  auto since = all.changed_since(x);
  ASSERT_TRUE(since);
  auto vx = all.fork_at(x);
  ASSERT_TRUE(vx);
  for (ObjId id : full_comparison(*vx, all)) {
    EXPECT_TRUE(since->contains(id)) << "seed " << seed << ": " << id_text(id) << " missed";
  }
}

// Seeds 1..kChangedSeeds on every run; ZARN_TEST_SEEDS=<n> searches further.
#ifdef ZARN_SANITIZE
constexpr int kChangedSeeds = 100;
#else
constexpr int kChangedSeeds = 400;
#endif

TEST(ChangedObjects, ListsEveryObjectThatDiffers) {
  const int seeds = zarn::testing::seed_count(kChangedSeeds);
  for (std::uint64_t seed = 1; seed <= static_cast<std::uint64_t>(seeds); ++seed) {
    check_seed(seed);
    if (HasFailure()) return;
  }
  RecordProperty("seeds", std::to_string(seeds));
}

// The everyday case: one message added to a long conversation names the
// conversation's list and the new message, nothing above them.
TEST(ChangedObjects, OneMessageApartNamesTheListAndTheMessage) {
  Document d;
  auto channels = *d.put_object(Document::root(), "channels", ObjKind::map);
  auto list = *d.put_object(channels, "general", ObjKind::list);
  auto other = *d.put_object(channels, "random", ObjKind::list);
  for (std::size_t i = 0; i < 200; ++i) {
    auto m = *d.insert_object(i % 2 ? list : other, i / 2, ObjKind::map);
    ASSERT_TRUE(d.put(m, "text", Scalar::str("message " + std::to_string(i))));
    d.commit();
  }
  auto before = d.heads();
  auto m = *d.insert_object(list, 100, ObjKind::map);
  auto body = *d.put_object(m, "body", ObjKind::text);
  ASSERT_TRUE(d.splice_text(body, 0, 0, "hello"));
  auto after = d.heads();

  auto changed = d.changed_objects(before, after);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->objects, (std::vector<ObjId>{list, m, body}));
  using C = ChangedObjects::Created;
  EXPECT_EQ(changed->created, (std::vector<C>{C{m, list}, C{body, m}}));
  EXPECT_EQ(d.committed_heads(), after);
  // Not yet committed: only changed_since sees it, and committed_heads
  // commits nothing.
  ASSERT_TRUE(d.put(m, "edited", Scalar::boolean(true)));
  EXPECT_EQ(d.committed_heads(), after);
  EXPECT_TRUE(d.changed_objects(after, d.committed_heads())->empty());
  EXPECT_EQ(d.changed_since(after)->objects, std::vector<ObjId>{m});
  EXPECT_EQ(d.changed_since(before)->objects, (std::vector<ObjId>{list, m, body}));
  EXPECT_EQ(d.pending_ops(), 1u);
  EXPECT_TRUE(d.changed_objects(after, after)->empty());
  // From the empty document: everything there is.
  EXPECT_EQ(d.changed_objects({}, after)->objects.size(), 3u + 1u + 200u + 2u);
}

TEST(ChangedObjects, DocumentsHaveTheirOwnSerial) {
  Document a;
  Document b = a.fork();
  auto loaded = Document::load(a.save());
  ASSERT_TRUE(loaded);
  EXPECT_NE(a.serial(), b.serial());
  EXPECT_NE(a.serial(), loaded->serial());
  const auto s = a.serial();
  Document moved = std::move(a);
  EXPECT_EQ(moved.serial(), s);
}

TEST(ChangedObjects, UnknownHeadsAreAnError) {
  Document d;
  ASSERT_TRUE(d.put(Document::root(), "k", Scalar::i64(1)));
  auto heads = d.heads();
  ChangeHash stranger{};
  stranger[0] = 1;
  std::vector<ChangeHash> bad{stranger};
  for (auto r : {d.changed_objects(bad, heads), d.changed_objects(heads, bad)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::corrupt);
  }
  EXPECT_FALSE(d.changed_since(bad));
  EXPECT_FALSE(d.fork_at(bad));
}

}  // namespace
}  // namespace zarn::crdt
