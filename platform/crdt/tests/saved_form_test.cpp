// The saved form across versions and across saves: a document saved by the
// previous version of the format opens, and a document saved many times,
// with loads in between, keeps everything.

#include <gtest/gtest.h>
#include <zlib.h>

#include <initializer_list>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/seeds.hpp"
#include "crdt/document.hpp"
// The saved form's own parts, for what the public interface cannot show.
#include "../src/saved_form.hpp"

namespace zarn::crdt {
namespace {

std::string hex(const ChangeHash& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : h) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<ObjId> child(const Document& d, ObjId map, std::string_view key) {
  auto v = d.get(map, key);
  if (!v || !*v) return std::nullopt;
  if (const auto* r = std::get_if<ObjRef>(&**v)) return r->id;
  return std::nullopt;
}

// A document built from the changes alone, which must give exactly `heads`:
// the history is whole.
Document check_rebuilds(std::span<const EncodedChange> changes,
                        const std::vector<ChangeHash>& heads) {
  Document replay;
  EXPECT_TRUE(replay.apply_changes(changes));
  EXPECT_EQ(replay.heads(), heads);
  return replay;
}

// The variable-length number at `at` in a saved form, moving `at` past it.
std::uint64_t read_uvar(const std::vector<std::uint8_t>& b, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; at < b.size(); shift += 7) {
    std::uint8_t byte = b[at++];
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) break;
  }
  return v;
}

// The number of history segments a saved form lists (the layout of versions
// 3 and later: magic, version, state length, compressed state, segments).
std::size_t segment_count(const std::vector<std::uint8_t>& b) {
  std::size_t at = 5;
  auto uvar = [&b, &at] { return read_uvar(b, at); };
  if (b.size() < 5 || b[4] < 3) return 1;
  uvar();
  at += uvar();
  return uvar();
}

// Saved by the format before history segments: a message list, a message
// map with a text, edits from two copies merged.
const std::vector<std::uint8_t> kVersion2 = {
    0x5a, 0x43, 0x52, 0x44, 0x02, 0xea, 0x01, 0xd2, 0x01, 0x78, 0x9c, 0x63, 0x5a, 0xc8, 0x80, 0x0a,
    0x36, 0xa1, 0xf1, 0x99, 0x79, 0x59, 0x19, 0x19, 0x18, 0x98, 0x18, 0x18, 0x99, 0x19, 0x18, 0x58,
    0x19, 0x98, 0x02, 0x19, 0x39, 0x72, 0x53, 0x8b, 0x8b, 0x13, 0xd3, 0x53, 0x8b, 0x19, 0x19, 0x19,
    0x38, 0x19, 0x18, 0x19, 0x18, 0x19, 0x93, 0x19, 0x99, 0x18, 0x38, 0x81, 0x98, 0x59, 0x98, 0x81,
    0x41, 0x18, 0xa8, 0x08, 0x0c, 0x7e, 0xd8, 0x33, 0x83, 0xf4, 0x70, 0x32, 0x30, 0x33, 0x08, 0x33,
    0x02, 0x11, 0x33, 0x2f, 0x13, 0x53, 0x66, 0x0a, 0xa3, 0x20, 0x03, 0x07, 0x53, 0xae, 0x11, 0x4b,
    0x49, 0x6a, 0x45, 0x09, 0x23, 0x2b, 0x03, 0x27, 0x13, 0x2b, 0x03, 0x2f, 0x0b, 0x0f, 0x03, 0x17,
    0x0f, 0x23, 0x0b, 0x3f, 0x50, 0x25, 0x03, 0x17, 0x5f, 0xc6, 0xe1, 0x95, 0x39, 0x39, 0xf9, 0x3a,
    0x0a, 0xe5, 0x87, 0xb7, 0x15, 0xe5, 0xa4, 0x30, 0x32, 0x78, 0x30, 0x31, 0xae, 0xf6, 0x3b, 0xbf,
    0x7e, 0xaf, 0xa3, 0x9e, 0xe9, 0x8d, 0xbd, 0xb6, 0x16, 0xb3, 0x99, 0x1d, 0xd7, 0xaa, 0x0b, 0x18,
    0x06, 0xb6, 0xff, 0x69, 0x94, 0x88, 0x34, 0x89, 0x3f, 0x91, 0xb0, 0xc9, 0xf7, 0x2e, 0x53, 0x6e,
    0xa8, 0xd1, 0xf4, 0xc9, 0x79, 0xa2, 0xb2, 0x91, 0x0f, 0xf4, 0x57, 0x3d, 0x7c, 0xf6, 0xd1, 0x71,
    0x9e, 0xda, 0x7e, 0xb3, 0x03, 0x3b, 0x4e, 0x7c, 0x7d, 0xfc, 0x5b, 0x63, 0x92, 0xef, 0x0c, 0xc5,
    0x0e, 0x26, 0x11, 0x46, 0x11, 0x61, 0x00, 0x76, 0xa7, 0x31, 0x5d, 0xa6, 0x01, 0x78, 0x9c, 0x2d,
    0x8c, 0x3d, 0x0a, 0xc2, 0x50, 0x10, 0x84, 0x77, 0x67, 0xf7, 0x25, 0x8f, 0xfc, 0x90, 0x4a, 0x0b,
    0x11, 0x49, 0x61, 0x69, 0xa3, 0x17, 0xf0, 0x2c, 0x62, 0x82, 0x06, 0x5e, 0x10, 0x4c, 0x40, 0x4b,
    0x6f, 0x62, 0xed, 0x05, 0xbc, 0x40, 0xbc, 0x82, 0x77, 0xb1, 0x74, 0x25, 0x0e, 0x0c, 0xc3, 0xcc,
    0xc0, 0x27, 0x44, 0x2c, 0x66, 0x26, 0x41, 0x49, 0xf1, 0xed, 0x75, 0x7f, 0x67, 0x6a, 0x0b, 0x33,
    0x18, 0x12, 0x09, 0x52, 0xc0, 0x31, 0x3c, 0xc7, 0xea, 0x35, 0x25, 0x00, 0xa4, 0xc2, 0x14, 0xb9,
    0x84, 0xfe, 0x62, 0x76, 0x9e, 0xa1, 0x70, 0x63, 0x99, 0xd9, 0xa9, 0xc9, 0x7c, 0x99, 0x2d, 0x7e,
    0x90, 0xc2, 0xc3, 0x8f, 0x0f, 0xd1, 0x67, 0x2b, 0xf9, 0xa4, 0xad, 0xbb, 0x6e, 0x77, 0xa8, 0xbb,
    0x7d, 0x53, 0xb5, 0xeb, 0xbe, 0xbe, 0xf6, 0x96, 0x1b, 0x25, 0x36, 0x72, 0x8e, 0xe2, 0x38, 0x3c,
    0x42, 0x38, 0x95, 0x97, 0xe1, 0x79, 0x0e, 0xd5, 0xaa, 0x84, 0x11, 0xa6, 0x6c, 0xfa, 0x02, 0x82,
    0x31, 0x15, 0x12, 0xf4, 0xe8, 0xb8, 0xd5, 0xe1, 0x59, 0x0e, 0x1e, 0xfc, 0x69, 0xb4, 0x33, 0x96,
    0x8a, 0xb2, 0x9a, 0xf4, 0xfd, 0xdd, 0xbd, 0xe2, 0xa5, 0x2d, 0x0f, 0xef, 0xfe, 0x03, 0x70, 0x0b,
    0xa0, 0x26, 0x39,
};

