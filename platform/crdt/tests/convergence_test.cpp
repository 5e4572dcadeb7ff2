// Copies that make random concurrent edits and exchange their changes in
// random orders, with duplicates, must end identical.

#include <gtest/gtest.h>

#include <random>

#include "base/testing/seeds.hpp"
#include "crdt/document.hpp"

namespace zarn::crdt {
namespace {

std::string dump_value(const Document& d, const Value& v);

std::string dump_obj(const Document& d, ObjId id) {
  std::string out;
  switch (*d.kind(id)) {
    case ObjKind::map: {
      out = "{";
      auto keys = *d.keys(id);
      for (const auto& k : keys) {
        out += k + ":";
        auto all = *d.get_all(id, k);
        for (const auto& v : all) out += dump_value(d, v) + "|";
        out += ",";
      }
      return out + "}";
    }
    case ObjKind::list: {
      out = "[";
      std::size_t n = *d.length(id);
      for (std::size_t i = 0; i < n; ++i) out += dump_value(d, **d.get_at(id, i)) + ",";
      return out + "]";
    }
    case ObjKind::text:
      return "'" + *d.text(id) + "'#" + std::to_string(*d.length(id));
  }
  return {};
}

std::string dump_value(const Document& d, const Value& v) {
  if (const auto* r = std::get_if<ObjRef>(&v)) return dump_obj(d, r->id);
  const auto& s = std::get<Scalar>(v);
  if (const auto* i = s.get_if<std::int64_t>()) return std::to_string(*i);
  if (const auto* str = s.get_if<std::string>()) return "\"" + *str + "\"";
  return "?";
}

// Random edits on one copy: picks a reachable object by walking from the root.
class Editor {
 public:
  explicit Editor(std::mt19937_64& rng) : rng_(rng) {}

  void edit(Document& d) {
    ObjId obj = Document::root();
    for (int depth = 0; depth < 3 && chance(60); ++depth) {
      auto next = pick_child(d, obj);
      if (!next) break;
      obj = *next;
    }
    switch (*d.kind(obj)) {
      case ObjKind::map:
        edit_map(d, obj);
        break;
      case ObjKind::list:
        edit_list(d, obj);
        break;
      case ObjKind::text:
        edit_text(d, obj);
        break;
    }
  }

 private:
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::optional<ObjId> pick_child(const Document& d, ObjId obj) {
    std::vector<ObjId> kids;
    auto add = [&](const std::optional<Value>& v) {
      if (v) {
        if (const auto* r = std::get_if<ObjRef>(&*v)) kids.push_back(r->id);
      }
    };
    if (*d.kind(obj) == ObjKind::map) {
      auto keys = *d.keys(obj);
      for (const auto& k : keys) add(*d.get(obj, k));
    } else if (*d.kind(obj) == ObjKind::list) {
      for (std::size_t i = 0; i < *d.length(obj); ++i) add(*d.get_at(obj, i));
    }
    if (kids.empty()) return std::nullopt;
    return kids[below(kids.size())];
  }

  ObjKind any_kind() { return static_cast<ObjKind>(below(3)); }

  void edit_map(Document& d, ObjId m) {
    std::string key(1, static_cast<char>('a' + below(5)));
    int what = static_cast<int>(below(10));
    if (what < 5) {
      ASSERT_TRUE(d.put(m, key, Scalar::i64(static_cast<std::int64_t>(below(100)))));
    } else if (what < 8) {
      ASSERT_TRUE(d.put_object(m, key, any_kind()));
    } else {
      ASSERT_TRUE(d.delete_key(m, key));
    }
  }

  void edit_list(Document& d, ObjId l) {
    std::size_t n = *d.length(l);
    int what = static_cast<int>(below(10));
    if (n == 0 || what < 4) {
      ASSERT_TRUE(d.insert(l, below(n + 1), Scalar::i64(static_cast<std::int64_t>(below(100)))));
    } else if (what < 6) {
      ASSERT_TRUE(d.insert_object(l, below(n + 1), any_kind()));
    } else if (what < 8) {
      ASSERT_TRUE(d.set_at(l, below(n), Scalar::str("s" + std::to_string(below(10)))));
    } else {
      ASSERT_TRUE(d.delete_at(l, below(n)));
    }
  }

