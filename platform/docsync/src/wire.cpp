/*
 * Encodes and decodes the document frames. A heads frame holds 32-byte hashes. A changes frame
 * holds a count and, for each change, its SHA-256, a 32-bit length and its bytes. read_header
 * checks a header's kind and size before its body is read, and decode_body then checks every
 * length and every hash against the body. All integers are little-endian 32 bits, as in the frame
 * header.
 */
#include "docsync/wire.hpp"

#include <cstring>

#include "base/sha256.hpp"
#include "framing.hpp"

namespace zarn::docsync {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<std::uint8_t> encode_heads(std::span<const crdt::ChangeHash> heads) {
  auto out = frame(FrameKind::heads, heads.size() * 32);
  for (const auto& h : heads) out.insert(out.end(), h.begin(), h.end());
  return out;
}

std::vector<std::vector<std::uint8_t>> encode_changes(
    std::span<const crdt::EncodedChange> changes) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t i = 0;
  while (i < changes.size()) {
    // size starts at 4 for the count, and each change adds 36 (hash and length) plus its bytes;
    // three changes of 100 bytes make 412.
    std::size_t end = i, size = 4;
    // The first change of a batch is always taken, so a change larger than kBatchBytes still gets
    // its own frame and the loop advances.
    while (end < changes.size() &&
           (end == i || size + 36 + changes[end].bytes.size() <= kBatchBytes)) {
      size += 36 + changes[end].bytes.size();
      ++end;
    }
    auto out = frame(FrameKind::changes, size);
    put_u32(out, static_cast<std::uint32_t>(end - i));
    for (; i < end; ++i) {
      const auto& b = changes[i].bytes;
      const auto h = zarn::sha256(b);
      out.insert(out.end(), h.begin(), h.end());
      put_u32(out, static_cast<std::uint32_t>(b.size()));
      out.insert(out.end(), b.begin(), b.end());
    }
    frames.push_back(std::move(out));
  }
  return frames;
}

Result<std::pair<FrameKind, std::size_t>> read_header(
    std::span<const std::uint8_t, kFrameHeader> header) {
  const std::uint8_t kind = header[0];
  // Any kind in the range heads through user passes here, the blob kinds included; decode_body
  // takes only the two document kinds.
  if (kind < static_cast<std::uint8_t>(FrameKind::heads) ||
      kind > static_cast<std::uint8_t>(FrameKind::user)) {
    return malformed("unknown frame kind " + std::to_string(kind));
  }
  const std::size_t len = get_u32(header.data() + 1);
  // The size is refused before a body buffer is made for it.
  if (len > kMaxFrame) {
    return fail(Errc::frame_too_large,
                "frame of " + std::to_string(len) + " bytes is over the limit");
  }
  return std::pair{static_cast<FrameKind>(kind), len};
}

Result<Message> decode_body(FrameKind kind, std::span<const std::uint8_t> body) {
  if (kind == FrameKind::heads) {
    // An empty body is a frame of zero heads.
    if (body.size() % 32 != 0) return malformed("heads frame of a partial hash");
    HeadsMsg m;
    m.heads.resize(body.size() / 32);
    for (std::size_t i = 0; i < m.heads.size(); ++i) {
      std::memcpy(m.heads[i].data(), body.data() + 32 * i, 32);
    }
    return m;
  }
  if (kind != FrameKind::changes) return malformed("not a document frame");
  if (body.size() < 4) return malformed("changes frame without a count");
  const std::uint32_t count = get_u32(body.data());
  std::size_t at = 4;
  ChangesMsg m;
  // Each change takes at least 36 bytes, so a count cannot reserve more
  // than the frame holds.
  if (count > (body.size() - 4) / 36) return malformed("changes frame count too large");
  m.changes.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // at never passes body.size(), so the remaining size cannot wrap, and comparing against it
    // keeps a huge len from overflowing.
    if (body.size() - at < 36) return malformed("changes frame truncated");
    crdt::ChangeHash claimed{};
    std::memcpy(claimed.data(), body.data() + at, 32);
    const std::size_t len = get_u32(body.data() + at + 32);
    at += 36;
    if (body.size() - at < len) return malformed("change bytes truncated");
    crdt::EncodedChange c;
    c.bytes.assign(body.begin() + static_cast<std::ptrdiff_t>(at),
                   body.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    // One wrong hash fails the whole frame, so no change of that frame is returned.
    if (zarn::sha256(c.bytes) != claimed) return malformed("change hash does not match its bytes");
    m.changes.push_back(std::move(c));
  }
  if (at != body.size()) return malformed("bytes after the last change");
  return m;
}

}  // namespace zarn::docsync
