#include "crdt/document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "actors.hpp"

// Changes made by hand, for what a well-behaved copy never sends.
#include "../src/change.hpp"

namespace zarn::crdt {
namespace {

Scalar scalar_of(const Result<std::optional<Value>>& r) {
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  const auto* s = std::get_if<Scalar>(&**r);
  EXPECT_NE(s, nullptr);
  return s ? *s : Scalar::null();
}

ObjRef ref_of(const Result<std::optional<Value>>& r) {
  EXPECT_TRUE(r.has_value() && r->has_value());
  const auto* o = std::get_if<ObjRef>(&**r);
  EXPECT_NE(o, nullptr);
  return o ? *o : ObjRef{};
}

// Every scalar kind comes back exactly as stored, also through save/load and
// through another copy.
TEST(Document, ScalarKindsRoundTripExactly) {
  const std::vector<std::pair<std::string, Scalar>> cases = {
      {"u64max", Scalar::u64(std::numeric_limits<std::uint64_t>::max())},
      {"i64min", Scalar::i64(std::numeric_limits<std::int64_t>::min())},
      {"i64max", Scalar::i64(std::numeric_limits<std::int64_t>::max())},
      {"f29", Scalar::f64(2.9)},
      {"fneg", Scalar::f64(-2.9)},
      {"fbig", Scalar::f64(1e30)},
      {"finf", Scalar::f64(-std::numeric_limits<double>::infinity())},
      {"counter", Scalar::counter(-7)},
      {"ts", Scalar::timestamp(1'700'000'000'123)},
      {"t", Scalar::boolean(true)},
      {"f", Scalar::boolean(false)},
      {"null", Scalar::null()},
      {"str", Scalar::str("5")},
      {"empty", Scalar::str("")},
      {"utf8", Scalar::str("h\xc3\xa9llo \xf0\x9f\x98\x80")},
  };
  Document doc;
  for (const auto& [k, v] : cases) ASSERT_TRUE(doc.put(Document::root(), k, v));
  ASSERT_TRUE(doc.put(Document::root(), "nan", Scalar::f64(std::nan(""))));

  auto loaded = Document::load(doc.save());
  ASSERT_TRUE(loaded) << loaded.error().text();
  Document other(actor(9));
  ASSERT_TRUE(other.merge(doc));

  for (Document* d : {&doc, &*loaded, &other}) {
    for (const auto& [k, v] : cases) {
      EXPECT_EQ(scalar_of(d->get(Document::root(), k)), v) << k;
    }
    auto nan = scalar_of(d->get(Document::root(), "nan"));
    ASSERT_TRUE(nan.is<double>());
    EXPECT_TRUE(std::isnan(*nan.get_if<double>()));
    // The kinds stay distinct: the text "5" is not an integer, 1 is not true.
    EXPECT_TRUE(scalar_of(d->get(Document::root(), "str")).is<std::string>());
    EXPECT_TRUE(scalar_of(d->get(Document::root(), "counter")).is<Counter>());
    EXPECT_TRUE(scalar_of(d->get(Document::root(), "ts")).is<Timestamp>());
  }
}

TEST(Document, MissingIsNotFailed) {
  Document doc;
  auto list = *doc.put_object(Document::root(), "l", ObjKind::list);
  auto text = *doc.put_object(Document::root(), "t", ObjKind::text);

  auto missing = doc.get(Document::root(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto past = doc.get_at(list, 0);
  ASSERT_TRUE(past);
  EXPECT_FALSE(past->has_value());

  EXPECT_EQ(doc.get(list, "k").error().code, Errc::wrong_kind);
  EXPECT_EQ(doc.get(text, "k").error().code, Errc::wrong_kind);
  EXPECT_EQ(doc.get_at(Document::root(), 0).error().code, Errc::wrong_kind);
  EXPECT_EQ(doc.get_at(text, 0).error().code, Errc::wrong_kind);
  EXPECT_EQ(doc.text(list).error().code, Errc::wrong_kind);
  EXPECT_EQ(doc.keys(text).error().code, Errc::wrong_kind);
  ObjId bogus{999, 0};
  EXPECT_EQ(doc.get(bogus, "k").error().code, Errc::unknown_object);
  EXPECT_EQ(doc.length(bogus).error().code, Errc::unknown_object);
  EXPECT_EQ(doc.kind(ObjId{0, 3}).error().code, Errc::unknown_object);
  EXPECT_EQ(*doc.kind(text), ObjKind::text);
}

// A text object and a text scalar are different things, and a put over an
// object replaces it; the replaced object stays readable by id.
TEST(Document, PutOverObjectReplacesIt) {
  Document doc;
  auto m = *doc.put_object(Document::root(), "k", ObjKind::map);
  ASSERT_TRUE(doc.put(m, "inner", Scalar::i64(1)));
  auto l = *doc.put_object(Document::root(), "k", ObjKind::list);
  EXPECT_EQ(ref_of(doc.get(Document::root(), "k")), (ObjRef{ObjKind::list, l}));
  EXPECT_EQ(*doc.length(l), 0u);
  // The old map is unreachable but its id still works.
  EXPECT_EQ(scalar_of(doc.get(m, "inner")), Scalar::i64(1));
  ASSERT_TRUE(doc.put(m, "later", Scalar::boolean(true)));

  ASSERT_TRUE(doc.put(Document::root(), "k", Scalar::str("now a string")));
  EXPECT_EQ(scalar_of(doc.get(Document::root(), "k")), Scalar::str("now a string"));
  auto t = *doc.put_object(Document::root(), "k", ObjKind::text);
  ASSERT_TRUE(doc.splice_text(t, 0, 0, "body"));
  EXPECT_EQ(ref_of(doc.get(Document::root(), "k")).kind, ObjKind::text);
  EXPECT_EQ(*doc.text(t), "body");
  EXPECT_EQ(*doc.length(l), 0u);
}

TEST(Document, KeysInAscendingByteOrder) {
  Document doc;
  for (const char* k : {"b", "a", "\xc3\xa9", "B", "aa", "", "0", "~"}) {
    ASSERT_TRUE(doc.put(Document::root(), k, Scalar::null()));
  }
  std::vector<std::string> want = {"", "0", "B", "a", "aa", "b", "~", "\xc3\xa9"};
  EXPECT_EQ(*doc.keys(Document::root()), want);
  EXPECT_EQ(*doc.length(Document::root()), want.size());
  ASSERT_TRUE(doc.delete_key(Document::root(), "aa"));
  want.erase(want.begin() + 4);
  EXPECT_EQ(*doc.keys(Document::root()), want);
}

TEST(Document, EveryWriteIsOneOperation) {
  Document doc;
  EXPECT_EQ(doc.op_count(), 0u);
  EXPECT_TRUE(doc.heads().empty());
  ASSERT_TRUE(doc.put(Document::root(), "k", Scalar::i64(1)));
  ASSERT_TRUE(doc.put(Document::root(), "k", Scalar::i64(1)));  // equal value: still a write
  EXPECT_EQ(doc.op_count(), 2u);
  EXPECT_EQ(doc.pending_ops(), 2u);
  auto h1 = doc.heads();  // commits
  EXPECT_EQ(h1.size(), 1u);
  EXPECT_EQ(doc.pending_ops(), 0u);
  EXPECT_EQ(doc.heads(), h1);  // nothing pending: no new change
  EXPECT_FALSE(doc.commit().has_value());
  auto t = *doc.put_object(Document::root(), "t", ObjKind::text);
  ASSERT_TRUE(doc.splice_text(t, 0, 0, "abc"));
  EXPECT_EQ(doc.op_count(), 4u);
  EXPECT_NE(doc.heads(), h1);
  EXPECT_EQ(doc.changes().size(), 2u);
}

// Refused writes leave the document exactly as it was.
TEST(Document, RefusedWritesChangeNothing) {
  Document doc;
  auto list = *doc.put_object(Document::root(), "l", ObjKind::list);
  auto text = *doc.put_object(Document::root(), "t", ObjKind::text);
  ASSERT_TRUE(doc.insert(list, 0, Scalar::i64(1)));
  ASSERT_TRUE(doc.splice_text(text, 0, 0, "h\xc3\xa9!"));
  auto before = doc.save();
  auto ops = doc.op_count();
  const std::string bad_utf8 = "\xc3\x28";
  ObjId bogus{12345, 0};

  struct Case {
    const char* what;
    std::function<Errc()> write;
    Errc want;
  };
  auto code = [](auto r) { return r ? Errc::refused /* unexpected success */ : r.error().code; };
  std::vector<Case> cases = {
      {"put unknown", [&] { return code(doc.put(bogus, "k", Scalar::null())); },
       Errc::unknown_object},
      {"put on list", [&] { return code(doc.put(list, "k", Scalar::null())); }, Errc::wrong_kind},
      {"put bad key", [&] { return code(doc.put(Document::root(), bad_utf8, Scalar::null())); },
       Errc::invalid_utf8},
      {"put bad value", [&] { return code(doc.put(Document::root(), "k", Scalar::str(bad_utf8))); },
       Errc::invalid_utf8},
      {"put_object on text", [&] { return code(doc.put_object(text, "k", ObjKind::map)); },
       Errc::wrong_kind},
      {"insert past end", [&] { return code(doc.insert(list, 2, Scalar::null())); },
       Errc::index_out_of_range},
      {"insert into map", [&] { return code(doc.insert(Document::root(), 0, Scalar::null())); },
       Errc::wrong_kind},
      {"insert_object past end", [&] { return code(doc.insert_object(list, 5, ObjKind::map)); },
       Errc::index_out_of_range},
      {"set_at end", [&] { return code(doc.set_at(list, 1, Scalar::null())); },
       Errc::index_out_of_range},
      {"delete_at end", [&] { return code(doc.delete_at(list, 1)); }, Errc::index_out_of_range},
      {"delete_key on list", [&] { return code(doc.delete_key(list, "k")); }, Errc::wrong_kind},
      {"splice past end", [&] { return code(doc.splice_text(text, 4, 0, "x")); },
       Errc::index_out_of_range},
      {"splice delete too many", [&] { return code(doc.splice_text(text, 1, 3, "")); },
       Errc::index_out_of_range},
      {"splice bad utf8", [&] { return code(doc.splice_text(text, 0, 0, bad_utf8)); },
       Errc::invalid_utf8},
      {"splice surrogate", [&] { return code(doc.splice_text(text, 0, 0, "\xed\xa0\x80")); },
       Errc::invalid_utf8},
      {"splice overlong", [&] { return code(doc.splice_text(text, 0, 0, "\xc0\xaf")); },
       Errc::invalid_utf8},
      {"splice on list", [&] { return code(doc.splice_text(list, 0, 0, "x")); }, Errc::wrong_kind},
      {"diffed on map", [&] { return code(splice_text_diffed(doc, Document::root(), "x")); },
       Errc::wrong_kind},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.write(), c.want) << c.what;
    EXPECT_EQ(doc.op_count(), ops) << c.what;
  }
  EXPECT_EQ(doc.save(), before);

  // The write filter refuses what it is told to, and sees what is written.
  std::vector<WriteInfo::Op> seen;
  doc.set_write_filter([&](const WriteInfo& w) {
    seen.push_back(w.op);
    return w.key != "blocked";
  });
  auto refused = doc.put_object(Document::root(), "blocked", ObjKind::map);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::refused);
  EXPECT_EQ(doc.op_count(), ops);
  EXPECT_EQ(doc.save(), before);
  ASSERT_TRUE(doc.put(Document::root(), "fine", Scalar::null()));
  EXPECT_EQ(seen, (std::vector<WriteInfo::Op>{WriteInfo::Op::put_object, WriteInfo::Op::put}));
}

TEST(Document, TextCountsCodePoints) {
  Document doc;
  auto t = *doc.put_object(Document::root(), "t", ObjKind::text);
  ASSERT_TRUE(doc.splice_text(t, 0, 0, "a\xc3\xa9\xf0\x9f\x98\x80z"));  // a é 😀 z
  EXPECT_EQ(*doc.length(t), 4u);
  ASSERT_TRUE(doc.splice_text(t, 2, 1, "\xe2\x82\xac"));  // 😀 -> €
  EXPECT_EQ(*doc.text(t), "a\xc3\xa9\xe2\x82\xacz");
  ASSERT_TRUE(doc.splice_text(t, 4, 0, "!"));
  ASSERT_TRUE(doc.splice_text(t, 0, 1, ""));
  EXPECT_EQ(*doc.text(t), "\xc3\xa9\xe2\x82\xacz!");
  EXPECT_EQ(*doc.length(t), 4u);
}

// Long texts are checked and counted eight bytes at a time where they are
// ASCII: a bad or multi-byte sequence is found wherever it sits in or across
// those words, and a sequence cut by the end of the text is bad.
TEST(Document, TextIsCheckedAndCountedAtEveryOffset) {
  struct Seq {
    std::string bytes;
    bool valid;
  };
  const Seq seqs[] = {
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\x80", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xe2\x82", false},
      {"\xff", false},
  };
  for (const auto& q : seqs) {
    for (std::size_t at = 0; at <= 17; ++at) {
      for (std::size_t after : {0u, 1u, 9u}) {
        const std::string s = std::string(at, 'a') + q.bytes + std::string(after, 'b');
        Document doc;
        auto t = *doc.put_object(Document::root(), "t", ObjKind::text);
        auto r = doc.splice_text(t, 0, 0, s);
        ASSERT_EQ(r.has_value(), q.valid) << testing::PrintToString(s);
        if (!q.valid) {
          EXPECT_EQ(r.error().code, Errc::invalid_utf8);
          continue;
        }
        EXPECT_EQ(*doc.length(t), at + 1 + after) << testing::PrintToString(s);
        // The other copy counts them the same.
        doc.commit(1);
        Document other;
        ASSERT_TRUE(other.merge(doc));
        const ObjId there = ref_of(other.get(Document::root(), "t")).id;
        EXPECT_EQ(*other.length(there), at + 1 + after);
        EXPECT_EQ(*other.text(there), s);
      }
    }
  }
}

TEST(Document, SpliceTextDiffed) {
  Document doc;
  auto t = *doc.put_object(Document::root(), "t", ObjKind::text);
  struct Step {
    std::string target;
    bool writes;
  };
  std::vector<Step> steps = {
      {"hello world", true},
      {"hello world", false},
      {"hello brave world", true},
      {"hello world", true},
      {"h\xc3\xa9llo world", true},
      {"h\xc3\xa9llo world", false},
      {"", true},
      {"", false},
      {"aaa", true},
      {"aaaa", true},
      {"\xf0\x9f\x98\x80", true},
  };
  for (const auto& s : steps) {
    auto before = doc.op_count();
    ASSERT_TRUE(splice_text_diffed(doc, t, s.target)) << s.target;
    EXPECT_EQ(*doc.text(t), s.target);
    EXPECT_EQ(doc.op_count() - before, s.writes ? 1u : 0u) << s.target;
  }
}

TEST(Document, ListsInsertSetDelete) {
  Document doc;
  auto l = *doc.put_object(Document::root(), "l", ObjKind::list);
  ASSERT_TRUE(doc.insert(l, 0, Scalar::i64(2)));
  ASSERT_TRUE(doc.insert(l, 0, Scalar::i64(0)));
  ASSERT_TRUE(doc.insert(l, 1, Scalar::i64(1)));
  auto m = *doc.insert_object(l, 3, ObjKind::map);
  ASSERT_TRUE(doc.put(m, "x", Scalar::str("y")));
  EXPECT_EQ(*doc.length(l), 4u);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(scalar_of(doc.get_at(l, i)), Scalar::i64(i));
  EXPECT_EQ(ref_of(doc.get_at(l, 3)), (ObjRef{ObjKind::map, m}));
  ASSERT_TRUE(doc.set_at(l, 1, Scalar::str("one")));
  ASSERT_TRUE(doc.delete_at(l, 0));
  EXPECT_EQ(*doc.length(l), 3u);
  EXPECT_EQ(scalar_of(doc.get_at(l, 0)), Scalar::str("one"));
  ASSERT_TRUE(doc.delete_at(l, 2));
  EXPECT_EQ(scalar_of(doc.get(m, "x")),
            Scalar::str("y"));  // deleted element's object still readable

  auto loaded = Document::load(doc.save());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded->length(l), 2u);
  EXPECT_EQ(scalar_of(loaded->get_at(l, 1)), Scalar::i64(2));
  EXPECT_EQ(scalar_of(loaded->get(m, "x")), Scalar::str("y"));
}