TEST(SavedForm, PreviousVersionOpens) {
  auto doc = Document::load(kVersion2);
  ASSERT_TRUE(doc) << doc.error().text();
  auto heads = doc->heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(hex(heads[0]), "6d553297936e151d59e02faae1e6f1419e26bf36c0b8c8f5e3fb28924d982188");
  EXPECT_EQ(hex(heads[1]), "ab4ecfafbd412e35d8bd3d389b0341ad2710315187fc811859345fc860b24ddd");
  auto messages = child(*doc, Document::root(), "messages");
  ASSERT_TRUE(messages);
  auto list = child(*doc, *messages, "c");
  ASSERT_TRUE(list);
  ASSERT_EQ(*doc->length(*list), 2u);
  EXPECT_EQ(**doc->get_at(*list, 1), Value(Scalar::i64(-7)));
  // Its history decodes: every change comes back with its hash.
  EXPECT_EQ(doc->changes().size(), 3u);
  check_rebuilds(doc->changes(), heads);
  // Saved again, it is in the current form and opens the same.
  auto again = Document::load(doc->save());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->heads(), heads);
  EXPECT_EQ(**again->get_at(*list, 0), Value(Scalar::f64(1.5)));
}

// Saved by the format with history segments (two of them) and the state
// before its compact layout: a message with a text, a key written
// concurrently by two copies, a list, and later edits.
const std::vector<std::uint8_t> kVersion3 = {
    0x5a, 0x43, 0x52, 0x44, 0x03, 0xd6, 0x01, 0xba, 0x01, 0x78, 0x9c, 0x63, 0x12, 0x44, 0x03, 0x4a,
    0x68, 0x80, 0x87, 0x97, 0x95, 0x91, 0x81, 0x81, 0x89, 0x81, 0x91, 0x99, 0x81, 0x81, 0x95, 0x81,
    0x29, 0x9e, 0x89, 0x23, 0x37, 0xb5, 0xb8, 0x38, 0x31, 0x3d, 0xb5, 0x98, 0x91, 0x91, 0x81, 0x93,
    0x81, 0x91, 0x81, 0x31, 0x8f, 0x51, 0x05, 0x28, 0x03, 0x06, 0x2c, 0x0e, 0x8c, 0x8c, 0xc9, 0x8c,
    0x4c, 0x0c, 0x9c, 0x40, 0xcc, 0x04, 0xd4, 0xc0, 0x0c, 0x54, 0xc1, 0xcc, 0xa0, 0xc4, 0x08, 0x44,
    0xcc, 0xbc, 0xcc, 0x6c, 0xa9, 0x29, 0x99, 0x25, 0xa9, 0x29, 0x4c, 0x8a, 0x8c, 0x8c, 0x8a, 0x0c,
    0x4c, 0x4c, 0x99, 0x29, 0x8c, 0x2c, 0x0c, 0x1c, 0x4c, 0xb9, 0x86, 0x2c, 0x25, 0xa9, 0x15, 0x25,
    0x8c, 0xac, 0x0c, 0x9c, 0x4c, 0xac, 0x0c, 0xbc, 0x2c, 0x3c, 0x0c, 0x5c, 0x7a, 0x0c, 0x2c, 0x86,
    0x40, 0x7d, 0x0c, 0x5c, 0xbc, 0x19, 0xa9, 0x39, 0x39, 0xf9, 0x3a, 0x0a, 0xe5, 0x87, 0xb7, 0x15,
    0xe5, 0xa4, 0x30, 0x32, 0xa8, 0x33, 0x72, 0xff, 0xc8, 0x11, 0x9d, 0x66, 0x7b, 0xc8, 0x5d, 0xb3,
    0x3c, 0x6f, 0x92, 0xaf, 0x03, 0x7f, 0x83, 0xc3, 0x74, 0xc9, 0xd9, 0x4f, 0x7d, 0x3e, 0xc4, 0x49,
    0x26, 0x2c, 0x77, 0xdf, 0xe3, 0xd4, 0x76, 0x5a, 0x9c, 0x5b, 0x95, 0x51, 0x59, 0x05, 0x00, 0x6d,
    0xac, 0x23, 0xcc, 0x02, 0x09, 0x8a, 0x02, 0x95, 0x01, 0x78, 0x9c, 0x55, 0x8e, 0xc1, 0x0d, 0xc2,
    0x30, 0x0c, 0x45, 0x1d, 0x3b, 0xb4, 0x76, 0x94, 0x72, 0xe0, 0x50, 0x89, 0x5b, 0x57, 0x60, 0x24,
    0x44, 0x23, 0x40, 0x4a, 0x41, 0x22, 0x95, 0xca, 0x91, 0x4d, 0xd8, 0x82, 0x05, 0x60, 0x05, 0xf6,
    0x01, 0x81, 0x03, 0xed, 0xfb, 0x17, 0xdb, 0xdf, 0xb2, 0xbf, 0x40, 0x46, 0xe0, 0x5f, 0x62, 0x63,
    0xbf, 0x54, 0x97, 0xc7, 0xf5, 0xe9, 0x51, 0x11, 0x30, 0x0a, 0xe7, 0x42, 0x8a, 0x6c, 0xd6, 0x88,
    0x33, 0x83, 0xcc, 0x66, 0xaa, 0x1a, 0xde, 0x1e, 0x58, 0x10, 0x37, 0x51, 0x05, 0x63, 0x3c, 0x1b,
    0xb4, 0xf9, 0xa4, 0xff, 0x8c, 0xb4, 0x29, 0x35, 0x48, 0xa9, 0x9b, 0x68, 0x1d, 0x2c, 0x18, 0x09,
    0x08, 0xc9, 0x52, 0x41, 0x4c, 0x8e, 0x3c, 0xcd, 0x97, 0x5d, 0x48, 0x69, 0xbd, 0x0d, 0x69, 0xb3,
    0x6f, 0xbb, 0x55, 0x1f, 0xce, 0xfd, 0x41, 0xb1, 0x60, 0x00, 0xc5, 0xff, 0x3e, 0xed, 0x42, 0x8c,
    0xc7, 0x66, 0xb8, 0xdf, 0x4e, 0xb1, 0x95, 0x71, 0x86, 0x17, 0xdc, 0x94, 0x15, 0x8f, 0x03, 0x72,
    0x66, 0x78, 0x9c, 0x25, 0x8d, 0xb1, 0x0d, 0xc2, 0x50, 0x10, 0x43, 0xfd, 0xee, 0xee, 0x7f, 0x25,
    0x12, 0xbf, 0xa5, 0x66, 0x80, 0x88, 0x09, 0x52, 0x44, 0x99, 0x25, 0x29, 0xd2, 0x50, 0xb1, 0x0f,
    0xd3, 0x20, 0xfd, 0x05, 0xd8, 0x27, 0x07, 0x58, 0x7a, 0x96, 0x0b, 0xcb, 0x76, 0x21, 0x4f, 0xd2,
    0x57, 0xd5, 0xb1, 0xbf, 0x5f, 0x9f, 0x4b, 0xa7, 0xe3, 0x60, 0x81, 0x19, 0x9e, 0x14, 0x06, 0x82,
    0x52, 0xc3, 0xf1, 0x90, 0xc0, 0x6b, 0xc5, 0xbf, 0x61, 0x40, 0x76, 0x9f, 0x4d, 0xb4, 0x6c, 0xb6,
    0xa2, 0x9f, 0x62, 0x69, 0xfb, 0x76, 0x3c, 0xf7, 0xed, 0xef, 0x0f, 0xe5, 0xce, 0x74, 0x03, 0xae,
    0xf9, 0xc3, 0x09, 0x93, 0x2a, 0x0c, 0x02, 0xab, 0xa4, 0xc5, 0xe5, 0x02, 0x5e, 0x23, 0xa2, 0xf9,
    0xba, 0x8b, 0xdf, 0x2d, 0x40, 0x37, 0x6c, 0x1a, 0xc8, 0x9f, 0x66, 0xec, 0xde, 0x74, 0xc9, 0x0d,
    0x3e, 0xcc, 0x85, 0x5f, 0x00, 0x3a, 0x33,
};

