/*
 * Tests the media frame wire format and the stream reader. A golden frame pins the exact bytes, a
 * table checks the limits that validation and encoding share, and hand-built inputs check what
 * decoding refuses. Random frames check round trips and that damaged bytes never decode to a
 * different frame. An in-memory stream drives the length-prefixed reader through skipped,
 * delivered and fatal lengths.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "media/frame.hpp"

namespace chat {
namespace {

using Bytes = std::vector<std::uint8_t>;

MediaFrame golden_frame() {
  MediaFrame f;
  f.name = "u_1";
  f.sequence = 7;
  f.kind = MediaKind::Microphone;
  f.timestamp = {1, 500'000'000};
  return f;
}

// The layout is kind (1 byte), sequence (8), milliseconds (8), name length (2), name, then payload
// length (4), all little-endian: 23 fixed bytes plus the 3-byte name gives 26.
const Bytes kGolden = {0x00,                                            // kind
                       0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // sequence
                       0xDC, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1500 ms
                       0x03, 0x00,                                      // name length
                       0x75, 0x5F, 0x31,                                // "u_1"
                       0x00, 0x00, 0x00, 0x00};                         // payload length

TEST(MediaFrame, KindLabels) {
  EXPECT_EQ(media_kind_label(MediaKind::Microphone), "Microphone");
  EXPECT_EQ(media_kind_label(MediaKind::Camera), "Camera");
  EXPECT_EQ(media_kind_label(MediaKind::Screen), "Screen sharing");
  // A kind past the three known ones has an empty label.
  EXPECT_EQ(media_kind_label(static_cast<MediaKind>(3)), "");
  // 23 fixed bytes + a 256-byte name + the 2'097'152-byte payload limit = 2'097'431, the largest
  // encodable frame.
  EXPECT_EQ(MEDIA_STREAM_FRAME_LIMIT, 2'097'431u);
}

TEST(MediaFrame, EncodesToTheExactBytes) {
  auto encoded = encode_media_frame(golden_frame());
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, kGolden);

  auto decoded = decode_media_frame(kGolden);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, golden_frame());

  // Sub-millisecond time is dropped on the wire.
  MediaFrame fine = golden_frame();
  fine.timestamp.nanoseconds = 500'999'999;
  // 500'999'999 ns truncates to 500 ms, the same 1500 ms as the golden frame.
  EXPECT_EQ(*encode_media_frame(fine), kGolden);

  // Every field in its place, with a payload and the other kinds.
  MediaFrame big;
  big.name = "é";
  big.payload = {0xAA, 0xBB};
  big.sequence = 0x0102030405060708ull;
  big.kind = MediaKind::Screen;
  big.timestamp = {0, 2'000'000};
  // Kind 2, the sequence reversed into little-endian, 2 ms, name length 2, "é" as two UTF-8 bytes,
  // payload length 2, then the payload: 27 bytes.
  const Bytes expected = {0x02, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                          0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                          0x00, 0xC3, 0xA9, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB};
  EXPECT_EQ(*encode_media_frame(big), expected);
  EXPECT_EQ(*decode_media_frame(expected), big);

  auto prefixed = encode_media_stream_frame(golden_frame());
  ASSERT_TRUE(prefixed);
  // The stream prefix is the 26-byte frame length in 4 little-endian bytes.
  Bytes with_prefix = {26, 0, 0, 0};
  with_prefix.insert(with_prefix.end(), kGolden.begin(), kGolden.end());
  EXPECT_EQ(*prefixed, with_prefix);
  EXPECT_EQ(media_stream_prefix(0x01020304), (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
}

TEST(MediaFrame, ValidityLimits) {
  // The largest 64-bit millisecond count is 18'446'744'073'709'551'615, which splits into these
  // seconds plus 615 ms; the cases below sit just inside and just past that bound.
  constexpr std::uint64_t kMaxSeconds = 18'446'744'073'709'551ull;
  struct Case {
    const char* what;
    std::size_t name_len;
    std::size_t payload_len;
    MediaTimestamp timestamp;
    bool valid;
  };
  const Case cases[] = {
      {"one-byte name", 1, 0, {0, 0}, true},
      {"256-byte name", 256, 0, {0, 0}, true},
      {"257-byte name", 257, 0, {0, 0}, false},
      {"empty name", 0, 0, {0, 0}, false},
      {"payload at the limit", 3, MEDIA_PAYLOAD_LIMIT, {0, 0}, true},
      {"payload one byte over", 3, MEDIA_PAYLOAD_LIMIT + 1, {0, 0}, false},
      {"largest timestamp", 3, 0, {kMaxSeconds, 615'999'999}, true},
      {"sum overflows", 3, 0, {kMaxSeconds, 616'000'000}, false},
      {"product overflows", 3, 0, {kMaxSeconds + 1, 0}, false},
      {"largest seconds", 3, 0, {std::numeric_limits<std::uint64_t>::max(), 0}, false},
      {"nanoseconds of a whole second", 3, 0, {0, 1'000'000'000}, false},
  };
  for (const Case& c : cases) {
    MediaFrame f;
    f.name.assign(c.name_len, 'a');
    f.payload.assign(c.payload_len, 0x5A);
    f.timestamp = c.timestamp;
    EXPECT_EQ(validate_media_frame(f), c.valid) << c.what;
    auto encoded = encode_media_frame(f);
    EXPECT_EQ(encoded.has_value(), c.valid) << c.what;
    EXPECT_EQ(encode_media_stream_frame(f).has_value(), c.valid) << c.what;
    if (encoded) {
      // Every valid frame encodes to the 23 fixed bytes plus its name and payload.
      EXPECT_EQ(encoded->size(), 23 + c.name_len + c.payload_len) << c.what;
      auto back = decode_media_frame(*encoded);
      ASSERT_TRUE(back) << c.what;
      EXPECT_EQ(back->name, f.name) << c.what;
      EXPECT_EQ(back->payload, f.payload) << c.what;
      EXPECT_EQ(back->timestamp.seconds, f.timestamp.seconds) << c.what;
      // Only whole milliseconds come back.
      EXPECT_EQ(back->timestamp.nanoseconds, f.timestamp.nanoseconds / 1'000'000 * 1'000'000)
          << c.what;
    }
  }
  // The kind is not looked at by the rule.
  MediaFrame odd = golden_frame();
  odd.kind = static_cast<MediaKind>(9);
  // Validation accepts kind 9 although decoding refuses kinds 3 and up.
  EXPECT_TRUE(validate_media_frame(odd));
  // A name that is not UTF-8 never reaches the wire (the receiver would drop it).
  MediaFrame bad_name = golden_frame();
  bad_name.name = "u_\xFF";
  EXPECT_FALSE(validate_media_frame(bad_name));
  EXPECT_FALSE(encode_media_frame(bad_name));
}

// Builds an encoded frame by hand, so that fields can disagree.
Bytes raw_frame(std::uint8_t kind, std::uint64_t millis, const Bytes& name, std::uint32_t p_field,
                std::size_t payload_len) {
  // The 19 bytes before the name hold kind, sequence, milliseconds and name length; b[1] = 1 sets
  // the sequence to 1.
  Bytes b(19);
  b[0] = kind;
  b[1] = 1;
  for (int i = 0; i < 8; ++i) b[9 + i] = static_cast<std::uint8_t>(millis >> (8 * i));
  b[17] = static_cast<std::uint8_t>(name.size());
  // The name length is written from name.size(), so the field matches the bytes given.
  b[18] = static_cast<std::uint8_t>(name.size() >> 8);
  b.insert(b.end(), name.begin(), name.end());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(p_field >> (8 * i)));
  // payload_len may differ from p_field, so the declared and actual payload sizes can disagree.
  b.resize(b.size() + payload_len, 0x11);
  return b;
}

TEST(MediaFrame, MalformedInputDecodesToNothing) {
  const Bytes name3 = {'u', '_', '1'};
  Bytes name257(257, 'a');
  Bytes name256(256, 'a');
  Bytes long_field = kGolden;
  // 19 + 16 = 35 bytes would be needed, more than the 26 present.
  long_field[17] = 0x10;  // n = 16 in a 26-byte input
  Bytes name_claims_rest = kGolden;
  name_claims_rest[17] = 7;  // 19 + 7 = 26: the name fits, its length field does not
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty input", {}},
      {"kind 3",
       [] {
         Bytes b = kGolden;
         b[0] = 3;
         return b;
       }()},
      {"kind 3 alone", {3}},
      {"kind 255",
       [] {
         Bytes b = kGolden;
         b[0] = 0xFF;
         return b;
       }()},
      {"shorter than the fixed fields", Bytes(kGolden.begin(), kGolden.begin() + 18)},
      {"name runs past the end", long_field},
      {"name not UTF-8", raw_frame(0, 0, {0xC0, 0x80}, 0, 0)},
      {"name is a lone surrogate", raw_frame(0, 0, {0xED, 0xA0, 0x80}, 0, 0)},
      {"empty name", raw_frame(0, 0, {}, 0, 0)},
      {"257-byte name", raw_frame(1, 0, name257, 0, 0)},
      {"no room for the payload length", name_claims_rest},
      {"payload length over the limit",
       raw_frame(0, 0, name3, static_cast<std::uint32_t>(MEDIA_PAYLOAD_LIMIT + 1), 0)},
      {"payload runs past the end", raw_frame(0, 0, name3, 5, 4)},
      {"last byte removed", Bytes(kGolden.begin(), kGolden.end() - 1)},
      {"one byte appended",
       [] {
         Bytes b = kGolden;
         b.push_back(0);
         return b;
       }()},
  };
  // Each case must fail; the two cases around the golden size show decoding wants the exact
  // length, neither shorter nor longer.
  for (const Case& c : cases) EXPECT_FALSE(decode_media_frame(c.bytes)) << c.what;

  // The largest millisecond count decodes; the rebuilt time is always valid.
  auto top =
      decode_media_frame(raw_frame(2, std::numeric_limits<std::uint64_t>::max(), name3, 0, 0));
  ASSERT_TRUE(top);
  // 18'446'744'073'709'551'615 ms splits into these seconds and 615 ms.
  EXPECT_EQ(top->timestamp.seconds, 18'446'744'073'709'551ull);
  EXPECT_EQ(top->timestamp.nanoseconds, 615'000'000u);
  EXPECT_EQ(top->kind, MediaKind::Screen);
  // The largest name, 256 bytes, is still accepted by decoding.
  EXPECT_TRUE(decode_media_frame(raw_frame(0, 0, name256, 0, 0)));
}

TEST(MediaFrame, RandomFramesRoundTripAndRandomBytesNeverDecodeWrongly) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 2000; ++i) {
    MediaFrame f;
    // Names of 1 to 256 copies of one letter are always valid, so encoding must succeed.
    f.name.assign(1 + rng() % 256, static_cast<char>('a' + rng() % 26));
    f.payload.resize(rng() % 512);
    for (auto& b : f.payload) b = static_cast<std::uint8_t>(rng());
    f.sequence = rng();
    f.kind = static_cast<MediaKind>(rng() % 3);
    // Whole-millisecond times under 10^12 seconds survive the round trip exactly and cannot
    // overflow.
    f.timestamp = {rng() % 1'000'000'000'000ull,
                   static_cast<std::uint32_t>(rng() % 1000) * 1'000'000};
    auto encoded = encode_media_frame(f);
    ASSERT_TRUE(encoded);
    auto back = decode_media_frame(*encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
    // Damaged copies either give nothing or a frame that encodes to the same bytes.
    Bytes damaged = *encoded;
    // XOR with 1..255 always changes the chosen byte; the next line also drops 0 to 2 trailing
    // bytes.
    damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    damaged.resize(damaged.size() - rng() % 3);
    if (auto d = decode_media_frame(damaged)) {
      // Any decode that succeeds must re-encode to the damaged bytes themselves, so no two byte
      // strings decode to the same frame.
      EXPECT_EQ(*encode_media_frame(*d), damaged);
    }
  }
}

// An in-memory stream for the reader.
struct MemoryStream {
  Bytes data;
  std::size_t pos = 0;
  std::size_t reads = 0;
  bool read(std::span<std::uint8_t> out) {
    ++reads;
    // A short read consumes what is left and fails, as a stream ending mid-read would.
    if (data.size() - pos < out.size()) {
      pos = data.size();
      return false;
    }
    std::memcpy(out.data(), data.data() + pos, out.size());
    pos += out.size();
    return true;
  }
  void prefix(std::uint32_t len) {
    auto p = media_stream_prefix(len);
    data.insert(data.end(), p.begin(), p.end());
  }
  void frame(const Bytes& encoded) {
    prefix(static_cast<std::uint32_t>(encoded.size()));
    data.insert(data.end(), encoded.begin(), encoded.end());
  }
};

std::pair<std::vector<MediaFrame>, std::expected<void, MediaStreamError>> read_all(
    MemoryStream& s, std::size_t stop_after = 0) {
  std::vector<MediaFrame> frames;
  auto end = read_media_stream([&](std::span<std::uint8_t> out) { return s.read(out); },
                               [&](MediaFrame f) {
                                 frames.push_back(std::move(f));
                                 // Returning false asks the reader to stop after this frame;
                                 // stop_after 0 never stops early.
                                 return stop_after == 0 || frames.size() < stop_after;
                               });
  return {std::move(frames), std::move(end)};
}

TEST(MediaStream, LengthPrefixesAndTheirLimits) {
  MediaFrame largest;
  largest.name.assign(256, 'n');
  largest.payload.assign(MEDIA_PAYLOAD_LIMIT, 0x42);
  largest.sequence = 9;
  auto largest_bytes = *encode_media_frame(largest);
  ASSERT_EQ(largest_bytes.size(), MEDIA_STREAM_FRAME_LIMIT);

  MemoryStream s;
  // A zero length is skipped without reading a frame.
  s.prefix(0);                  // skipped
  s.frame(kGolden);             // delivered
  // The three bytes are a well-formed length with an undecodable body: the frame is dropped and
  // reading goes on.
  s.frame({0x03, 0x01, 0x02});  // undecodable: skipped
  s.frame(largest_bytes);       // the largest length is read and decoded
  s.prefix(0);
  // One byte over the limit, 2'097'432, ends reading with an error before any body is read.
  s.prefix(static_cast<std::uint32_t>(MEDIA_STREAM_FRAME_LIMIT + 1));  // stops the reader
  s.frame(kGolden);                                                    // never read
  auto [frames, end] = read_all(s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], golden_frame());
  EXPECT_EQ(frames[1], largest);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "media frame too large: 2097432");
  // Everything up to and including the oversized prefix was read; the last prefixed frame (4 + 26
  // bytes) was not.
  EXPECT_EQ(s.pos, s.data.size() - kGolden.size() - 4);

  // The end of the stream, inside a prefix or inside a frame, ends reading quietly.
  for (std::size_t cut : {0, 2, 4 + 3, 4 + 25}) {
    MemoryStream t;
    t.frame(kGolden);
    t.frame(kGolden);
    // The first frame stays whole; cut 0 ends on its boundary, 2 inside the next prefix, 7 three
    // bytes into the next body, 29 one byte short of it.
    t.data.resize(4 + 26 + cut);
    auto [got, tend] = read_all(t);
    EXPECT_TRUE(tend) << cut;
    EXPECT_EQ(got.size(), 1u) << cut;
  }

  // A consumer that says stop ends reading after that frame.
  MemoryStream u;
  for (int i = 0; i < 5; ++i) u.frame(kGolden);
  // Stopping early is not an error: two frames and success.
  auto [got, uend] = read_all(u, 2);
  EXPECT_TRUE(uend);
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace chat