TEST(Document, ConcurrentPutsKeepConflicts) {
  Document a(actor(1));
  ASSERT_TRUE(a.put(Document::root(), "k", Scalar::i64(0)));
  a.commit();
  Document b = a.fork(actor(2));
  ASSERT_TRUE(a.put(Document::root(), "k", Scalar::i64(1)));
  ASSERT_TRUE(b.put(Document::root(), "k", Scalar::i64(2)));
  b.commit();  // merge reads the other copy's committed changes
  ASSERT_TRUE(a.merge(b));
  ASSERT_TRUE(b.merge(a));
  // Equal counters: the greater actor wins on both copies; both values kept.
  EXPECT_EQ(scalar_of(a.get(Document::root(), "k")), Scalar::i64(2));
  EXPECT_EQ(scalar_of(b.get(Document::root(), "k")), Scalar::i64(2));
  auto all = *a.get_all(Document::root(), "k");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<Scalar>(all[1]), Scalar::i64(1));
  EXPECT_EQ(a.heads(), b.heads());
  EXPECT_EQ(a.heads().size(), 2u);
  // A later write overwrites both.
  ASSERT_TRUE(a.put(Document::root(), "k", Scalar::i64(3)));
  EXPECT_EQ(a.get_all(Document::root(), "k")->size(), 1u);
  EXPECT_EQ(a.heads().size(), 1u);
}