TEST(SavedForm, SegmentedVersionOpens) {
  ASSERT_EQ(kVersion3[4], 3);
  auto doc = Document::load(kVersion3);
  ASSERT_TRUE(doc) << doc.error().text();
  auto heads = doc->heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(hex(heads[0]), "f86c15963dc24729776e924d400f804097199be54cf05e1960a747bc4286cb17");
  auto list = child(*doc, *child(*doc, Document::root(), "messages"), "c");
  ASSERT_TRUE(list);
  ASSERT_EQ(*doc->length(*list), 2u);
  EXPECT_EQ(**doc->get_at(*list, 1), Value(Scalar::i64(-7)));
  auto msg = std::get<ObjRef>(**doc->get_at(*list, 0)).id;
  EXPECT_EQ(doc->get_all(msg, "edited")->size(), 2u);
  EXPECT_EQ(*doc->text(*child(*doc, msg, "text")), "hello, wörld");
  EXPECT_EQ(**doc->get(Document::root(), "n"), Value(Scalar::f64(2.5)));
  // Its history decodes, and a save in the current form keeps all of it.
  check_rebuilds(doc->changes(), heads);
  auto again = Document::load(doc->save());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->heads(), heads);
  EXPECT_EQ(again->changes().size(), doc->changes().size());
  EXPECT_EQ(*again->text(*child(*again, msg, "text")), "hello, wörld");
}

// Saved by the format before text anchors were left out of the history
// (version 4): a message with a text edited by two copies and merged, a
// list, then a load, more edits and a second save (two segments).
const std::vector<std::uint8_t> kVersion4 = {
    0x5a, 0x43, 0x52, 0x44, 0x04, 0xf4, 0x01, 0xee, 0x01, 0x78, 0x9c, 0x63, 0x4e, 0xb5, 0x51, 0xda,
    0xf5, 0xfb, 0xec, 0xfe, 0xdd, 0xf7, 0x59, 0x4d, 0xbc, 0x5b, 0x6a, 0x77, 0x1a, 0x7f, 0xba, 0x19,
    0x36, 0xd7, 0xfa, 0xed, 0x96, 0xcb, 0x0f, 0x55, 0x26, 0x9c, 0x2b, 0x99, 0xb6, 0x8c, 0x69, 0x7e,
    0xed, 0xf5, 0xd5, 0x1b, 0x26, 0xff, 0x5b, 0x71, 0xe0, 0xe5, 0x1e, 0xb1, 0xf6, 0xfc, 0x37, 0xf6,
    0x2c, 0xbc, 0xac, 0x4c, 0x0c, 0x0c, 0x4c, 0x0c, 0x8c, 0x40, 0x92, 0x85, 0x81, 0xc9, 0x1e, 0xcc,
    0xe2, 0x62, 0x60, 0x65, 0x34, 0x62, 0x62, 0x65, 0x00, 0x03, 0x16, 0x07, 0x46, 0x46, 0x90, 0x18,
    0x23, 0x13, 0x1b, 0x88, 0xcb, 0xc5, 0x20, 0x03, 0xa2, 0x98, 0x79, 0x99, 0x59, 0x18, 0x35, 0x18,
    0x98, 0x99, 0x98, 0x80, 0x72, 0x1c, 0x4c, 0xb9, 0x86, 0xcc, 0x8c, 0x2c, 0x0c, 0x5c, 0x4c, 0x1c,
    0xec, 0x06, 0xaa, 0x0c, 0x7c, 0x92, 0x3c, 0xa2, 0x0c, 0x8c, 0x0c, 0x9a, 0x8c, 0xcc, 0xb3, 0x38,
    0xf8, 0x7e, 0x7d, 0xf5, 0x7d, 0x20, 0x64, 0x2c, 0x99, 0x20, 0x9d, 0xb8, 0xf9, 0xf4, 0xac, 0x8b,
    0x92, 0xeb, 0x52, 0x6b, 0x66, 0x68, 0x3e, 0x3a, 0xe9, 0x6e, 0x15, 0x77, 0x92, 0xc7, 0xe6, 0x07,
    0x93, 0x04, 0xa3, 0x04, 0xa3, 0x94, 0xa4, 0x2c, 0x1b, 0x47, 0x6e, 0x6a, 0x71, 0x71, 0x62, 0x7a,
    0x6a, 0x31, 0x63, 0x32, 0x53, 0x66, 0x0a, 0x4b, 0x49, 0x6a, 0x45, 0x09, 0x5b, 0x6a, 0x4a, 0x66,
    0x49, 0x6a, 0x0a, 0x63, 0x1e, 0x3b, 0xd0, 0x69, 0x8c, 0x40, 0x2b, 0xd9, 0x99, 0x98, 0x39, 0x78,
    0x98, 0xb8, 0xb8, 0xf9, 0x19, 0x19, 0x19, 0x38, 0x81, 0xee, 0xe0, 0x64, 0x00, 0x5a, 0xc9, 0xcc,
    0xc0, 0x00, 0x00, 0x28, 0xe5, 0x37, 0xf5, 0x02, 0x03, 0x03, 0x86, 0x01, 0x6f, 0x78, 0xda, 0x2d,
    0x8c, 0x31, 0x0a, 0xc3, 0x40, 0x0c, 0x04, 0xb5, 0x2b, 0xe9, 0x2c, 0x1b, 0x42, 0x4a, 0xc7, 0x29,
    0x53, 0xa7, 0xf1, 0x93, 0x4c, 0x7c, 0x04, 0x17, 0xae, 0xce, 0x45, 0x9e, 0x99, 0x27, 0x45, 0x01,
    0x2f, 0x4c, 0x31, 0xb0, 0x8c, 0x8a, 0x40, 0x13, 0x88, 0xf2, 0x21, 0xf6, 0xbd, 0x5a, 0x2a, 0x40,
    0x50, 0x3b, 0x62, 0x20, 0x1d, 0x0c, 0x0b, 0xc4, 0x20, 0x24, 0xc5, 0xbc, 0xa8, 0xf5, 0x72, 0x0e,
    0x1e, 0xa0, 0x15, 0x3f, 0xd5, 0x4d, 0xee, 0xfd, 0xf8, 0xaf, 0x95, 0xa0, 0x5e, 0x94, 0xe3, 0x5e,
    0x5b, 0x5b, 0xde, 0xb5, 0xbd, 0xb6, 0x75, 0x9f, 0x8f, 0xfa, 0x39, 0xea, 0xba, 0x25, 0x26, 0x10,
    0xea, 0x73, 0xba, 0xe5, 0xb5, 0x43, 0x66, 0x7e, 0xe6, 0xf3, 0x0c, 0x05, 0x17, 0x1e, 0x78, 0xda,
    0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57, 0x28, 0xcf, 0x2f, 0xca, 0x49, 0x29, 0x3f, 0xbc, 0x0d, 0x48,
    0xea, 0x28, 0xa4, 0xa4, 0x26, 0x16, 0x01, 0x00, 0x73, 0x31, 0x09, 0x77, 0x01, 0x03, 0x3a, 0x34,
    0x78, 0xda, 0x1d, 0x89, 0xd1, 0x09, 0x00, 0x20, 0x14, 0x84, 0xce, 0xa3, 0xa0, 0x22, 0x68, 0x95,
    0x46, 0x68, 0xa2, 0xc6, 0x6d, 0x9e, 0x5e, 0x09, 0x7e, 0x88, 0x18, 0x10, 0xd3, 0x67, 0x60, 0x47,
    0xd8, 0x05, 0xb7, 0xca, 0x43, 0x52, 0x58, 0xb3, 0x3e, 0x69, 0xb1, 0x45, 0x04, 0xfd, 0xcd, 0x0b,
    0x49, 0x63, 0x02, 0x28, 0x01, 0x09, 0x78, 0xda, 0xf3, 0x00, 0x00, 0x00, 0x49, 0x00, 0x49, 0xd6,
    0x25, 0xd4, 0xbe, 0x45, 0x8e, 0xa2, 0xb5, 0xc0, 0x15, 0xd9, 0xd3, 0x90, 0x57, 0x43, 0xc9, 0x9b,
    0x7e, 0xea, 0x58, 0xb9, 0x37, 0xff, 0x46, 0xf0, 0xcd, 0xd1, 0xd2, 0x65, 0x37, 0x4f, 0x9a,
};

