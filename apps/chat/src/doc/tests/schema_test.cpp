/*
 * Tests for the document schema helpers. Each ensure_* call creates or replaces a container under
 * a key, and returns one that already has the right kind without writing. The typed readers give a
 * fallback (empty, zero, false or no object) whenever the stored value has another kind or the
 * lookup fails. The small byte scans check key and hex syntax. Each test builds its own
 * WorkspaceDoc and works from the root object, so nothing is shared between tests.
 */
#include "doc/schema.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include "doc/tests/doc_helpers.hpp"

using namespace chat;
using zarn::crdt::ObjKind;
using zarn::crdt::Scalar;

namespace {

using chat::testing::kRoot;

TEST(Containers, EnsureMapReplacesScalarAndIsStable) {
  WorkspaceDoc doc;
  ASSERT_TRUE(doc.put(kRoot, "k", Scalar::str("x")));
  const ObjId m = ensure_map(doc, kRoot, "k");
  EXPECT_EQ(get_object(doc, kRoot, "k"), m);
  const auto ops = doc.op_count();
  // op_count is read between the two calls to show that ensure_map on a key already holding a map
  // adds no operation.
  EXPECT_EQ(ensure_map(doc, kRoot, "k"), m);
  EXPECT_EQ(doc.op_count(), ops) << "an existing map is returned without a write";
}

TEST(Containers, EnsureListReplacesMapAndItsContent) {
  WorkspaceDoc doc;
  const ObjId m = ensure_map(doc, kRoot, "k");
  put_str(doc, m, "inner", "v");
  const ObjId l = ensure_list(doc, kRoot, "k");
  EXPECT_EQ(get_list(doc, kRoot, "k"), l);
  EXPECT_FALSE(get_object(doc, kRoot, "k"));
  // The list replaces the map outright: the map's "inner" entry does not carry over, so the new
  // list starts with length 0.
  EXPECT_EQ(length_or_zero(doc, l), 0u);
  const ObjId t = ensure_text(doc, kRoot, "k");
  EXPECT_EQ(get_text_object(doc, kRoot, "k"), t);
  EXPECT_FALSE(get_list(doc, kRoot, "k"));
}

TEST(Containers, RefusedCreationStopsWithContext) {
  const auto refuse_all = [](WorkspaceDoc& doc) {
    // A filter that refuses every write makes container creation fail. Each ensure_* then ends the
    // process, and EXPECT_DEATH matches its message naming the kind of put that failed.
    doc.set_write_filter([](const zarn::crdt::WriteInfo&) { return false; });
  };
  EXPECT_DEATH(
      {
        WorkspaceDoc doc;
        refuse_all(doc);
        ensure_map(doc, kRoot, "a");
      },
      "put map");
  EXPECT_DEATH(
      {
        WorkspaceDoc doc;
        refuse_all(doc);
        ensure_list(doc, kRoot, "a");
      },
      "put list");
  EXPECT_DEATH(
      {
        WorkspaceDoc doc;
        refuse_all(doc);
        ensure_text(doc, kRoot, "a");
      },
      "put text");
}

TEST(TypedReads, ObjectKindsAreNotInterchangeable) {
  WorkspaceDoc doc;
  ensure_list(doc, kRoot, "list");
  ensure_map(doc, kRoot, "map");
  const ObjId t = ensure_text(doc, kRoot, "text");
  ASSERT_TRUE(doc.splice_text(t, 0, 0, "hello"));
  put_str(doc, kRoot, "scalar", "hello");

  EXPECT_FALSE(get_object(doc, kRoot, "list"));
  EXPECT_FALSE(get_list(doc, kRoot, "map"));
  EXPECT_FALSE(get_object(doc, kRoot, "text"));
  EXPECT_FALSE(get_object(doc, kRoot, "missing"));
  EXPECT_EQ(get_str(doc, kRoot, "text"), "") << "a text object is not a text scalar";
  EXPECT_EQ(get_text(doc, kRoot, "scalar"), "") << "a text scalar is not a text object";
  EXPECT_EQ(get_text(doc, kRoot, "text"), "hello");
  EXPECT_EQ(get_str(doc, kRoot, "scalar"), "hello");
}

TEST(TypedReads, IntegerConversions) {
  struct Case {
    Scalar value;
    std::int64_t want;
  };
  // The unsigned maximum reads back as -1, the same 64 bits taken as signed. Doubles truncate
  // toward zero (2.9 gives 2, -2.9 gives -2), NaN gives 0, and out-of-range or infinite values
  // clamp to the int64 limits. Counters and timestamps read as their integer. Strings, booleans
  // and null give 0 and are not parsed.
  const Case cases[] = {
      {Scalar::i64(-7), -7},
      {Scalar::u64(18446744073709551615ULL), -1},
      {Scalar::f64(2.9), 2},
      {Scalar::f64(-2.9), -2},
      {Scalar::f64(std::nan("")), 0},
      {Scalar::f64(1e30), std::numeric_limits<std::int64_t>::max()},
      {Scalar::f64(-1e30), std::numeric_limits<std::int64_t>::min()},
      {Scalar::f64(std::numeric_limits<double>::infinity()),
       std::numeric_limits<std::int64_t>::max()},
      {Scalar::counter(12), 12},
      {Scalar::timestamp(1700000000000), 1700000000000},
      {Scalar::str("5"), 0},
      {Scalar::boolean(true), 0},
      {Scalar::null(), 0},
  };
  // Each case gets a fresh document, so no earlier value under "v" can affect the read.
  for (const auto& c : cases) {
    WorkspaceDoc doc;
    ASSERT_TRUE(doc.put(kRoot, "v", c.value));
    EXPECT_EQ(get_int(doc, kRoot, "v"), c.want);
  }
  WorkspaceDoc doc;
  ensure_map(doc, kRoot, "obj");
  EXPECT_EQ(get_int(doc, kRoot, "obj"), 0);
  EXPECT_EQ(get_int(doc, kRoot, "missing"), 0);
}

TEST(TypedReads, BooleansOnlyFromBooleans) {
  WorkspaceDoc doc;
  ASSERT_TRUE(doc.put(kRoot, "one", Scalar::i64(1)));
  ASSERT_TRUE(doc.put(kRoot, "t", Scalar::boolean(true)));
  ASSERT_TRUE(doc.put(kRoot, "s", Scalar::str("true")));
  EXPECT_FALSE(get_bool(doc, kRoot, "one"));
  EXPECT_TRUE(get_bool(doc, kRoot, "t"));
  EXPECT_FALSE(get_bool(doc, kRoot, "s"));
  EXPECT_FALSE(is_seeded(doc));
  put_bool(doc, kRoot, kSeededKey, true);
  EXPECT_TRUE(is_seeded(doc));
}

TEST(TypedReads, ReadsOfAStaleOrWrongObjectFallBack) {
  WorkspaceDoc doc;
  const ObjId l = ensure_list(doc, kRoot, "l");
  // A key lookup on a list fails inside the document; readers give fallbacks.
  EXPECT_EQ(get_str(doc, l, "x"), "");
  EXPECT_EQ(get_int(doc, l, "x"), 0);
  EXPECT_FALSE(get_object(doc, l, "x"));
  // get_map_at on the root map, which is not a list, and length_or_zero on an id that names no
  // object both fall back instead of failing.
  EXPECT_FALSE(get_map_at(doc, kRoot, 0));
  EXPECT_EQ(length_or_zero(doc, ObjId{999999, 0}), 0u);
}

TEST(ByteScans, Table) {
  // is_digit_key needs exactly eight ASCII digits: seven or nine digits, or a letter in the last
  // place, are rejected.
  EXPECT_TRUE(is_digit_key("00000042"));
  EXPECT_FALSE(is_digit_key("0000042"));
  EXPECT_FALSE(is_digit_key("000000042"));
  EXPECT_FALSE(is_digit_key("0000004a"));

  EXPECT_TRUE(is_hex_digits("09afAF"));
  // An empty string counts as hex digits, while the "x" of a prefix does not.
  EXPECT_TRUE(is_hex_digits(""));
  EXPECT_FALSE(is_hex_digits("0x"));
}

}  // namespace