TEST(Document, ChangesWaitForDependenciesAndDuplicatesAreIgnored) {
  Document a(actor(1));
  auto t = *a.put_object(Document::root(), "t", ObjKind::text);
  a.commit();
  ASSERT_TRUE(a.splice_text(t, 0, 0, "ab"));
  a.commit();
  ASSERT_TRUE(a.splice_text(t, 1, 0, "X"));
  a.commit();
  auto changes = a.changes();
  ASSERT_EQ(changes.size(), 3u);

  Document b(actor(2));
  ASSERT_TRUE(b.apply_changes(std::span(changes).subspan(2)));
  EXPECT_EQ(b.waiting_changes(), 1u);
  ASSERT_TRUE(b.apply_changes(std::span(changes).subspan(1, 1)));
  EXPECT_EQ(b.waiting_changes(), 2u);
  EXPECT_TRUE(b.heads().empty());
  ASSERT_TRUE(b.apply_changes(changes));  // with duplicates of the waiting ones
  EXPECT_EQ(b.waiting_changes(), 0u);
  // Object ids index the copy's own actor table: find the text by key.
  auto bt = ref_of(b.get(Document::root(), "t")).id;
  EXPECT_EQ(*b.text(bt), "aXb");
  EXPECT_EQ(*a.text(t), "aXb");
  EXPECT_EQ(b.heads(), a.heads());
  ASSERT_TRUE(b.apply_changes(changes));
  EXPECT_EQ(b.changes().size(), 3u);
  EXPECT_EQ(b.op_count(), 0u);  // merged changes are not local writes

  auto since = a.changes_since(std::vector<ChangeHash>{});
  EXPECT_EQ(since.size(), 3u);
  Document c(actor(3));
  ASSERT_TRUE(c.apply_changes(std::span(changes).first(2)));
  auto rest = a.changes_since(c.heads());
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].bytes, changes[2].bytes);
}

