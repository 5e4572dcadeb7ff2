/*
 * Encodes and decodes the exchange's side frames: blob requests, blob data chunks, blob refusals
 * and user names. Each encoder starts the frame with frame() and then writes the fields in a fixed
 * little-endian layout. decode_side checks each body's size and bounds before it builds the
 * message, and is_side_frame tells which frame kinds belong here. blob_hex and blob_raw turn a
 * 32-byte blob id into 64 hex digits and back.
 */
#include "docsync/blob_wire.hpp"

#include <cstring>

#include "base/hex.hpp"
#include "framing.hpp"

namespace zarn::docsync {
namespace {

// Appends the low `bytes` bytes of v, least significant first; v=0x0102 with bytes=2 appends 0x02
// then 0x01.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads `bytes` bytes at p as little-endian; the caller must already have checked that they are
// there.
std::uint64_t get_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Copies the id's size from the front of body, so callers check the body length before calling.
RawBlobId id_at(std::span<const std::uint8_t> body) {
  RawBlobId id{};
  std::memcpy(id.data(), body.data(), id.size());
  return id;
}

}  // namespace

bool is_side_frame(FrameKind kind) {
  return kind == FrameKind::blob_want || kind == FrameKind::blob_data ||
         kind == FrameKind::blob_none || kind == FrameKind::user;
}

std::vector<std::uint8_t> encode_blob_want(const BlobWant& want) {
  // Body of 44 bytes: 32 of id, 8 of offset, 4 of length.
  auto out = frame(FrameKind::blob_want, 44);
  out.insert(out.end(), want.id.begin(), want.id.end());
  put_le(out, want.offset, 8);
  put_le(out, want.length, 4);
  return out;
}

std::vector<std::uint8_t> encode_blob_data(const RawBlobId& id, std::uint64_t offset,
                                           std::uint64_t total,
                                           std::span<const std::uint8_t> bytes) {
  // The 48 fixed bytes are id (32), offset (8) and total (8); the chunk follows them.
  auto out = frame(FrameKind::blob_data, 48 + bytes.size());
  out.insert(out.end(), id.begin(), id.end());
  put_le(out, offset, 8);
  put_le(out, total, 8);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::vector<std::uint8_t> encode_blob_none(const RawBlobId& id) {
  auto out = frame(FrameKind::blob_none, 32);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

std::vector<std::uint8_t> encode_user(std::string_view user) {
  auto out = frame(FrameKind::user, user.size());
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

Result<SideMessage> decode_side(FrameKind kind, std::span<const std::uint8_t> body) {
  switch (kind) {
    case FrameKind::blob_want: {
      if (body.size() != 44) return malformed("blob request of the wrong size");
      BlobWant w{id_at(body), get_le(body.data() + 32, 8),
                 static_cast<std::uint32_t>(get_le(body.data() + 40, 4))};
      // A zero length, or one above kBlobChunk, is refused, so each request asks for one chunk at
      // most.
      if (w.length == 0 || w.length > kBlobChunk) return malformed("blob request length");
      return w;
    }
    case FrameKind::blob_data: {
      if (body.size() < 48) return malformed("blob data frame truncated");
      BlobData d{id_at(body), get_le(body.data() + 32, 8), get_le(body.data() + 40, 8),
                 body.subspan(48)};
      if (d.bytes.size() > kBlobChunk) return malformed("blob data chunk too large");
      // Compares total - offset instead of offset + size, so that huge values cannot overflow;
      // offset 90 with total 100 allows at most 10 bytes.
      if (d.offset > d.total || d.total - d.offset < d.bytes.size()) {
        return malformed("blob data beyond the blob's size");
      }
      return d;
    }
    case FrameKind::blob_none:
      if (body.size() != 32) return malformed("blob refusal of the wrong size");
      return BlobNone{id_at(body)};
    case FrameKind::user:
      // An empty name, or one longer than kMaxUserBytes, is refused.
      if (body.empty() || body.size() > kMaxUserBytes) return malformed("user frame length");
      return UserMsg{std::string(body.begin(), body.end())};
    default:
      return malformed("not a blob or user frame");
  }
}

std::string blob_hex(const RawBlobId& id) {
  return zarn::hex_lower(id);
}

std::optional<RawBlobId> blob_raw(std::string_view hex) {
  // A 32-byte id needs exactly 64 digits; either case is taken, and any other character gives
  // nullopt.
  if (hex.size() != 64) return std::nullopt;
  RawBlobId id{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[2 * i + static_cast<std::size_t>(k)];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return std::nullopt;
      // Two digits make one byte, high digit first: "3f" gives 3*16+15 = 63.
      v = v * 16 + d;
    }
    id[i] = static_cast<std::uint8_t>(v);
  }
  return id;
}

}  // namespace zarn::docsync
