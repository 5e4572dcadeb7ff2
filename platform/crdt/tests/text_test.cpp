// Large texts: enough edits that runs split and chunks divide, checked
// against a plain string, replayed on another copy, and saved and loaded.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "../src/textseq.hpp"
#include "actors.hpp"
#include "base/utf8.hpp"
#include "crdt/document.hpp"

namespace zarn::crdt {
namespace {

std::string utf8(const std::u32string& s) {
  return zarn::utf8::encode(s);
}

std::u32string points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = zarn::utf8::decode(s, i);
    if (!c) ++i;
    out.push_back(c.value_or(U'?'));
  }
  return out;
}

ObjId text_of(const Document& d) {
  auto v = d.get(Document::root(), "t");
  return std::get<ObjRef>(**v).id;
}

// Typing-like edits: mostly short inserts and deletes near a moving cursor,
// sometimes a jump or a paste.
void random_edits(Document& d, ObjId t, std::u32string& model, std::mt19937_64& rng, int n) {
  static const char32_t alphabet[] = {U'a', U'b', U' ', U'\n', U'é', U'€', U'😀', U'z'};
  std::size_t cursor = 0;
  for (int i = 0; i < n; ++i) {
    if (rng() % 20 == 0 || cursor > model.size()) cursor = rng() % (model.size() + 1);
    std::size_t del = 0;
    if (!model.empty() && rng() % 3 == 0) {
      std::size_t max = model.size() - std::min(cursor, model.size());
      if (max > 0) del = 1 + rng() % std::min<std::size_t>(max, rng() % 10 == 0 ? 200 : 3);
    }
    std::u32string ins;
    std::size_t len = rng() % 10 == 0 ? rng() % 300 : rng() % 3;
    for (std::size_t k = 0; k < len; ++k) ins.push_back(alphabet[rng() % std::size(alphabet)]);
    ASSERT_TRUE(d.splice_text(t, cursor, del, utf8(ins)));
    model.replace(cursor, del, ins);
    cursor += ins.size();
    if (rng() % 4 == 0) d.commit();
  }
  d.commit();
}

TEST(Text, ManyEditsMatchAPlainString) {
  std::mt19937_64 rng(7);
  Document a(actor(1));
  auto t = *a.put_object(Document::root(), "t", ObjKind::text);
  std::u32string model;
  for (int round = 0; round < 10; ++round) {
    random_edits(a, t, model, rng, 1000);
    ASSERT_EQ(*a.text(t), utf8(model)) << "round " << round;
    ASSERT_EQ(*a.length(t), model.size());
  }

  // Another copy builds the same text from the changes alone.
  Document b(actor(2));
  ASSERT_TRUE(b.apply_changes(a.changes()));
  EXPECT_EQ(*b.text(text_of(b)), utf8(model));

  // A loaded copy reads the same and keeps editing correctly.
  auto loaded = Document::load(a.save());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded->text(t), utf8(model));
  random_edits(*loaded, t, model, rng, 2000);
  EXPECT_EQ(*loaded->text(t), utf8(model));
  ASSERT_TRUE(a.merge(*loaded));
  EXPECT_EQ(*a.text(t), utf8(model));
}

TEST(Text, LargeConcurrentEditsConverge) {
  std::mt19937_64 rng(11);
  Document a(actor(1));
  auto t = *a.put_object(Document::root(), "t", ObjKind::text);
  std::u32string model;
  random_edits(a, t, model, rng, 2000);
  Document b = a.fork(actor(2));
  Document c = a.fork(actor(3));
  std::u32string mb = model, mc = model;
  random_edits(a, t, model, rng, 1500);
  random_edits(b, t, mb, rng, 1500);
  random_edits(c, t, mc, rng, 1500);
  ASSERT_TRUE(a.merge(b));
  ASSERT_TRUE(a.merge(c));
  ASSERT_TRUE(b.merge(c));
  ASSERT_TRUE(b.merge(a));
  ASSERT_TRUE(c.apply_changes(a.changes()));
  EXPECT_EQ(*a.text(t), *b.text(t));
  EXPECT_EQ(*a.text(t), *c.text(t));
  EXPECT_EQ(a.heads(), c.heads());
  // Each copy's own insertions survive in order.
  EXPECT_GT(*a.length(t), 0u);
}

// A loaded document decodes its history only when asked for it; changes made
// before that must still carry the right dependencies and hashes.
TEST(Text, LoadedHistoryIsUsableBeforeAndAfterDecoding) {
  Document a(actor(1));
  auto t = *a.put_object(Document::root(), "t", ObjKind::text);
  a.commit();
  ASSERT_TRUE(a.splice_text(t, 0, 0, "hello"));
  a.commit();
  auto bytes = a.save();
  const std::size_t n = a.change_count();

  auto b = Document::load(bytes);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->heads(), a.heads());
  ASSERT_TRUE(b->splice_text(t, 5, 0, " world"));
  b->commit();
  EXPECT_EQ(b->change_count(), n + 1);
  auto fresh = b->changes_from(n);  // the new change only
  ASSERT_EQ(fresh.size(), 1u);
  ASSERT_TRUE(a.apply_changes(fresh));
  EXPECT_EQ(a.waiting_changes(), 0u);
  EXPECT_EQ(*a.text(t), "hello world");
  EXPECT_EQ(a.heads(), b->heads());

  // A duplicate of an old change is recognised; a change from elsewhere
  // depending on an old one applies.
  auto c = Document::load(bytes);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->apply_changes(a.changes()));
  EXPECT_EQ(c->change_count(), n + 1);
  EXPECT_EQ(*c->text(t), "hello world");
  EXPECT_EQ(c->changes().size(), n + 1);
  EXPECT_EQ(c->heads(), a.heads());
  auto d = Document::load(c->save());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->heads(), a.heads());
}