// A frame is taken whatever its order: changes it holds twice, changes
// already here and changes before their dependencies end the same as the
// changes in the order they were made. Each later change edits characters an
// earlier one typed, and two writers' changes interleave.
TEST(Document, AFrameIsTakenInAnyOrderWithRepeats) {
  Document a(actor(1));
  auto t = *a.put_object(Document::root(), "t", ObjKind::text);
  a.commit();
  ASSERT_TRUE(a.splice_text(t, 0, 0, "hello"));
  a.commit();
  Document w = a.fork(actor(2));
  auto wt = ref_of(w.get(Document::root(), "t")).id;
  ASSERT_TRUE(w.splice_text(wt, 5, 0, " world"));
  w.commit();
  ASSERT_TRUE(a.splice_text(t, 1, 3, "E"));
  a.commit();
  ASSERT_TRUE(a.merge(w));
  ASSERT_TRUE(a.splice_text(t, 0, 2, "J"));
  a.commit();
  const auto c = a.changes();
  ASSERT_EQ(c.size(), 5u);

  struct Case {
    const char* name;
    std::vector<std::size_t> first;  // applied on their own before
    std::vector<std::size_t> frame;
  };
  const Case cases[] = {
      {"in order", {}, {0, 1, 2, 3, 4}},
      {"a change twice", {}, {0, 1, 2, 2, 3, 4}},
      {"a change twice, apart", {}, {0, 1, 2, 3, 1, 4}},
      {"starts with changes here", {0, 1}, {0, 1, 2, 3, 4}},
      {"ends with a change here", {0, 1, 2}, {3, 4, 2}},
      {"reversed", {}, {4, 3, 2, 1, 0}},
      {"another writer's change before its dependency", {}, {0, 3, 1, 2, 4}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Document b(actor(3));
    for (auto i : k.first) ASSERT_TRUE(b.apply_changes(std::span(&c[i], 1)));
    std::vector<EncodedChange> frame;
    for (auto i : k.frame) frame.push_back(c[i]);
    ASSERT_TRUE(b.apply_changes(frame));
    EXPECT_EQ(b.waiting_changes(), 0u);
    EXPECT_EQ(b.change_count(), c.size());
    EXPECT_EQ(b.heads(), a.heads());
    EXPECT_EQ(*b.text(ref_of(b.get(Document::root(), "t")).id), *a.text(t));
  }
}

// One change of `doc` (committed), after writing `key`.
EncodedChange change_of(Document& doc, const std::string& key) {
  EXPECT_TRUE(doc.put(Document::root(), key, Scalar::str(key)));
  doc.commit();
  return doc.changes_from(doc.change_count() - 1).at(0);
}

bool has_key(const Document& d, const std::string& key) {
  auto v = d.get(Document::root(), key);
  return v && v->has_value();
}

TEST(Document, ABatchIsTakenWholeOrNotAtAll) {
  Document a(actor(1));
  (void)change_of(a, "base");

  Document good_doc(actor(2));
  auto good = change_of(good_doc, "good");
  // Two copies that share an actor (a fault elsewhere) both make its first
  // change: once one is here, the other is refused.
  Document p(actor(9)), q(actor(9));
  auto p1 = change_of(p, "p1");
  auto q1 = change_of(q, "q1");
  ASSERT_TRUE(a.apply_changes(std::span(&p1, 1)));
  const auto after_p = a.heads();
  // A change that would wait for its dependency.
  Document h(actor(3));
  auto h1 = change_of(h, "h1");
  auto h2 = change_of(h, "h2");

  const std::vector<EncodedChange> refused_last{good, h2, q1};
  const std::vector<EncodedChange> refused_first{q1, good};
  for (const auto* frame : {&refused_last, &refused_first}) {
    auto r = a.apply_changes(*frame);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("sequence number reused"), std::string::npos)
        << r.error().text();
    EXPECT_EQ(a.heads(), after_p);
    EXPECT_FALSE(has_key(a, "good"));
    EXPECT_EQ(a.waiting_changes(), 0u);
    EXPECT_EQ(a.change_count(), 2u);
  }
  // The same frame without the refused change is taken whole.
  ASSERT_TRUE(a.apply_changes(std::vector<EncodedChange>{good, h2}));
  EXPECT_TRUE(has_key(a, "good"));
  EXPECT_EQ(a.waiting_changes(), 1u);
  ASSERT_TRUE(a.apply_changes(std::span(&h1, 1)));
  EXPECT_TRUE(has_key(a, "h2"));
  EXPECT_EQ(a.waiting_changes(), 0u);

  // A waiting change that turns out bad once its dependency comes is
  // dropped; the change that completed it is taken.
  Document r(actor(5));
  auto r1 = change_of(r, "r1");
  Document r_twin = r.fork(actor(5));
  auto r2 = change_of(r, "r2");
  auto r2_twin = change_of(r_twin, "r2 twin");
  ASSERT_TRUE(a.apply_changes(std::span(&r2, 1)));
  ASSERT_TRUE(a.apply_changes(std::span(&r2_twin, 1)));
  EXPECT_EQ(a.waiting_changes(), 2u);
  ASSERT_TRUE(a.apply_changes(std::span(&r1, 1)));
  EXPECT_EQ(a.waiting_changes(), 0u);
  EXPECT_TRUE(has_key(a, "r1"));
  EXPECT_NE(has_key(a, "r2"), has_key(a, "r2 twin"));
}