TEST(SavedForm, CompactVersionOpens) {
  ASSERT_EQ(kVersion4[4], 4);
  auto doc = Document::load(kVersion4);
  ASSERT_TRUE(doc) << doc.error().text();
  auto heads = doc->heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(hex(heads[0]), "9a080efaf54de0123319601b61b3cb9ad119ae657c9829e2c9473a5ec90c3cf8");
  EXPECT_EQ(segment_count(kVersion4), 2u);
  auto list = child(*doc, *child(*doc, Document::root(), "messages"), "c");
  ASSERT_TRUE(list);
  EXPECT_EQ(**doc->get_at(*list, 1), Value(Scalar::i64(-7)));
  auto msg = std::get<ObjRef>(**doc->get_at(*list, 0)).id;
  auto text = child(*doc, msg, "text");
  EXPECT_EQ(*doc->text(*text), "Hello, dear w\xc3\xb6rld");
  EXPECT_EQ(**doc->get(Document::root(), "n"), Value(Scalar::f64(2.5)));
  // Its history decodes, and a save in the current form keeps all of it.
  ASSERT_TRUE(doc->check_history());
  check_rebuilds(doc->changes(), heads);
  ASSERT_TRUE(doc->splice_text(*text, 0, 0, ">"));
  auto again = Document::load(doc->save());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->heads(), doc->heads());
  EXPECT_EQ(again->changes().size(), 5u);
  EXPECT_EQ(*again->text(*text), ">Hello, dear w\xc3\xb6rld");
}

// Edits, saves and loads in turn: every save holds the whole history, the
// same as a copy that never saved.
TEST(SavedForm, RepeatedSavesKeepTheWholeHistory) {
  std::mt19937_64 rng(5);
  Document live;
  auto t = *live.put_object(Document::root(), "t", ObjKind::text);
  auto l = *live.put_object(Document::root(), "l", ObjKind::list);
  Document doc = live.fork();
  bool several = false;
  for (int round = 0; round < 12; ++round) {
    for (int k = 0; k < 1 + round * 7; ++k) {
      std::string piece(1, static_cast<char>('a' + rng() % 26));
      std::size_t n = *live.length(t);
      ASSERT_TRUE(live.splice_text(t, rng() % (n + 1), 0, piece));
      ASSERT_TRUE(live.insert(l, 0, Scalar::i64(k)));
      live.commit();
    }
    ASSERT_TRUE(doc.merge(live));
    auto bytes = doc.save();
    // A history kept in several segments is saved as several segments.
    several |= segment_count(bytes) > 1;
    if (round % 3 == 2) {
      auto loaded = Document::load(bytes);
      ASSERT_TRUE(loaded) << loaded.error().text();
      doc = std::move(*loaded);
    }
    ASSERT_EQ(doc.heads(), live.heads()) << "round " << round;
    ASSERT_EQ(*doc.text(t), *live.text(t));
  }
  EXPECT_TRUE(several);
  auto loaded = Document::load(doc.save());
  ASSERT_TRUE(loaded);
  auto a = loaded->changes();
  auto b = live.changes();
  ASSERT_EQ(a.size(), b.size());
  Document replay = check_rebuilds(a, live.heads());
  // A copy built from the changes names objects its own way: find it by key.
  auto replayed = child(replay, Document::root(), "t");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(*replay.text(*replayed), *live.text(t));
}

// A long history saved for the first time is encoded in pieces side by
// side: three writers' interleaved edits of two texts (characters of one and
// several bytes, at random places) come back whole from it, the visible text
// read from where the pieces placed it, and stay whole through the saves
// that follow.
TEST(SavedForm, ALongHistorySavedInPiecesComesBackWhole) {
  std::mt19937_64 rng(21);
  Document base;
  const ObjId texts[] = {*base.put_object(Document::root(), "a", ObjKind::text),
                         *base.put_object(Document::root(), "b", ObjKind::text)};
  base.commit();
  std::vector<Document> writers;
  for (int k = 0; k < 3; ++k) writers.push_back(base.fork());
  const char* inserts[] = {"x", "yz", "\xc3\xa9", "a longer piece", "\xf0\x9f\x9a\x80"};
  auto edit = [&](Document& d) {
    const ObjId t = texts[rng() % 2];
    const std::size_t n = *d.length(t);
    const std::size_t pos = rng() % (n + 1);
    const std::size_t del = rng() % 4 == 0 ? std::min<std::size_t>(n - pos, rng() % 5) : 0;
    ASSERT_TRUE(d.splice_text(t, pos, del, inserts[rng() % 5]));
    d.commit();
  };
  for (int round = 0; round < 10; ++round) {
    for (auto& w : writers) {
      for (int k = 0; k < 300; ++k) edit(w);
    }
    ASSERT_TRUE(writers[round % 3].merge(writers[(round + 1) % 3]));
  }
  Document whole = base.fork();
  for (auto& w : writers) ASSERT_TRUE(whole.merge(w));
  ASSERT_GT(whole.change_count(), 8200u);
  auto check = [&](const std::vector<std::uint8_t>& bytes) {
    auto loaded = Document::load(bytes);
    ASSERT_TRUE(loaded) << loaded.error().text();
    for (const ObjId t : texts) ASSERT_EQ(*loaded->text(t), *whole.text(t));
    ASSERT_EQ(loaded->heads(), whole.heads());
    ASSERT_TRUE(loaded->check_history());
    auto a = loaded->changes();
    auto b = whole.changes();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].bytes, b[i].bytes) << i;
  };
  auto first = whole.save();
  EXPECT_GE(segment_count(first), 2u);
  check(first);
  // Saved again after a load, without the history decoded: the same bytes.
  auto loaded = Document::load(first);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->save(), first);
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 600; ++k) edit(whole);
    check(whole.save());
  }
}

