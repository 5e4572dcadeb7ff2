/*
 * Tests the docsync wire format by round-tripping heads and change batches through encoding and
 * decoding. It checks that large batches split into frames no bigger than kMaxFrame, and that
 * malformed bodies and headers are refused. some_changes builds a document from n committed puts.
 * decode_frame parses a whole frame by reading the fixed-size header first and then decoding the
 * rest as the body.
 */
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "docsync/wire.hpp"

namespace zarn::docsync {
namespace {

// Each put is committed on its own, so n puts yield n changes with keys "k0" to "k(n-1)".
std::vector<crdt::EncodedChange> some_changes(int n) {
  crdt::Document d;
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(d.put(crdt::ObjId::root(), "k" + std::to_string(i), crdt::Scalar::i64(i)));
    d.commit();
  }
  return d.changes();
}

// read_header returns the kind and the declared body length; requiring that length to equal the
// bytes after the header means a frame carries no slack.
Message decode_frame(const std::vector<std::uint8_t>& f) {
  auto h = read_header(std::span<const std::uint8_t, kFrameHeader>(f.data(), kFrameHeader));
  EXPECT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->second, f.size() - kFrameHeader);
  auto m = decode_body(h->first, std::span(f).subspan(kFrameHeader));
  EXPECT_TRUE(m) << m.error().text();
  return *m;
}

TEST(Wire, HeadsAndChangesRoundTripAndHashesAreTheDocumentsOwn) {
  crdt::Document d;
  ASSERT_TRUE(d.put(crdt::ObjId::root(), "a", crdt::Scalar::str("x")));
  const auto heads = d.heads();
  // The exchange checks hashes itself; they must agree with the document's.
  EXPECT_EQ(zarn::sha256(d.changes().at(0).bytes), heads.at(0));
  auto hm = std::get<HeadsMsg>(decode_frame(encode_heads(heads)));
  EXPECT_EQ(hm.heads, heads);

  const auto changes = some_changes(50);
  auto frames = encode_changes(changes);
  // Fifty small changes fit one batch, so they come back as a single frame in their original
  // order.
  ASSERT_EQ(frames.size(), 1u);
  auto cm = std::get<ChangesMsg>(decode_frame(frames[0]));
  ASSERT_EQ(cm.changes.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(cm.changes[i].bytes, changes[i].bytes);
  // An empty change list produces no frames at all, not one empty frame.
  EXPECT_TRUE(encode_changes({}).empty());
}

TEST(Wire, LargeBatchesSplitBelowTheLimit) {
  std::vector<crdt::EncodedChange> big(5);
  // Each change is half the batch budget, so no two of them can share a frame.
  for (auto& c : big) c.bytes.assign(kBatchBytes / 2, 7);
  auto frames = encode_changes(big);
  EXPECT_EQ(frames.size(), 5u);  // two halves plus headers do not fit one batch
  std::size_t total = 0;
  for (auto& f : frames) {
    EXPECT_LE(f.size(), kMaxFrame);
    total += std::get<ChangesMsg>(decode_frame(f)).changes.size();
  }
  EXPECT_EQ(total, 5u);
}

TEST(Wire, MalformedFramesAreRefused) {
  auto good = encode_changes(some_changes(2)).at(0);
  // The header is dropped so each case below can be passed straight to decode_body.
  std::vector<std::uint8_t> body(good.begin() + kFrameHeader, good.end());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
  };
  auto forged = body;
  forged[4] ^= 1;  // first byte of the first claimed hash
  auto flipped = body;
  flipped.back() ^= 1;  // a byte of the last change
  const std::vector<std::uint8_t> cut(body.begin(), body.end() - 1);
  auto extra = body;
  extra.push_back(0);
  // Two bytes are too short to hold a count.
  const std::vector<std::uint8_t> no_count(2, 1);
  auto huge_count = body;
  huge_count[3] = 0x7f;
  const Case cases[] = {{"forged hash", forged},
                        {"changed byte", flipped},
                        {"truncated", cut},
                        {"trailing byte", extra},
                        {"count beyond the frame", huge_count},
                        {"no count", no_count}};
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_body(FrameKind::changes, c.body)) << c.what;
  }
  EXPECT_FALSE(decode_body(FrameKind::heads, std::vector<std::uint8_t>(33)));

  // The first header byte is the frame kind, and 9 is not one of the known kinds.
  std::array<std::uint8_t, kFrameHeader> unknown{9, 0, 0, 0, 0};
  EXPECT_EQ(read_header(unknown).error(), (Error{Errc::malformed_frame, "unknown frame kind 9"}));
  // A length with every bit set declares a body far beyond kMaxFrame, so the header is refused
  // before any body is read.
  std::array<std::uint8_t, kFrameHeader> oversized{2, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(read_header(oversized).error().code, Errc::frame_too_large);
}

}  // namespace
}  // namespace zarn::docsync