// A batch of more than a few changes is checked whole before any of it is
// applied: a change refused near its end leaves nothing of the batch, and
// the batch without it is taken whole, its changes editing what earlier
// ones of it typed.
TEST(Document, ALargeBatchIsTakenWholeOrNotAtAll) {
  Document w(actor(4));
  auto t = *w.put_object(Document::root(), "t", ObjKind::text);
  w.commit();
  for (std::size_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(w.splice_text(t, i / 2, i % 3 == 2 ? 1 : 0, i % 2 ? "ab" : "c"));
    w.commit();
  }
  const auto batch = w.changes();
  Document p(actor(9)), q(actor(9));
  auto p1 = change_of(p, "p1");
  auto q1 = change_of(q, "q1");
  Document b(actor(2));
  ASSERT_TRUE(b.apply_changes(std::span(&p1, 1)));
  const auto before = b.heads();

  auto refused = batch;
  refused.insert(refused.end() - 2, q1);
  auto r = b.apply_changes(refused);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("sequence number reused"), std::string::npos) << r.error().text();
  EXPECT_EQ(b.heads(), before);
  EXPECT_EQ(b.change_count(), 1u);
  EXPECT_FALSE(has_key(b, "t"));

  ASSERT_TRUE(b.apply_changes(batch));
  EXPECT_EQ(b.change_count(), batch.size() + 1);
  EXPECT_EQ(*b.text(ref_of(b.get(Document::root(), "t")).id), *w.text(t));
  EXPECT_TRUE(has_key(b, "p1"));
  // Kept as they came: the same bytes, hashes and dependencies.
  const auto kept = b.changes_from(1);
  ASSERT_EQ(kept.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(kept[i].bytes, batch[i].bytes) << i;

  // The same batches read apart first (as the exchange reads them): the
  // refused one is refused for the same change, the changes checked before
  // it given up as they were read.
  auto read_all = [](const std::vector<EncodedChange>& v) {
    std::vector<ReadChange> out;
    for (const auto& c : v) out.push_back(*ReadChange::read(c.bytes));
    return out;
  };
  Document c(actor(2));
  ASSERT_TRUE(c.apply_changes(std::span(&p1, 1)));
  auto refused_read = read_all(refused);
  r = c.apply_read(refused_read);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("sequence number reused"), std::string::npos) << r.error().text();
  EXPECT_EQ(c.heads(), before);
  EXPECT_EQ(c.change_count(), 1u);
  auto batch_read = read_all(batch);
  ASSERT_TRUE(c.apply_read(batch_read));
  EXPECT_EQ(c.heads(), b.heads());
  EXPECT_EQ(*c.text(ref_of(c.get(Document::root(), "t")).id), *w.text(t));
  EXPECT_EQ(c.save(), b.save());
}

// The texts and keys of a copy's root, for comparing copies.
std::string root_dump(const Document& d) {
  std::string out;
  const auto keys = *d.keys(Document::root());
  for (const auto& k : keys) {
    auto v = *d.get(Document::root(), k);
    out += k + "=";
    if (const auto* r = std::get_if<ObjRef>(&*v); r && r->kind == ObjKind::text) {
      out += "\"" + *d.text(r->id) + "\"";
    } else if (const auto* sc = std::get_if<Scalar>(&*v)) {
      if (const auto* i = sc->get_if<std::int64_t>()) out += std::to_string(*i);
    }
    out += "\n";
  }
  return out;
}

// Two writers typing, deleting ranges and pasting in one text, meeting now
// and then; some changes also write a key, one makes a second text that
// the changes after it type into. Their changes taken in the order they
// were made, in one batch or in batches of a few dozen, give what taking
// them one at a time gives.
TEST(Document, ALargeBatchOfTextEditsAmongOtherWritesIsAppliedInOrder) {
  Document base(actor(1));
  (void)*base.put_object(Document::root(), "t", ObjKind::text);
  base.commit(1);
  std::vector<EncodedChange> made = base.changes();
  std::vector<Document> w;
  for (int i = 0; i < 2; ++i) w.push_back(base.fork(actor(2 + i)));
  std::mt19937_64 rng(7);
  auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const char* pieces[] = {"a", "xyz", "\xc3\xa9",
                                 "\xf0\x9f\x98\x80"
                                 "b",
                                 "line\n"};
  for (int step = 0; step < 400; ++step) {
    Document& d = w[below(2)];
    std::vector<ObjId> texts{ref_of(d.get(Document::root(), "t")).id};
    if (has_key(d, "u")) texts.push_back(ref_of(d.get(Document::root(), "u")).id);
    const int ops = 1 + static_cast<int>(below(3));  // several text ops in a change
    for (int k = 0; k < ops; ++k) {
      const ObjId t = texts[below(texts.size())];
      const std::size_t n = *d.length(t);
      const std::size_t at = below(n + 1);
      const std::size_t del =
          at < n && below(3) == 0 ? 1 + below(std::min<std::size_t>(n - at, 9)) : 0;
      ASSERT_TRUE(d.splice_text(t, at, del, del && below(2) ? "" : pieces[below(5)]));
    }
    if (below(6) == 0) {
      ASSERT_TRUE(d.put(Document::root(), "k", Scalar::i64(step)));
    }
    if (step == 120) {
      ASSERT_TRUE(d.put_object(Document::root(), "u", ObjKind::text));
    }
    const std::size_t before = d.change_count();
    d.commit(10 + step);
    auto fresh = d.changes_from(before);
    made.insert(made.end(), fresh.begin(), fresh.end());
    if (below(25) == 0) {
      ASSERT_TRUE(w[0].merge(w[1]));
    }
    if (below(25) == 0) {
      ASSERT_TRUE(w[1].merge(w[0]));
    }
  }
  Document own(actor(8));
  for (const auto& c : made) ASSERT_TRUE(own.apply_changes(std::span(&c, 1)));
  const std::string want = root_dump(own);
  ASSERT_NE(want.find("u=\""), std::string::npos);
  for (const std::size_t most : {made.size(), std::size_t{40}}) {
    SCOPED_TRACE(most);
    Document d(actor(9));
    for (std::size_t at = 0; at < made.size();) {
      const std::size_t n = std::min(made.size() - at, most == 40 ? 9 + below(32) : most);
      ASSERT_TRUE(d.apply_changes(std::span(made).subspan(at, n)));
      at += n;
    }
    EXPECT_EQ(root_dump(d), want);
    EXPECT_EQ(d.heads(), own.heads());
  }
}

std::vector<std::vector<std::uint8_t>> bytes_of(const std::vector<EncodedChange>& changes) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& c : changes) out.push_back(c.bytes);
  return out;
}