// A long history's first save gives the same bytes whether its pieces (the
// history's segments, the ops of one large change, the large parts
// compressed in pieces, the state) are made on threads side by side or one
// after another, and they read back: for a history of one change per edit
// and for the same edits made as one change.
TEST(SavedForm, AFirstSaveIsTheSameWithThreadsOrWithout) {
  auto build = [](bool per_edit) {
    Document d(ActorId{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    const ObjId text = *d.put_object(Document::root(), "text", ObjKind::text);
    const ObjId list = *d.put_object(Document::root(), "list", ObjKind::list);
    d.commit(1'000);
    std::mt19937_64 rng(5);
    const char* inserts[] = {"typed ", "x", "d\xc3\xa9j\xc3\xa0", "\xf0\x9f\x9a\x80", "more"};
    // One change takes more edits to be large enough to be written in
    // pieces. Most edits replace a character and about half are followed by
    // a backspace, so that a piece's first text edit nearly always deletes
    // (written from where the edit before it left the cursor).
    for (int i = 0; i < (per_edit ? 9000 : 30000); ++i) {
      const std::size_t n = *d.length(text);
      const std::size_t at = rng() % (n + 1);
      const char* typed = inserts[rng() % 5];
      EXPECT_TRUE(
          d.splice_text(text, at, rng() % 4 != 0 ? std::min<std::size_t>(n - at, 1) : 0, typed));
      if (rng() % 2 == 0) {
        EXPECT_TRUE(d.splice_text(text, at, 1, ""));
      }
      if (i % 3 == 0) {
        const ObjId msg = *d.insert_object(list, *d.length(list), ObjKind::map);
        EXPECT_TRUE(d.put(msg, "id", Scalar::str("m" + std::to_string(i))));
      }
      // A paste that makes a part large enough to be compressed in pieces.
      if (i == 4500 && per_edit) {
        EXPECT_TRUE(d.splice_text(text, 0, 0, std::string(700'000, 'p')));
      }
      if (per_edit) d.commit(1'001 + i);
    }
    d.commit(10'000);
    return d;
  };
  for (const bool per_edit : {true, false}) {
    SCOPED_TRACE(per_edit ? "one change per edit" : "one change");
    detail::set_save_threads(true);
    Document one = build(per_edit);
    const auto with = one.save();
    detail::set_save_threads(false);
    Document two = build(per_edit);
    const auto without = two.save();
    detail::set_save_threads(std::nullopt);
    if (per_edit) {
      EXPECT_GE(segment_count(with), 2u);
    }
    EXPECT_TRUE(with == without);
    auto loaded = Document::load(without);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->heads(), two.heads());
    ASSERT_TRUE(loaded->check_history());
    EXPECT_EQ(loaded->changes().back().bytes, two.changes().back().bytes);
    const ObjId text = std::get<ObjRef>(**two.get(Document::root(), "text")).id;
    EXPECT_EQ(*loaded->text(text), *two.text(text));
  }
}

// A part of the saved form of a megabyte or more is compressed in pieces as
// one stream, which reads back whole (its checksum included).
TEST(SavedForm, ALargePartCompressedInPiecesReadsBack) {
  std::mt19937_64 rng(3);
  const char* words[] = {"the", "meeting", "moved", "d\xc3\xa9j\xc3\xa0", "vu", "ship", "it"};
  std::string pasted;
  while (pasted.size() < (std::size_t{1200} << 10)) {
    pasted += words[rng() % 7];
    pasted += rng() % 9 == 0 ? "\n" : " ";
  }
  Document d;
  auto t = *d.put_object(Document::root(), "t", ObjKind::text);
  ASSERT_TRUE(d.splice_text(t, 0, 0, pasted));
  d.commit();
  ASSERT_TRUE(d.splice_text(t, 12, 3, "and more"));
  d.commit();
  auto loaded = Document::load(d.save());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded->text(t), *d.text(t));
  ASSERT_TRUE(loaded->check_history());
  EXPECT_EQ(loaded->changes().front().bytes, d.changes().front().bytes);
}

// Text edits of every shape (typing, backspacing, deleting ranges that cross
// many runs, replacing) come back from a saved history exactly: the
// history's change hashes and the text agree with a copy that never saved.
TEST(SavedForm, TextEditsOfEveryShapeComeBackFromTheHistory) {
  std::mt19937_64 rng(11);
  Document live;
  auto t = *live.put_object(Document::root(), "t", ObjKind::text);
  live.commit();
  const char* inserts[] = {"", "a", "xy", "\xc3\xa9", "long piece of text"};
  for (int k = 0; k < 400; ++k) {
    std::size_t n = *live.length(t);
    std::size_t pos = rng() % (n + 1);
    std::size_t del = k % 7 == 0 ? std::min<std::size_t>(n - pos, rng() % 40) : 0;
    if (k % 5 == 1 && pos > 0) {  // backspace
      --pos;
      del = 1;
    }
    const char* ins = inserts[rng() % 5];
    if (del == 0 && *ins == '\0') ins = "z";
    ASSERT_TRUE(live.splice_text(t, pos, del, ins));
    if (rng() % 3 == 0) live.commit();
  }
  live.commit();
  auto loaded = Document::load(live.save());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded->text(t), *live.text(t));
  // Saved again after more edits and loaded again, it reads the same.
  ASSERT_TRUE(live.splice_text(t, 3, 2, "\xf0\x9f\x98\x80!"));
  live.commit();
  ASSERT_TRUE(loaded->merge(live));
  auto twice = Document::load(loaded->save());
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(*twice->text(t), *live.text(t));
  loaded = std::move(twice);
  auto changes = loaded->changes();
  ASSERT_EQ(changes.size(), live.changes().size());
  Document replay = check_rebuilds(changes, live.heads());
  EXPECT_EQ(*replay.text(*child(replay, Document::root(), "t")), *live.text(t));
}

// Texts edited by three copies at once (typing at the same places, deleting
// across each other's runs) and merged, one copy saved and loaded every
// round and edited again before its history is read: the history that copy
// gives out is the one a copy that never saved has, change for change.
TEST(SavedForm, TextAnchorsComeBackOverRandomEditsMergesAndLoads) {
  for (int seed = 0; seed < zarn::testing::seed_count(6); ++seed) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    Document base;
    const ObjId texts[] = {*base.put_object(Document::root(), "a", ObjKind::text),
                           *base.put_object(Document::root(), "b", ObjKind::text)};
    auto list = *base.put_object(Document::root(), "l", ObjKind::list);
    base.commit();
    std::vector<Document> copies;
    for (int k = 0; k < 3; ++k) copies.push_back(base.fork());
    auto edit = [&rng, &texts](Document& d) {
      const ObjId t = texts[rng() % 2];
      const std::size_t n = *d.length(t);
      // Often at the start, so that copies type at one place at once.
      const std::size_t pos = rng() % 4 == 0 ? 0 : rng() % (n + 1);
      std::size_t del = rng() % 3 == 0 ? std::min<std::size_t>(n - pos, rng() % 6) : 0;
      const char* inserts[] = {"", "x", "yz", "\xc3\xa9", "a longer piece"};
      const char* ins = inserts[rng() % 5];
      if (del == 0 && *ins == '\0') ins = "q";
      ASSERT_TRUE(d.splice_text(t, pos, del, ins));
    };
    for (int round = 0; round < 8; ++round) {
      for (auto& d : copies) {
        for (int k = 0; k < 12; ++k) {
          edit(d);
          if (rng() % 3 == 0) d.commit();
        }
        ASSERT_TRUE(d.insert(list, 0, Scalar::i64(round)));
        d.commit();
      }
      const std::size_t from = rng() % 3, to = rng() % 3;
      if (from != to) {
        ASSERT_TRUE(copies[to].merge(copies[from]));
      }
      auto loaded = Document::load(copies[0].save());
      ASSERT_TRUE(loaded) << loaded.error().text();
      copies[0] = std::move(*loaded);
      edit(copies[0]);
      copies[0].commit();
      ASSERT_TRUE(copies[0].merge(copies[1 + rng() % 2]));
    }
    Document live = base.fork();
    for (auto& d : copies) ASSERT_TRUE(live.merge(d));
    for (auto& d : copies) ASSERT_TRUE(d.merge(live));
    auto loaded = Document::load(copies[0].save());
    ASSERT_TRUE(loaded) << loaded.error().text();
    edit(*loaded);  // the texts grow before the history is first read
    loaded->commit();
    for (Document* d : {&copies[0], &*loaded}) {
      ASSERT_TRUE(d->check_history()) << "seed " << seed;
      Document replay;
      ASSERT_TRUE(replay.apply_changes(d->changes()));
      EXPECT_EQ(replay.heads(), d->heads()) << "seed " << seed;
      // A copy built from the changes names objects its own way: by key.
      for (int k = 0; k < 2; ++k) {
        auto t = child(replay, Document::root(), k == 0 ? "a" : "b");
        ASSERT_TRUE(t);
        EXPECT_EQ(*replay.text(*t), *d->text(texts[k]));
      }
    }
    EXPECT_EQ(copies[0].heads(), live.heads());
    EXPECT_EQ(copies[0].changes().size(), live.changes().size());
  }
}

// A stored body read in place (what a save writes the history from) gives
// what the checked decoder gives, op for op: bodies of random ops of every
// type, with strings of every size (characters of several bytes too),
// scalars of every kind, predecessors and deletion runs.
TEST(SavedForm, AStoredBodyReadInPlaceMatchesTheDecodedOne) {
  using detail::Op;
  using detail::OpType;
  std::mt19937_64 rng(17);
  const char* pieces[] = {"a", "word ", "\xc3\xa9", "\xf0\x9f\x9a\x80", "\xe2\x82\xac"};
  auto text = [&](std::size_t most) {
    std::string s;
    for (std::size_t n = rng() % (most + 1); n > 0; --n) s += pieces[rng() % 5];
    return s;
  };
  auto id = [&](bool nonzero) {
    detail::OpId v;
    v.counter = nonzero || rng() % 4 ? 1 + rng() % 300'000 : 0;
    if (v.counter != 0) v.actor = static_cast<std::uint32_t>(rng() % 3);
    return v;
  };
  auto scalar = [&]() -> Scalar {
    switch (rng() % 9) {
      case 0:
        return Scalar::null();
      case 1:
        return Scalar::boolean(rng() % 2 == 0);
      case 2:
        return Scalar::i64(static_cast<std::int64_t>(rng()) >> (rng() % 64));
      case 3:
        return Scalar::u64(rng() >> (rng() % 64));
      case 4:
        return Scalar::f64(static_cast<double>(rng() % 1000) / 7.0);
      case 5:
        return Scalar::counter(static_cast<std::int64_t>(rng() % 2000) - 1000);
      case 6:
        return Scalar::timestamp(static_cast<std::int64_t>(rng() >> 20));
      default:
        return Scalar::str(text(rng() % 2 ? 6 : 200));
    }
  };
  detail::OpViews views;
  for (int round = 0; round < testing::seed_count(300); ++round) {
    std::vector<Op> ops(1 + rng() % 12);
    for (Op& op : ops) {
      op.type = static_cast<OpType>(1 + rng() % 8);
      op.obj = id(false);
      switch (op.type) {
        case OpType::put:
        case OpType::put_obj:
        case OpType::del_key:
          op.key = text(4);
          for (auto n = rng() % 4; n > 0; --n) op.pred.push_back(id(true));
          break;
        default:
          op.ref = id(false);
          break;
      }
      if (op.type == OpType::put || op.type == OpType::insert || op.type == OpType::set_at) {
        op.value = scalar();
      }
      if (op.type == OpType::put_obj || op.type == OpType::insert_obj) {
        op.kind = static_cast<ObjKind>(rng() % 3);
      }
      if (op.type == OpType::splice) {
        op.text = text(rng() % 3 ? 8 : 400);
        if (op.text.empty()) op.ref = {};
        for (auto n = rng() % 5; n > 0; --n) {
          op.dels.push_back(detail::DelRun{id(true), static_cast<std::uint32_t>(1 + rng() % 90)});
        }
      }
    }
    std::vector<std::uint8_t> body;
    detail::encode_body(body, ops);
    std::vector<Op> plain;
    auto take = [&plain](const Op& op) { plain.push_back(op); };
    ASSERT_TRUE(detail::for_each_op(body, 3, take));
    std::size_t k = 0;
    const bool read = views.for_each(body, [&](const detail::OpView& v) {
      ASSERT_LT(k, plain.size());
      const Op& op = plain[k++];
      EXPECT_EQ(v.type, op.type);
      EXPECT_EQ(v.obj, op.obj);
      EXPECT_EQ(v.key, op.key);
      EXPECT_EQ(v.ref, op.ref);
      EXPECT_EQ(std::vector(v.pred.begin(), v.pred.end()), op.pred);
      EXPECT_EQ(v.text, op.text);
      EXPECT_EQ(v.text_len, op.text_len);
      EXPECT_EQ(v.width(), op.width());
      ASSERT_EQ(v.dels.size(), op.dels.size());
      for (std::size_t d = 0; d < op.dels.size(); ++d) {
        EXPECT_EQ(v.dels[d].start, op.dels[d].start);
        EXPECT_EQ(v.dels[d].len, op.dels[d].len);
      }
      if (op.type == OpType::put_obj || op.type == OpType::insert_obj) {
        EXPECT_EQ(v.kind, op.kind);
      }
      if (op.type == OpType::put || op.type == OpType::insert || op.type == OpType::set_at) {
        detail::Cols want, got;
        detail::put_scalar_cols(want, op.value);
        codec::put_bytes(got[detail::o_val], v.value_head);
        codec::put_chars(got[detail::o_str], v.value_str);
        EXPECT_EQ(got[detail::o_val], want[detail::o_val]);
        EXPECT_EQ(got[detail::o_str], want[detail::o_str]);
      }
    });
    EXPECT_TRUE(read);
    EXPECT_EQ(k, plain.size());
  }
}

// The bytes that repeat the one before them, counted eight at a time, are
// those a byte at a time finds: columns of every length of few values,
// runs and bytes with the top bit set.
TEST(SavedForm, RepeatedBytesAreCountedExactly) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> col(rng() % 70);
    const std::uint8_t values[] = {0, 1, 0x7f, 0x80, 0xff, static_cast<std::uint8_t>(rng())};
    for (auto& b : col) b = rng() % 3 == 0 && &b != col.data() ? *(&b - 1) : values[rng() % 6];
    std::size_t plain = 0;
    for (std::size_t i = 1; i < col.size(); ++i) plain += col[i] == col[i - 1];
    ASSERT_EQ(detail::repeats(col), plain) << round;
  }
}

// A stored value is written straight from its cell as it would be from the
// value it holds: every kind, strings kept inline and apart, numbers at
// their limits.
TEST(SavedForm, AValueIsWrittenFromItsCellAsFromTheValue) {
  std::vector<Value> values = {
      Scalar::null(),
      Scalar::boolean(true),
      Scalar::boolean(false),
      Scalar::i64(std::numeric_limits<std::int64_t>::min()),
      Scalar::i64(-1),
      Scalar::u64(std::numeric_limits<std::uint64_t>::max()),
      Scalar::f64(-0.0),
      Scalar::f64(std::numeric_limits<double>::quiet_NaN()),
      Scalar::f64(1e300),
      Scalar::counter(-5),
      Scalar::timestamp(1'700'000'000'123),
      ObjRef{ObjKind::text, ObjId{(std::uint64_t{1} << 40) + 3, 2}},
      ObjRef{ObjKind::list, ObjId{1, 0}},
  };
  for (std::size_t n : {0u, 1u, 14u, 15u, 200u}) {
    values.push_back(Scalar::str(std::string(n, 'a')));
    values.push_back(Scalar::str(std::string(n / 2, 'b') + "\xc3\xa9"));
  }
  for (const Value& v : values) {
    const detail::Cell cell(v);
    std::vector<std::uint8_t> want, got;
    detail::put_value(want, cell.value());
    detail::put_cell(got, cell);
    EXPECT_EQ(got, want);
  }
}

// The places of a history's characters, made by pieces side by side and
// joined, give each character's own offset whether they are asked for in
// the order they were placed (the quick way) or at random, and nothing for
// a character never placed.
TEST(SavedForm, TextPlacesFindEveryCharacterInAnyOrder) {
  std::mt19937_64 rng(29);
  const char* pieces[] = {"typed", "x", "\xc3\xa9", "\xf0\x9f\x9a\x80", " more "};
  struct Char {
    std::uint32_t actor;
    std::uint64_t counter, offset;
  };
  detail::TextPlaces all;
  std::vector<Char> chars;
  std::uint64_t base = 0;
  std::vector<std::uint64_t> next(3, 1);
  for (int piece = 0; piece < 4; ++piece) {
    detail::TextPlaces more;
    std::uint64_t at = 0;
    for (int edit = 0; edit < 400; ++edit) {
      const auto actor = static_cast<std::uint32_t>(rng() % 3);
      std::string text;
      for (auto n = 1 + rng() % 4; n > 0; --n) text += pieces[rng() % 5];
      if (rng() % 5 == 0) next[actor] += 1 + rng() % 3;  // characters placed elsewhere
      const std::uint64_t counter = next[actor];
      (piece == 0 ? all : more).add(actor, counter, at, text);
      std::uint64_t c = counter;
      for (std::size_t i = 0; i < text.size(); ++c) {
        chars.push_back({actor, c, base + at + i});
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
      }
      next[actor] = c;
      at += text.size();
    }
    if (piece > 0) all.append(std::move(more), base);
    base += at;
  }
  auto offset_of = [&all](std::uint32_t actor, std::uint64_t counter) {
    auto p = all.find(actor, counter);
    return p ? std::optional(p->offset + (p->ascii() ? counter - p->counter : 0)) : std::nullopt;
  };
  for (const Char& c : chars) ASSERT_EQ(offset_of(c.actor, c.counter), c.offset);
  std::shuffle(chars.begin(), chars.end(), rng);
  for (const Char& c : chars) ASSERT_EQ(offset_of(c.actor, c.counter), c.offset);
  EXPECT_FALSE(all.find(0, next[0] + 1));
  EXPECT_FALSE(all.find(3, 1));
}

// Every insert's anchor, told by the text it went into: texts built by
// inserts at random anchors with ids of three actors (equal counters
// included, so that ties go by actor, in an order unlike their indexes),
// and by deletions at random.
TEST(SavedForm, ATextTellsTheAnchorOfEveryInsert) {
  using detail::OpId;
  for (int seed = 0; seed < zarn::testing::seed_count(20); ++seed) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    const std::uint32_t rank[] = {2, 0, 1};
    auto greater = [&rank](OpId a, OpId b) {
      if (a.counter != b.counter) return a.counter > b.counter;
      return rank[a.actor] > rank[b.actor];
    };
    detail::TextSeq text;
    std::vector<OpId> chars;
    std::set<std::pair<std::uint32_t, std::uint64_t>> used;
    std::vector<std::pair<OpId, OpId>> anchors;  // (character, the one it went after)
    for (int k = 0; k < 300; ++k) {
      const OpId ref = chars.empty() || rng() % 6 == 0 ? OpId{} : chars[rng() % chars.size()];
      const auto actor = static_cast<std::uint32_t>(rng() % 3);
      const std::uint64_t counter = ref.counter + 1 + rng() % 3;
      const std::size_t n = 1 + rng() % 3;
      bool fresh = true;
      for (std::size_t i = 0; i < n; ++i) fresh = fresh && !used.contains({actor, counter + i});
      if (!fresh) continue;
      text.insert_remote(ref, OpId{counter, actor}, std::string(n, 'x'), greater);
      for (std::size_t i = 0; i < n; ++i) {
        used.insert({actor, counter + i});
        chars.push_back(OpId{counter + i, actor});
        anchors.emplace_back(chars.back(), i == 0 ? ref : OpId{counter + i - 1, actor});
      }
      if (rng() % 3 == 0) text.delete_remote(chars[rng() % chars.size()]);
    }
    const ObjId obj{1, 0};
    detail::AnchorGuide guide([&text, obj](ObjId o) { return o == obj ? &text : nullptr; },
                              greater);
    for (auto [c, anchor] : anchors) {
      auto told = guide.anchor(obj, c);
      ASSERT_TRUE(told) << "seed " << seed;
      EXPECT_EQ(told->counter, anchor.counter) << "seed " << seed << " at " << c.counter;
      EXPECT_EQ(told->actor, anchor.actor) << "seed " << seed << " at " << c.counter;
    }
    EXPECT_FALSE(guide.anchor(ObjId{2, 0}, chars[0]));  // not a text
  }
}

// A guide asked about several texts in turn (short ones it looks at again,
// a long one it keeps) tells each text's own anchors every time.
TEST(SavedForm, AGuideAskedAboutTextsInTurnTellsEachTheirOwn) {
  using detail::OpId;
  auto greater = [](OpId a, OpId b) {
    return a.counter != b.counter ? a.counter > b.counter : a.actor > b.actor;
  };
  // Short texts: typed from the start, then one character put at the start.
  detail::TextSeq a, c;
  a.insert_remote(OpId{}, OpId{1, 0}, "ab", greater);
  a.insert_remote(OpId{}, OpId{5, 1}, "x", greater);
  c.insert_remote(OpId{}, OpId{1, 0}, "cd", greater);
  c.insert_remote(OpId{}, OpId{7, 0}, "y", greater);
  // A long text: ten characters each put at the start.
  detail::TextSeq b;
  for (std::uint64_t k = 1; k <= 10; ++k) b.insert_remote(OpId{}, OpId{10 * k, 0}, "z", greater);
  const ObjId ia{1, 0}, ib{2, 0}, ic{3, 0};
  detail::AnchorGuide guide(
      [&](ObjId o) -> const detail::TextSeq* {
        return o == ia ? &a : o == ib ? &b : o == ic ? &c : nullptr;
      },
      greater);
  struct Ask {
    ObjId obj;
    OpId id;
    OpId anchor;
  };
  const Ask asks[] = {
      {ia, {5, 1}, {}}, {ia, {2, 0}, {1, 0}}, {ib, {20, 0}, {}}, {ia, {5, 1}, {}}, {ic, {7, 0}, {}},
      {ia, {5, 1}, {}}, {ic, {2, 0}, {1, 0}}, {ib, {30, 0}, {}}, {ic, {7, 0}, {}}, {ia, {1, 0}, {}},
  };
  for (std::size_t i = 0; i < std::size(asks); ++i) {
    auto told = guide.anchor(asks[i].obj, asks[i].id);
    ASSERT_TRUE(told) << "ask " << i;
    EXPECT_EQ(told->counter, asks[i].anchor.counter) << "ask " << i;
    EXPECT_EQ(told->actor, asks[i].anchor.actor) << "ask " << i;
  }
}

// A saved form's state, decompressed, and what follows it (the layout of
// versions 3 and later), and a saved form made again around another state.
struct StateParts {
  std::uint8_t version = 0;
  std::vector<std::uint8_t> state;
  std::vector<std::uint8_t> rest;  // the history segments, without the checksum
};

StateParts split_state(const std::vector<std::uint8_t>& saved) {
  std::size_t at = 5;
  auto uvar = [&saved, &at] { return read_uvar(saved, at); };
  StateParts p;
  p.version = saved[4];
  p.state.resize(uvar());
  const std::size_t zlen = uvar();
  uLongf got = p.state.size();
  if (uncompress(p.state.data(), &got, saved.data() + at, zlen) != Z_OK) p.state.clear();
  p.rest.assign(saved.begin() + static_cast<long>(at + zlen), saved.end() - 32);
  return p;
}

std::vector<std::uint8_t> join_state(const StateParts& p, const std::vector<std::uint8_t>& state) {
  std::vector<std::uint8_t> out = {'Z', 'C', 'R', 'D', p.version};
  auto put = [&out](std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  std::vector<std::uint8_t> z(compressBound(state.size()));
  uLongf zl = z.size();
  compress(z.data(), &zl, state.data(), state.size());
  put(state.size());
  put(zl);
  out.insert(out.end(), z.begin(), z.begin() + static_cast<long>(zl));
  out.insert(out.end(), p.rest.begin(), p.rest.end());
  out.resize(out.size() + 32);
  const auto sum = zarn::sha256(std::span(out).first(out.size() - 32));
  std::copy(sum.begin(), sum.end(), out.end() - 32);
  return out;
}

// Reads everything reachable from `obj`; false when a read fails or the
// objects nest deeper than any this document has (an object inside itself).
bool reads_whole(const Document& doc, ObjId obj, int depth = 0) {
  auto kind = doc.kind(obj);
  if (!kind || depth > 6) return false;
  if (*kind == ObjKind::text) return doc.text(obj).has_value();
  auto inside = [&](const Result<std::optional<Value>>& v) {
    if (!v) return false;
    const auto* r = *v ? std::get_if<ObjRef>(&**v) : nullptr;
    return !r || reads_whole(doc, r->id, depth + 1);
  };
  if (*kind == ObjKind::map) {
    auto keys = doc.keys(obj);
    if (!keys) return false;
    for (const auto& k : *keys) {
      if (!inside(doc.get(obj, k)) || !doc.get_all(obj, k)) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < *doc.length(obj); ++i) {
    if (!inside(doc.get_at(obj, i))) return false;
  }
  return true;
}

// Every state made by flipping `flips` in one byte of the state, sealed again:
// each is refused, or loads, reads whole and saves into a form that loads.
// Some of each must happen, or the flips did not test the checks.
void expect_flips_refused_or_read_whole(const StateParts& parts,
                                        std::initializer_list<std::uint8_t> flips) {
  std::size_t loaded = 0, refused = 0;
  for (std::size_t i = 0; i < parts.state.size(); ++i) {
    for (std::uint8_t flip : flips) {
      auto state = parts.state;
      state[i] ^= flip;
      auto doc = Document::load(join_state(parts, state));
      if (!doc) {
        ++refused;
        continue;
      }
      ++loaded;
      EXPECT_TRUE(reads_whole(*doc, Document::root())) << "byte " << i << " flip " << int(flip);
      auto again = Document::load(doc->save());
      EXPECT_TRUE(again) << "byte " << i << " flip " << int(flip) << " "
                         << (again ? "" : again.error().text());
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(loaded, 0u);
}

// A saved form's state rewritten byte by byte (compressed again and sealed
// with a fresh hash, as a hostile file would be): each one either loads or is
// refused, never read out of bounds, and what loads can be read and saved.
TEST(SavedForm, AHostileStateIsRefusedOrReadSafely) {
  Document d;
  auto msgs = *d.put_object(Document::root(), "messages", ObjKind::map);
  auto list = *d.put_object(msgs, "c", ObjKind::list);
  auto m = *d.insert_object(list, 0, ObjKind::map);
  ASSERT_TRUE(d.put(m, "id", Scalar::str("m1")));
  auto t = *d.put_object(m, "text", ObjKind::text);
  ASSERT_TRUE(d.splice_text(t, 0, 0, "hello world"));
  ASSERT_TRUE(d.insert(list, 1, Scalar::i64(-7)));
  d.commit();
  Document other = d.fork();
  ASSERT_TRUE(other.put(m, "id", Scalar::str("m2")));  // a conflict
  ASSERT_TRUE(d.put(m, "id", Scalar::str("m3")));
  ASSERT_TRUE(d.splice_text(t, 2, 4, ""));
  ASSERT_TRUE(d.delete_at(list, 1));
  d.commit();
  ASSERT_TRUE(d.merge(other));
  const auto saved = d.save();

  const auto parts = split_state(saved);
  const std::vector<std::uint8_t>& raw = parts.state;
  ASSERT_FALSE(raw.empty());
  ASSERT_TRUE(Document::load(join_state(parts, raw)));  // the rebuilding itself is sound

  expect_flips_refused_or_read_whole(parts, {0x01, 0x02, 0x04, 0x80, 0xff});
  for (std::size_t n = 0; n < raw.size(); ++n) {
    auto doc = Document::load(join_state(
        parts, std::vector<std::uint8_t>(raw.begin(), raw.begin() + static_cast<long>(n))));
    EXPECT_FALSE(doc) << "cut at " << n;
  }
}

// A workspace of two writers whose channels hold messages made far apart
// in the object table (loading checks most references to them together, at
// the end) and whose objects are not listed in id order (the second writer's
// come after the first's): every damaged state is refused or reads whole.
TEST(SavedForm, AHostileWorkspaceStateIsRefusedOrReadSafely) {
  Document a(ActorId{1});
  auto msgs = *a.put_object(Document::root(), "messages", ObjKind::map);
  std::vector<ObjId> lists = {*a.put_object(msgs, "c1", ObjKind::list),
                              *a.put_object(msgs, "c2", ObjKind::list)};
  a.commit();
  Document b = a.fork(ActorId{2});
  for (int i = 0; i < 12; ++i) {
    auto list = lists[static_cast<std::size_t>(i % 2)];
    auto m = *a.insert_object(list, *a.length(list), ObjKind::map);
    ASSERT_TRUE(a.put(m, "id", Scalar::str("m" + std::to_string(i))));
    auto t = *a.put_object(m, "text", ObjKind::text);
    ASSERT_TRUE(a.splice_text(t, 0, 0, "n\xc3\xa9 " + std::to_string(i)));
    a.commit();
  }
  auto bm = *b.insert_object(lists[0], 0, ObjKind::map);
  ASSERT_TRUE(b.put(bm, "id", Scalar::str("from b")));
  b.commit();
  ASSERT_TRUE(a.merge(b));
  ASSERT_TRUE(a.delete_at(lists[1], 2));
  a.commit();

  const auto parts = split_state(a.save());
  ASSERT_FALSE(parts.state.empty());
  {
    auto doc = Document::load(join_state(parts, parts.state));
    ASSERT_TRUE(doc);  // the rebuilding itself is sound
    EXPECT_EQ(*doc->length(lists[0]), 7u);
  }
  expect_flips_refused_or_read_whole(parts, {0x01, 0x02, 0x10, 0x80, 0xff});
}

}  // namespace
}  // namespace zarn::crdt
