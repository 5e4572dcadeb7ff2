#pragma once

// The document exchange's bytes on the wire. Each side of a connection opens
// one stream to the other; a stream starts with the four-byte hello ("ZDX"
// and the protocol version), then carries frames: a kind byte, a 32-bit
// little-endian length and that many bytes.
//
//   heads    the sender's heads, 32 bytes each
//   changes  a count (u32), then per change its hash (32 bytes), its length
//            (u32) and its encoded bytes; the hash must be the SHA-256 of the
//            bytes
//
// Attachment bytes and the sender's user travel in frames of their own
// (docsync/blob_wire.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "crdt/document.hpp"
#include "docsync/error.hpp"

namespace zarn::docsync {

inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::array<std::uint8_t, 4> kHello{'Z', 'D', 'X', kProtocolVersion};
inline constexpr std::size_t kFrameHeader = 5;
// Larger frames are refused; catching up is split into frames of at most
// kBatchBytes.
inline constexpr std::size_t kMaxFrame = 32u << 20;
inline constexpr std::size_t kBatchBytes = 4u << 20;

enum class FrameKind : std::uint8_t {
  heads = 1,
  changes = 2,
  blob_want = 3,
  blob_data = 4,
  blob_none = 5,
  user = 6,
};

struct HeadsMsg {
  std::vector<crdt::ChangeHash> heads;
};
struct ChangesMsg {
  std::vector<crdt::EncodedChange> changes;
};
using Message = std::variant<HeadsMsg, ChangesMsg>;

std::vector<std::uint8_t> encode_heads(std::span<const crdt::ChangeHash> heads);
// One frame per batch of at most kBatchBytes (a larger single change gets a
// frame of its own); nothing for no changes.
std::vector<std::vector<std::uint8_t>> encode_changes(std::span<const crdt::EncodedChange> changes);

// Checks a frame header; the error names what is wrong.
Result<std::pair<FrameKind, std::size_t>> read_header(
    std::span<const std::uint8_t, kFrameHeader> header);
// Decodes a frame's body, with every length and hash checked.
Result<Message> decode_body(FrameKind kind, std::span<const std::uint8_t> body);

}  // namespace zarn::docsync