// A batch's changes go into the history as they are checked: one refused
// takes them all back, whether the batch filled several of the history's
// blocks (the last one before it among them) or added a few to a long
// history whose hash index had been built. What is left reads back, grows
// and finds dependencies as before the batch.
TEST(Document, ARefusedBatchLeavesTheHistoryAsItWas) {
  // A writer pastes 120 lines of 600 characters, a change each; a second
  // writer forks after 30 of them and edits a line the first one pasted.
  Document w(actor(4));
  auto t = *w.put_object(Document::root(), "t", ObjKind::text);
  w.commit();
  Document v(actor(5));
  ObjId vt;
  for (int i = 0; i < 120; ++i) {
    std::string line(600, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(w.splice_text(t, *w.length(t) / 2, 0, line + "\n"));
    w.commit();
    if (i == 30) {
      v = w.fork(actor(5));
      vt = ref_of(v.get(Document::root(), "t")).id;
    }
  }
  ASSERT_TRUE(v.splice_text(vt, 5, 10, "V1"));
  v.commit();
  const auto v1 = v.changes_from(v.change_count() - 1).at(0);
  ASSERT_TRUE(v.splice_text(vt, 1, 0, "V2"));
  v.commit();
  const auto v2 = v.changes_from(v.change_count() - 1).at(0);
  const auto batch = w.changes();
  Document p(actor(9)), q(actor(9));
  auto p1 = change_of(p, "p1");
  auto q1 = change_of(q, "q1");

  Document b(actor(2));
  ASSERT_TRUE(b.apply_changes(std::span(&p1, 1)));
  (void)change_of(b, "own");
  const auto before = b.changes();
  const auto heads_before = b.heads();
  auto refused = batch;
  refused.push_back(v1);  // depends on a change of the batch that is no head
  refused.push_back(q1);
  auto r = b.apply_changes(refused);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("sequence number reused"), std::string::npos) << r.error().text();
  EXPECT_EQ(b.heads(), heads_before);
  EXPECT_EQ(bytes_of(b.changes()), bytes_of(before));
  EXPECT_FALSE(has_key(b, "t"));
  // The history takes a change of its own where it stopped, then the batch.
  (void)change_of(b, "own 2");
  ASSERT_TRUE(b.apply_changes(batch));
  auto expected = before;
  expected.push_back(b.changes_from(2).at(0));
  expected.insert(expected.end(), batch.begin(), batch.end());
  EXPECT_EQ(bytes_of(b.changes()), bytes_of(expected));
  EXPECT_EQ(*b.text(ref_of(b.get(Document::root(), "t")).id), *w.text(t));

  // A short batch on that long history: v1 is found in the hash index,
  // then the batch is refused. v2, which depends on v1, waits for it.
  const std::vector<EncodedChange> short_refused{v1, q1};
  r = b.apply_changes(short_refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(bytes_of(b.changes()), bytes_of(expected));
  ASSERT_TRUE(b.apply_changes(std::span(&v2, 1)));
  EXPECT_EQ(b.waiting_changes(), 1u);
  ASSERT_TRUE(b.apply_changes(std::span(&v1, 1)));
  EXPECT_EQ(b.waiting_changes(), 0u);
  ASSERT_TRUE(v.merge(w));
  EXPECT_EQ(*b.text(ref_of(b.get(Document::root(), "t")).id), *v.text(vt));
}

// A long batch whose change in the middle depends on one that has not come:
// the changes it does not hold up are taken, the rest wait for it, and the
// copy ends like the writer once it comes.
TEST(Document, ALongBatchWithAMissingDependencyInTheMiddleWaitsForIt) {
  Document w(actor(4));
  auto t = *w.put_object(Document::root(), "t", ObjKind::text);
  w.commit();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(w.splice_text(t, static_cast<std::size_t>(i), 0, "w"));
    w.commit();
  }
  Document o = w.fork(actor(6));
  auto ot = ref_of(o.get(Document::root(), "t")).id;
  ASSERT_TRUE(o.splice_text(ot, 0, 3, "O"));
  o.commit();
  const auto missing = o.changes_from(o.change_count() - 1).at(0);
  ASSERT_TRUE(w.merge(o));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(w.splice_text(t, *w.length(t) - 1, 1, "xy"));
    w.commit();
  }
  std::vector<EncodedChange> batch;
  for (const auto& c : w.changes()) {
    if (c.bytes != missing.bytes) batch.push_back(c);
  }
  ASSERT_EQ(batch.size(), 21u);
  Document b(actor(2));
  ASSERT_TRUE(b.apply_changes(batch));
  EXPECT_EQ(b.change_count(), 11u);
  EXPECT_EQ(b.waiting_changes(), 10u);
  EXPECT_EQ(*b.text(ref_of(b.get(Document::root(), "t")).id), "wwwwwwwwww");
  ASSERT_TRUE(b.apply_changes(std::span(&missing, 1)));
  EXPECT_EQ(b.waiting_changes(), 0u);
  EXPECT_EQ(b.heads(), w.heads());
  EXPECT_EQ(*b.text(ref_of(b.get(Document::root(), "t")).id), *w.text(t));
}

TEST(Document, WaitingChangesAreCountedByOriginAndForgotten) {
  Document s(actor(4));
  auto s1 = change_of(s, "s1");
  auto s2 = change_of(s, "s2");
  auto s3 = change_of(s, "s3");
  Document a(actor(1));
  ASSERT_TRUE(a.apply_changes(std::span(&s2, 1), 7));
  ASSERT_TRUE(a.apply_changes(std::span(&s3, 1), 8));
  EXPECT_EQ(a.waiting_from(7).changes, 1u);
  EXPECT_EQ(a.waiting_from(7).bytes, s2.bytes.size());
  EXPECT_EQ(a.waiting_from(8).changes, 1u);
  EXPECT_EQ(a.waiting_from(9).changes, 0u);
  // s3 (from 8) waits for s2 (from 7): forgetting 7 keeps s2.
  EXPECT_EQ(a.forget_waiting(7), 0u);
  EXPECT_EQ(a.forget_waiting(8), 1u);
  EXPECT_EQ(a.forget_waiting(7), 1u);
  EXPECT_EQ(a.waiting_changes(), 0u);
  EXPECT_EQ(a.waiting_from(7).bytes, 0u);
  ASSERT_TRUE(a.apply_changes(std::span(&s1, 1)));
  EXPECT_TRUE(has_key(a, "s1"));
  EXPECT_FALSE(has_key(a, "s2"));

  // A long chain that arrives newest first, one change at a time, waits
  // whole and is applied at once when its first change comes.
  Document chain(actor(6));
  std::vector<EncodedChange> links;
  for (int i = 0; i < 5000; ++i) links.push_back(change_of(chain, "c" + std::to_string(i % 50)));
  Document b(actor(1));
  for (std::size_t i = links.size(); i-- > 1;)
    ASSERT_TRUE(b.apply_changes(std::span(&links[i], 1)));
  EXPECT_EQ(b.waiting_changes(), links.size() - 1);
  ASSERT_TRUE(b.apply_changes(std::span(&links[0], 1)));
  EXPECT_EQ(b.waiting_changes(), 0u);
  EXPECT_EQ(b.heads(), chain.heads());
}

TEST(Document, BadChangesAreRejected) {
  Document a(actor(1));
  ASSERT_TRUE(a.put(Document::root(), "k", Scalar::i64(1)));
  a.commit();
  auto good = a.changes().at(0);
  Document b(actor(2));
  for (std::size_t i = 0; i < good.bytes.size(); ++i) {
    EncodedChange bad = good;
    bad.bytes.resize(i);
    EXPECT_FALSE(b.apply_changes(std::span(&bad, 1))) << "truncated at " << i;
    EXPECT_FALSE(ReadChange::read(bad.bytes)) << "truncated at " << i;
  }
  EncodedChange empty;
  EXPECT_FALSE(b.apply_changes(std::span(&empty, 1)));
  EXPECT_FALSE(ReadChange::read({}));
  EXPECT_EQ(b.changes().size(), 0u);
  EXPECT_EQ(b.waiting_changes(), 0u);
  ASSERT_TRUE(b.apply_changes(std::span(&good, 1)));
  EXPECT_EQ(scalar_of(b.get(Document::root(), "k")), Scalar::i64(1));
}