  void edit_text(Document& d, ObjId t) {
    static const char* pieces[] = {"a", "bc", "\xc3\xa9", "\xf0\x9f\x98\x80", "xyz", ""};
    std::size_t n = *d.length(t);
    std::size_t pos = below(n + 1);
    std::size_t del = pos < n && chance(40) ? below(std::min<std::size_t>(n - pos, 4) + 1) : 0;
    ASSERT_TRUE(d.splice_text(t, pos, del, pieces[below(std::size(pieces))]));
  }

  std::mt19937_64& rng_;
};

ActorId actor_for(std::uint64_t seed, int i) {
  ActorId a{};
  std::mt19937_64 r(seed * 31 + static_cast<std::uint64_t>(i));
  for (auto& b : a) b = static_cast<std::uint8_t>(r());
  return a;
}

void run_seed(std::uint64_t seed, int ncopies) {
  std::mt19937_64 rng(seed);
  std::vector<Document> docs;
  for (int i = 0; i < ncopies; ++i) docs.emplace_back(actor_for(seed, i));
  Editor editor(rng);
  // Changes each copy has produced or seen, to hand out in random orders.
  for (int round = 0; round < 12; ++round) {
    for (auto& d : docs) {
      int edits = static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        editor.edit(d);
        if (rng() % 3 == 0) d.commit();
      }
      d.commit();
    }
    // Partial exchange: each copy sends a random subset (shuffled, with
    // duplicates) of its changes to a random other copy.
    for (int i = 0; i < ncopies; ++i) {
      auto& to = docs[rng() % docs.size()];
      auto all = docs[i].changes();
      std::vector<EncodedChange> batch;
      for (const auto& c : all) {
        if (rng() % 2) batch.push_back(c);
        if (rng() % 8 == 0) batch.push_back(c);
      }
      std::shuffle(batch.begin(), batch.end(), rng);
      ASSERT_TRUE(to.apply_changes(batch)) << "seed " << seed;
    }
  }
  // Full exchange in random order.
  std::vector<EncodedChange> every;
  for (auto& d : docs) {
    auto c = d.changes();
    every.insert(every.end(), c.begin(), c.end());
  }
  for (auto& d : docs) {
    auto batch = every;
    std::shuffle(batch.begin(), batch.end(), rng);
    ASSERT_TRUE(d.apply_changes(batch)) << "seed " << seed;
    ASSERT_EQ(d.waiting_changes(), 0u) << "seed " << seed;
  }
  const std::string want = dump_obj(docs[0], Document::root());
  const auto heads = docs[0].heads();
  for (std::size_t i = 1; i < docs.size(); ++i) {
    ASSERT_EQ(dump_obj(docs[i], Document::root()), want) << "seed " << seed << " copy " << i;
    ASSERT_EQ(docs[i].heads(), heads) << "seed " << seed;
  }
  // The saved form of a converged copy loads to the same document.
  auto loaded = Document::load(docs[1].save());
  ASSERT_TRUE(loaded) << "seed " << seed << ": " << loaded.error().text();
  ASSERT_EQ(dump_obj(*loaded, Document::root()), want) << "seed " << seed;
  ASSERT_EQ(loaded->heads(), heads);
}

// A copy loaded from a saved form keeps its objects in the load's own
// storage; they must take every later edit as objects built one by one do.
// The loaded copy and a fork of it with the same actor (whose objects are
// copied into storage of their own) make the same edits and receive the same
// concurrent changes: they must stay identical, change for change.
void run_loaded(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Document> docs;
  for (int i = 0; i < 3; ++i) docs.emplace_back(actor_for(seed, i));
  Editor editor(rng);
  for (int round = 0; round < 8; ++round) {
    for (auto& d : docs) {
      for (int e = static_cast<int>(rng() % 5); e > 0; --e) editor.edit(d);
      d.commit();
    }
    for (auto& d : docs) ASSERT_TRUE(d.apply_changes(docs[rng() % docs.size()].changes()));
  }
  auto loaded = Document::load(docs[0].save());
  ASSERT_TRUE(loaded) << "seed " << seed << ": " << loaded.error().text();
  ASSERT_EQ(dump_obj(*loaded, Document::root()), dump_obj(docs[0], Document::root()))
      << "seed " << seed;
  Document copy = loaded->fork(loaded->actor_id());
  Document& remote = docs[1];
  for (int round = 0; round < 8; ++round) {
    std::mt19937_64 same(rng());
    std::mt19937_64 same_again = same;
    Editor on_loaded(same);
    Editor on_copy(same_again);
    for (int e = static_cast<int>(rng() % 6); e > 0; --e) {
      on_loaded.edit(*loaded);
      on_copy.edit(copy);
    }
    loaded->commit(1000 + round);
    copy.commit(1000 + round);
    for (int e = static_cast<int>(rng() % 4); e > 0; --e) editor.edit(remote);
    remote.commit();
    ASSERT_TRUE(loaded->apply_changes(remote.changes()));
    ASSERT_TRUE(copy.apply_changes(remote.changes()));
    ASSERT_EQ(dump_obj(*loaded, Document::root()), dump_obj(copy, Document::root()))
        << "seed " << seed << " round " << round;
    ASSERT_EQ(loaded->heads(), copy.heads()) << "seed " << seed;
  }
  auto again = Document::load(loaded->save());
  ASSERT_TRUE(again) << "seed " << seed;
  ASSERT_EQ(dump_obj(*again, Document::root()), dump_obj(copy, Document::root()));
}

// Writers that insert and delete ranges of a shared text and list (pastes,
// deletions across the runs of several writers and over characters another
// writer deleted concurrently), meeting now and then. Copies that take all
// their changes in random orders and batch sizes, duplicates included, must
// end equal to a copy that took them one by one in the order they were made.
void run_ranges(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Document base(actor_for(seed, 0));
  const ObjId text = *base.put_object(Document::root(), "t", ObjKind::text);
  const ObjId list = *base.put_object(Document::root(), "l", ObjKind::list);
  base.commit(1);
  std::vector<Document> writers;
  for (int i = 1; i <= 4; ++i) writers.push_back(base.fork(actor_for(seed, i)));
  // Every change in the order it was made (its dependencies before it).
  std::vector<EncodedChange> made = base.changes();
  for (int round = 0; round < 10; ++round) {
    for (auto& w : writers) {
      for (int c = static_cast<int>(below(3)); c >= 0; --c) {
        for (int op = 1 + static_cast<int>(below(3)); op > 0; --op) {
          const std::size_t n = *w.length(text);
          if (n > 0 && below(2) == 0) {
            const std::size_t at = below(n);
            ASSERT_TRUE(w.splice_text(text, at, 1 + below(std::min<std::size_t>(n - at, 40)),
                                      below(4) == 0 ? "é" : ""));
          } else {
            const std::size_t len = below(10) == 0 ? 200 + below(600) : 1 + below(6);
            std::string s;
            for (std::size_t k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + below(26)));
            ASSERT_TRUE(w.splice_text(text, below(n + 1), 0, s));
          }
          const std::size_t m = *w.length(list);
          if (m > 0 && below(3) == 0) {
            const std::size_t at = below(m);
            for (std::size_t k = 1 + below(std::min<std::size_t>(m - at, 8)); k > 0; --k) {
              ASSERT_TRUE(w.delete_at(list, at));
            }
          } else {
            const std::size_t at = below(m + 1);
            for (std::size_t k = 0; k < 1 + below(5); ++k) {
              ASSERT_TRUE(
                  w.insert(list, at + k, Scalar::i64(static_cast<std::int64_t>(below(99)))));
            }
          }
        }
        const std::size_t before = w.change_count();
        w.commit(static_cast<std::int64_t>(10 + round));
        auto fresh = w.changes_from(before);
        made.insert(made.end(), fresh.begin(), fresh.end());
      }
    }
    for (int k = 0; k < 3; ++k) {
      auto& to = writers[below(writers.size())];
      ASSERT_TRUE(to.merge(writers[below(writers.size())])) << "seed " << seed;
    }
  }

