#pragma once

// The frames of the document exchange that carry attachment bytes and the
// sender's user (frame kinds of docsync/wire.hpp):
//
//   blob_want  blob id (32 bytes), offset (u64), length (u32): asks for that
//              range of the blob; length 1 to kBlobChunk
//   blob_data  blob id (32 bytes), offset (u64), the blob's whole size (u64),
//              then the bytes of the range asked for (fewer at the end)
//   blob_none  blob id (32 bytes): the sender will not give the blob (it
//              does not hold it, or no message of its document names it)
//   user       the sender's user id as text (1 to kMaxUserBytes bytes)
//
// Numbers are little-endian.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "docsync/error.hpp"
#include "docsync/wire.hpp"

namespace zarn::docsync {

// The most bytes one blob_data frame carries.
inline constexpr std::uint32_t kBlobChunk = 256u << 10;
inline constexpr std::size_t kMaxUserBytes = 128;

using RawBlobId = std::array<std::uint8_t, 32>;

struct BlobWant {
  RawBlobId id{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};
struct BlobData {
  RawBlobId id{};
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::span<const std::uint8_t> bytes;  // into the decoded body
};
struct BlobNone {
  RawBlobId id{};
};
struct UserMsg {
  std::string user;
};
using SideMessage = std::variant<BlobWant, BlobData, BlobNone, UserMsg>;

bool is_side_frame(FrameKind kind);

std::vector<std::uint8_t> encode_blob_want(const BlobWant& want);
std::vector<std::uint8_t> encode_blob_data(const RawBlobId& id, std::uint64_t offset,
                                           std::uint64_t total,
                                           std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_blob_none(const RawBlobId& id);
std::vector<std::uint8_t> encode_user(std::string_view user);

// Decodes a blob or user frame's body; every length is checked. A blob_data
// result points into `body`.
Result<SideMessage> decode_side(FrameKind kind, std::span<const std::uint8_t> body);

// The id as 64 lowercase hexadecimal digits, and back (none for anything
// but 64 hexadecimal digits).
std::string blob_hex(const RawBlobId& id);
std::optional<RawBlobId> blob_raw(std::string_view hex);

}  // namespace zarn::docsync