// Each number of a change has one encoding, its shortest varint: a change
// whose bytes give the same numbers with a longer one is refused, wherever
// that number sits. The change: a put of "k" := 1 by a first writer.
TEST(Document, AChangeWithALongerFormOfANumberIsRefused) {
  Document a(actor(1));
  ASSERT_TRUE(a.put(Document::root(), "k", Scalar::i64(1)));
  a.commit(2);
  const EncodedChange good = a.changes().at(0);
  // format, actors (1, then 16 bytes), seq 1, first op 1, time 2 (zigzag 4),
  // no dependencies, 1 op: put (1) on the root (counter 0), key "k", no
  // predecessors, an i64 (tag 3) of 1 (zigzag 2).
  ASSERT_EQ(good.bytes.size(), 30u);
  ASSERT_EQ(good.bytes[20], 4);
  ASSERT_EQ(good.bytes[29], 2);
  struct Case {
    const char* field;
    std::size_t at;       // the varint's last byte
    std::size_t padding;  // zero bytes added after it
  };
  const Case cases[] = {
      {"actor count", 1, 1},
      {"sequence number", 18, 1},
      {"first op id", 19, 1},
      {"time", 20, 2},
      {"dependency count", 21, 1},
      {"op count", 22, 1},
      {"object id", 24, 1},
      {"key length", 25, 1},
      {"predecessor count", 27, 1},
      {"value", 29, 1},
      {"value", 29, 9},
  };
  for (const auto& c : cases) {
    EncodedChange padded = good;
    auto& b = padded.bytes;
    b[c.at] |= 0x80;
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(c.at) + 1, c.padding, 0x80);
    b[c.at + c.padding] = 0x00;
    Document d(actor(2));
    auto r = d.apply_changes(std::span(&padded, 1));
    ASSERT_FALSE(r) << c.field << " +" << c.padding;
    EXPECT_EQ(r.error().code, Errc::corrupt) << c.field;
    EXPECT_NE(r.error().text().find("not in canonical form"), std::string::npos)
        << c.field << ": " << r.error().text();
    EXPECT_EQ(d.change_count(), 0u) << c.field;
  }
  Document d(actor(2));
  ASSERT_TRUE(d.apply_changes(std::span(&good, 1)));
  EXPECT_EQ(scalar_of(d.get(Document::root(), "k")), Scalar::i64(1));
}

// Varints read as one byte at a time reads them: each value, where it ends
// and whether it was longer than it needs, at any length and padding and
// with any number of bytes before and after it (near the end of the bytes
// a varint reads another way).
TEST(Codec, VarintsReadAsBytewiseReading) {
  struct Plain {
    std::uint64_t v = 0;
    std::size_t end = 0;
    bool ok = true;
    bool padded = false;
  };
  auto plain = [](std::span<const std::uint8_t> b) {
    Plain p;
    for (int shift = 0;; shift += 7) {
      if (p.end >= b.size() || shift > 63 || (shift == 63 && b[p.end] > 1)) {
        p.ok = false;
        return p;
      }
      const std::uint8_t byte = b[p.end++];
      p.v |= std::uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80)) {
        p.padded = byte == 0 && shift > 0;
        return p;
      }
    }
  };
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200'000; ++i) {
    // Some bytes before it, read first.
    std::vector<std::uint8_t> b(rng() % 10);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    const std::size_t at = b.size();
    const int bits = static_cast<int>(rng() % 65);
    const std::uint64_t v = bits == 0 ? 0 : rng() >> (64 - bits);
    codec::put_uvar(b, v);
    if (rng() % 4 == 0) {  // a longer form: zero groups after the last
      b.back() |= 0x80;
      for (auto n = rng() % 4; n > 0; --n) b.push_back(0x80);
      b.push_back(0x00);
    }
    if (rng() % 8 == 0) b.resize(at + rng() % (b.size() - at + 1));  // cut short
    if (b.size() > at && rng() % 16 == 0) b.back() |= 0x80;          // never ends
    for (auto n = rng() % 12; n > 0; --n) b.push_back(static_cast<std::uint8_t>(rng()));
    const Plain want = plain(std::span(b).subspan(at));
    codec::Reader r(b);
    r.bytes(at);
    const std::uint64_t got = r.uvar();
    ASSERT_EQ(!r.failed(), want.ok) << i;
    if (!want.ok) continue;
    ASSERT_EQ(got, want.v) << i;
    ASSERT_EQ(r.pos(), at + want.end) << i;
    ASSERT_EQ(r.padded(), want.padded) << i;
  }
}

// Whatever bytes a change arrives as, it is taken only when they are the
// canonical encoding of what they decode to: every one-byte change and every
// lengthened varint of a change with ops of each kind either is refused or
// encodes back to exactly its bytes.
TEST(Document, AChangeIsTakenOnlyInItsCanonicalBytes) {
  Document a(actor(1));
  const ObjId text = *a.put_object(Document::root(), "t", ObjKind::text);
  const ObjId list = *a.put_object(Document::root(), "l", ObjKind::list);
  ASSERT_TRUE(a.splice_text(text, 0, 0, "h\u00e9llo"));
  ASSERT_TRUE(a.insert(list, 0, Scalar::str("x")));
  ASSERT_TRUE(a.insert(list, 1, Scalar::u64(300)));
  a.commit(1);
  Document b = a.fork(actor(2));
  ASSERT_TRUE(b.put(Document::root(), "k", Scalar::f64(-0.5)));
  b.commit(2);
  ASSERT_TRUE(a.merge(b));
  // One change by a with two actors in its table, of every op kind.
  ASSERT_TRUE(a.put(Document::root(), "k", Scalar::counter(-70000)));
  ASSERT_TRUE(a.put(Document::root(), "when", Scalar::timestamp(1'700'000'000'000)));
  ASSERT_TRUE(a.put(Document::root(), "yes", Scalar::boolean(true)));
  ASSERT_TRUE(a.put(Document::root(), "none", Scalar::null()));
  ASSERT_TRUE(a.put_object(Document::root(), "m", ObjKind::map));
  ASSERT_TRUE(a.delete_key(Document::root(), "none"));
  ASSERT_TRUE(a.insert_object(list, 0, ObjKind::text));
  ASSERT_TRUE(a.set_at(list, 1, Scalar::i64(-5)));
  ASSERT_TRUE(a.delete_at(list, 2));
  ASSERT_TRUE(a.splice_text(text, 1, 3, "\xF0\x9F\x98\x80!"));
  a.commit(123'456);
  const EncodedChange good = a.changes().back();
  ASSERT_TRUE(detail::decode_change(good.bytes));

  std::vector<std::vector<std::uint8_t>> tries;
  for (std::size_t i = 0; i < good.bytes.size(); ++i) {
    for (std::uint8_t v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      tries.push_back(good.bytes);
      tries.back()[i] = v;
    }
    tries.push_back(good.bytes);
    tries.back()[i] ^= 0x40;
    if (good.bytes[i] < 0x80) {  // the end of a varint, or a byte of a raw field
      tries.push_back(good.bytes);
      auto& longer = tries.back();
      longer[i] |= 0x80;
      longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(i) + 1, 0x00);
    }
  }
  std::size_t taken = 0;
  std::size_t refused_as_longer = 0;
  for (const auto& bytes : tries) {
    auto c = detail::decode_change(bytes);
    if (!c) {
      if (c.error().text().find("not in canonical form") != std::string::npos) ++refused_as_longer;
      continue;
    }
    ++taken;
    std::vector<std::uint8_t> again;
    detail::encode_header(again, c->actors, c->seq, c->start_op, c->time, c->deps);
    detail::encode_body(again, c->ops);
    EXPECT_EQ(again, bytes) << "taken, but not canonical";
  }
  EXPECT_GT(taken, 0u);
  EXPECT_GT(refused_as_longer, 40u);
}