  Document own(actor_for(seed, 10));
  for (const auto& c : made) ASSERT_TRUE(own.apply_changes(std::span(&c, 1))) << "seed " << seed;
  ASSERT_EQ(own.waiting_changes(), 0u);
  // Changes taken alone, or read apart first, go shorter ways than the
  // general one, which a copy takes while something waits there: a copy
  // with a change waiting for one that never comes takes the same changes
  // the general way, and ends with the same history and, once the waiting
  // change is forgotten, the same saved form.
  {
    Document lone = base.fork(actor_for(seed, 11));
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(lone.put(Document::root(), "z", Scalar::i64(k)));
      lone.commit(5);
    }
    const EncodedChange orphan = lone.changes().back();
    Document general(actor_for(seed, 10));
    ASSERT_TRUE(general.apply_changes(std::span(&orphan, 1), 7));
    for (const auto& c : made) {
      ASSERT_TRUE(general.apply_changes(std::span(&c, 1))) << "seed " << seed;
    }
    ASSERT_EQ(general.waiting_changes(), 1u);
    ASSERT_EQ(general.forget_waiting(7), 1u);
    ASSERT_EQ(general.heads(), own.heads()) << "seed " << seed;
    ASSERT_EQ(dump_obj(general, Document::root()), dump_obj(own, Document::root()));
    for (std::size_t i = 0; i < made.size(); ++i) {
      ASSERT_EQ(general.change_at(i).bytes, own.change_at(i).bytes) << "seed " << seed;
    }
    ASSERT_EQ(general.save(), own.save()) << "seed " << seed;
    // A copy loaded from the first change's saved form takes the rest one
    // at a time, as they come and read apart, before its history is read.
    auto loaded = Document::load(base.save());
    ASSERT_TRUE(loaded) << "seed " << seed;
    for (std::size_t i = base.change_count(); i < made.size(); ++i) {
      if (i % 2 == 0) {
        ASSERT_TRUE(loaded->apply_changes(std::span(&made[i], 1))) << "seed " << seed;
      } else {
        ReadChange r = *ReadChange::read(made[i].bytes);
        ASSERT_TRUE(loaded->apply_read(std::span(&r, 1))) << "seed " << seed;
      }
    }
    ASSERT_EQ(loaded->heads(), own.heads()) << "seed " << seed;
    ASSERT_EQ(dump_obj(*loaded, Document::root()), dump_obj(own, Document::root()));
    for (std::size_t i = 0; i < made.size(); ++i) {
      ASSERT_EQ(loaded->change_at(i).bytes, own.change_at(i).bytes) << "seed " << seed;
    }
    // Batches read apart first, in the order they were made, are taken
    // where they lie: the same document, history and saved form.
    Document read(actor_for(seed, 10));
    for (std::size_t at = 0; at < made.size();) {
      const std::size_t n = std::min(made.size() - at, 1 + below(40));
      std::vector<ReadChange> taken;
      for (std::size_t i = at; i < at + n; ++i) taken.push_back(*ReadChange::read(made[i].bytes));
      ASSERT_TRUE(read.apply_read(taken)) << "seed " << seed;
      at += n;
    }
    ASSERT_EQ(read.heads(), own.heads()) << "seed " << seed;
    ASSERT_EQ(dump_obj(read, Document::root()), dump_obj(own, Document::root()));
    ASSERT_EQ(read.save(), own.save()) << "seed " << seed;
  }
  const std::string want = dump_obj(own, Document::root());
  for (auto& w : writers) {
    for (auto& other : writers) ASSERT_TRUE(w.merge(other));
    ASSERT_EQ(dump_obj(w, Document::root()), want) << "seed " << seed;
  }
  for (int copy = 0; copy < 3; ++copy) {
    std::vector<EncodedChange> order = made;
    for (std::size_t k = below(order.size() / 8 + 1); k > 0; --k)
      order.push_back(made[below(made.size())]);
    std::shuffle(order.begin(), order.end(), rng);
    Document d(actor_for(seed, 20 + copy));
    // The same batches read apart first (as the exchange reads them on its
    // connections' threads) make the same document and history; the last
    // copy starts from a loaded one, whose history is read only when needed.
    Document read(actor_for(seed, 20 + copy));
    if (copy == 2) {
      const auto saved = base.save();
      d = *Document::load(saved);
      read = *Document::load(saved);
    }
    for (std::size_t at = 0; at < order.size();) {
      const std::size_t n = std::min(order.size() - at, 1 + below(copy == 0 ? 2 : 60));
      const auto batch = std::span(order).subspan(at, n);
      ASSERT_TRUE(d.apply_changes(batch)) << "seed " << seed;
      std::vector<ReadChange> taken;
      for (const auto& c : batch) taken.push_back(*ReadChange::read(c.bytes));
      ASSERT_TRUE(read.apply_read(taken)) << "seed " << seed;
      at += n;
    }
    ASSERT_EQ(d.waiting_changes(), 0u) << "seed " << seed;
    ASSERT_EQ(dump_obj(d, Document::root()), want) << "seed " << seed << " copy " << copy;
    ASSERT_EQ(d.heads(), own.heads()) << "seed " << seed;
    ASSERT_EQ(dump_obj(read, Document::root()), want) << "seed " << seed << " copy " << copy;
    ASSERT_EQ(read.heads(), own.heads()) << "seed " << seed;
    const auto history = read.changes();
    ASSERT_EQ(history.size(), d.change_count()) << "seed " << seed;
    for (std::size_t i = 0; i < history.size(); ++i) {
      ASSERT_EQ(history[i].bytes, d.change_at(i).bytes) << "seed " << seed << " change " << i;
    }
  }
  auto loaded = Document::load(own.save());
  ASSERT_TRUE(loaded) << "seed " << seed;
  ASSERT_EQ(dump_obj(*loaded, Document::root()), want) << "seed " << seed;
}