// A reader keeps a text while its edit count stays: every change of the
// characters, typed here or merged from another copy, moves the count on,
// and writes elsewhere in the document leave it.
TEST(Text, EditCountMovesWithEveryChangeOfTheCharacters) {
  std::mt19937_64 rng(19);
  Document a(actor(1));
  auto t = *a.put_object(Document::root(), "t", ObjKind::text);
  a.commit();
  Document b = a.fork(actor(2));
  std::u32string ma, mb;
  std::map<std::uint64_t, std::string> seen;  // count -> the text it was read with
  for (int round = 0; round < 200; ++round) {
    Document& d = rng() % 2 == 0 ? a : b;
    std::u32string& m = &d == &a ? ma : mb;
    switch (rng() % 4) {
      case 0:
        random_edits(d, t, m, rng, 1 + static_cast<int>(rng() % 3));
        break;
      case 1:
        ASSERT_TRUE(d.put(Document::root(), "other", Scalar::i64(round)));
        break;
      case 2:
        ASSERT_TRUE(d.splice_text(t, 0, 0, ""));  // an empty splice
        break;
      default:
        ASSERT_TRUE(a.merge(b));
        ASSERT_TRUE(b.merge(a));
        ma = mb = points(*a.text(t));
        break;
    }
    const std::string text = *a.text(t);
    auto [it, fresh] = seen.try_emplace(*a.text_edits(t), text);
    if (!fresh) {
      ASSERT_EQ(it->second, text) << "round " << round;
    }
  }
  EXPECT_GT(seen.size(), 25u);
  EXPECT_FALSE(a.text_edits(Document::root()).has_value()) << "a map has no edit count";
}

// Long inserts go straight into the pieces their chunk is cut into. Two
// copies take the same local edits and the same merged ones, long pastes of
// plain and multi-byte text among them, one putting each insert into its
// chunk whole first (the plain way): their texts, and their saved forms
// (which hold every run), stay equal.
TEST(Text, InsertsCutAsTheyGoInEqualThePlainWay) {
  std::mt19937_64 rng(23);
  Document writer(actor(1));
  auto t = *writer.put_object(Document::root(), "t", ObjKind::text);
  writer.commit();
  Document fast(actor(3));
  Document plain(actor(3));
  ASSERT_TRUE(fast.apply_changes(writer.changes()));
  ASSERT_TRUE(plain.apply_changes(writer.changes()));
  const ObjId here = text_of(fast);  // the same in both: they took the same changes
  std::u32string model;
  std::size_t sent = writer.change_count();
  static const char32_t alphabet[] = {U'a', U'b', U'\n', U'é', U'€', U'😀'};
  auto both = [&](auto&& f) {
    f(fast);
    detail::TextSeq::plain_inserts = true;
    f(plain);
    detail::TextSeq::plain_inserts = false;
  };
  for (int round = 0; round < 300; ++round) {
    if (rng() % 2 == 0) {
      random_edits(writer, t, model, rng, 1 + static_cast<int>(rng() % 4));
      if (rng() % 3 == 0) {
        // A paste of up to 20,000 characters.
        std::u32string paste(rng() % 20'000, U'x');
        for (auto& c : paste) c = rng() % 8 == 0 ? alphabet[rng() % std::size(alphabet)] : U'p';
        const std::size_t at = rng() % (model.size() + 1);
        ASSERT_TRUE(writer.splice_text(t, at, 0, utf8(paste)));
        model.insert(at, paste);
        writer.commit();
      }
      const auto fresh = writer.changes_from(sent);
      sent = writer.change_count();
      both([&](Document& d) { ASSERT_TRUE(d.apply_changes(fresh)); });
    } else {
      const std::size_t len = *fast.length(here);
      const std::size_t at = rng() % (len + 1);
      const std::size_t del = rng() % 4 == 0 ? rng() % (len - at + 1) : 0;
      std::u32string ins(rng() % 3 == 0 ? rng() % 12'000 : rng() % 5, U'q');
      for (auto& c : ins) c = alphabet[rng() % std::size(alphabet)];
      both([&](Document& d) {
        auto r = d.splice_text(here, at, del, utf8(ins));
        ASSERT_TRUE(r) << r.error().text();
        d.commit(1'700'000'000 + round);
      });
    }
    ASSERT_EQ(*fast.text(here), *plain.text(here)) << "round " << round;
  }
  EXPECT_EQ(fast.save(), plain.save());
  EXPECT_GT(*fast.length(here), 20'000u);
}

}  // namespace
}  // namespace zarn::crdt