// A change may name the elements its own earlier ops made, but only in the
// object they went into: one that anchors or deletes in another object with
// them is refused whole, and the document stays as it was.
TEST(Document, AChangeUsesTheElementsItMadeOnlyWhereItMadeThem) {
  using detail::Op;
  using detail::OpId;
  using detail::OpType;
  Document a(actor(1));
  const ObjId t1 = *a.put_object(Document::root(), "t1", ObjKind::text);
  const ObjId t2 = *a.put_object(Document::root(), "t2", ObjKind::text);
  const ObjId list = *a.put_object(Document::root(), "l", ObjKind::list);
  a.commit(1);
  const auto heads = a.heads();
  // In the change's own actor table the author is 0 and a's actor 1.
  auto in_change = [](ObjId o) { return ObjId{o.counter, 1}; };
  constexpr std::uint64_t kStart = 100;
  auto change = [&](std::vector<Op> ops) {
    const ActorId table[] = {actor(9), actor(1)};
    EncodedChange c;
    detail::encode_header(c.bytes, table, 1, kStart, 2, heads);
    detail::encode_body(c.bytes, ops);
    return c;
  };
  Op typed{.type = OpType::splice, .obj = in_change(t1), .text = "ab"};
  auto then = [&typed](Op op) { return std::vector<Op>{typed, std::move(op)}; };
  const OpId first{kStart, 0};
  const std::vector<std::vector<Op>> bad = {
      then(Op{.type = OpType::splice, .obj = in_change(t2), .ref = first, .text = "x"}),
      then(Op{.type = OpType::splice, .obj = in_change(t2), .dels = {{first, 1}}}),
      then(Op{
          .type = OpType::insert, .obj = in_change(list), .ref = first, .value = Scalar::i64(1)}),
      then(Op{.type = OpType::del_at, .obj = in_change(list), .ref = first}),
      // Past the characters the first op made.
      then(Op{.type = OpType::splice, .obj = in_change(t1), .dels = {{first, 3}}}),
  };
  Document b = a.fork(actor(2));
  for (std::size_t i = 0; i < bad.size(); ++i) {
    auto c = change(bad[i]);
    EXPECT_FALSE(b.apply_changes(std::span(&c, 1))) << "case " << i;
    EXPECT_EQ(*b.text(t1), "") << "case " << i;
    EXPECT_EQ(b.heads(), heads) << "case " << i;
  }
  // The same ops in the object they went into are taken.
  auto good = change(then(Op{.type = OpType::splice,
                             .obj = in_change(t1),
                             .ref = OpId{kStart + 1, 0},
                             .text = "c",
                             .dels = {{first, 1}}}));
  ASSERT_TRUE(b.apply_changes(std::span(&good, 1)));
  EXPECT_EQ(*b.text(t1), "bc");
}

TEST(Document, SaveLoadKeepsHistoryIdsAndHeads) {
  Document a(actor(1));
  auto m = *a.put_object(Document::root(), "m", ObjKind::map);
  auto t = *a.put_object(m, "t", ObjKind::text);
  ASSERT_TRUE(a.splice_text(t, 0, 0, "hi"));
  auto heads = a.heads();
  auto loaded = Document::load(a.save());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->heads(), heads);
  EXPECT_EQ(*loaded->text(t), "hi");
  EXPECT_NE(loaded->actor_id(), a.actor_id());
  EXPECT_EQ(loaded->op_count(), 0u);
  ASSERT_TRUE(loaded->splice_text(t, 2, 0, "!"));
  loaded->commit();
  ASSERT_TRUE(a.merge(*loaded));
  EXPECT_EQ(*a.text(t), "hi!");

  auto bytes = a.save();
  auto flipped = bytes;
  flipped[flipped.size() / 2] ^= 0x40;
  auto bad = Document::load(flipped);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Errc::corrupt);
  auto version = bytes;
  version[4] = 99;
  EXPECT_EQ(Document::load(version).error().code, Errc::unsupported_version);
  EXPECT_EQ(Document::load(std::span(bytes).first(3)).error().code, Errc::corrupt);
}

TEST(Document, ForkWithPendingOperationsLeavesThemBehind) {
  Document a(actor(1));
  ASSERT_TRUE(a.put(Document::root(), "committed", Scalar::i64(1)));
  a.commit();
  ASSERT_TRUE(a.put(Document::root(), "pending", Scalar::i64(2)));
  Document b = a.fork(actor(2));
  EXPECT_FALSE(b.get(Document::root(), "pending")->has_value());
  EXPECT_TRUE(b.get(Document::root(), "committed")->has_value());
  ASSERT_TRUE(b.merge(a));  // a commits nothing here: merge reads committed changes
  a.commit();
  ASSERT_TRUE(b.merge(a));
  EXPECT_TRUE(b.get(Document::root(), "pending")->has_value());
}

TEST(Error, Texts) {
  EXPECT_EQ(error(Errc::unknown_object, "").text(), "unknown object");
  EXPECT_EQ(error(Errc::wrong_kind, "object is a list").text(),
            "wrong object kind: object is a list");
}

}  // namespace
}  // namespace zarn::crdt