// Seeds 1..kSeeds on every run (fewer under the sanitizers, which run the
// same seeds more slowly); ZARN_TEST_SEEDS=<n> searches further.
#ifdef ZARN_SANITIZE
constexpr int kSeeds = 300;
#else
constexpr int kSeeds = 1500;
#endif

TEST(Convergence, RandomConcurrentEditsConverge) {
  const int seeds = zarn::testing::seed_count(kSeeds);
  for (std::uint64_t seed = 1; seed <= static_cast<std::uint64_t>(seeds); ++seed) {
    run_seed(seed, 3 + static_cast<int>(seed % 3));
    if (HasFatalFailure()) return;
  }
  RecordProperty("seeds", std::to_string(seeds));
}

TEST(Convergence, RangeEditsMergedInAnyOrderAndBatchesMatchTheOrderTheyWereMade) {
  const int seeds = zarn::testing::seed_count(kSeeds / 15);
  for (std::uint64_t seed = 1; seed <= static_cast<std::uint64_t>(seeds); ++seed) {
    run_ranges(seed);
    if (HasFatalFailure()) return;
  }
}

TEST(Convergence, ALoadedCopyEditsAsABuiltOne) {
  const int seeds = zarn::testing::seed_count(kSeeds / 5);
  for (std::uint64_t seed = 1; seed <= static_cast<std::uint64_t>(seeds); ++seed) {
    run_loaded(seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zarn::crdt
