/*
 * Encodes, decodes and streams call media frames. validate_media_frame is the single rule for a
 * frame, and both encoders check it before writing. append_frame writes the fixed 19-byte head,
 * the name, the 4-byte payload length and the payload into a buffer already sized for them. The
 * decoder checks the bytes field by field in wire order and revalidates the frame it rebuilt.
 * read_media_stream pulls length-prefixed frames through the caller's read function and hands each
 * decodable one to on_frame.
 */
#include "media/frame.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace chat {
namespace {

// seconds x 1000 + nanoseconds / 1,000,000, or nothing when it overflows.
std::optional<std::uint64_t> timestamp_millis(const MediaTimestamp& t) {
  std::uint64_t ms = 0;
  // The overflow builtins turn both steps into checks: a seconds value whose product with 1000
  // passes the u64 maximum gives nothing, as does a sum that does. For example, 3 s and
  // 999,999,999 ns gives 3999 ms, with the sub-millisecond part dropped.
  if (__builtin_mul_overflow(t.seconds, std::uint64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, std::uint64_t{t.nanoseconds / 1'000'000u}, &ms)) {
    return std::nullopt;
  }
  return ms;
}

template <class T>
void put_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // One byte is shifted out per step, lowest first, so the bytes land little-endian whatever the
    // host's own byte order.
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

template <class T>
T get_le(const std::uint8_t* in) {
  T value = 0;
  // The byte is cast to T before shifting so the shift happens in T's width; a byte promoted to
  // int could not be shifted left by up to 56 bits.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(in[i]) << (8 * i);
  return value;
}

// Appends the encoded form of a valid frame (23 + n + p bytes) to `out`,
// whose capacity is already reserved, so the payload is copied exactly once.
void append_frame(std::vector<std::uint8_t>& out, const MediaFrame& frame, std::uint64_t millis) {
  const std::size_t n = frame.name.size();
  const std::size_t p = frame.payload.size();
  // Offsets 0, 1, 9 and 17 hold kind, sequence, milliseconds and name length. The payload length
  // follows the variable-length name, so it cannot sit in this fixed part.
  std::uint8_t fixed[19];
  fixed[0] = static_cast<std::uint8_t>(frame.kind);
  put_le<std::uint64_t>(fixed + 1, frame.sequence);
  put_le<std::uint64_t>(fixed + 9, millis);
  // For a validated frame the casts lose no bits: the name is at most 256 bytes and the payload at
  // most 2 MiB.
  put_le<std::uint16_t>(fixed + 17, static_cast<std::uint16_t>(n));
  out.insert(out.end(), fixed, fixed + sizeof fixed);
  out.insert(out.end(), frame.name.begin(), frame.name.end());
  std::uint8_t length[4];
  put_le<std::uint32_t>(length, static_cast<std::uint32_t>(p));
  out.insert(out.end(), length, length + sizeof length);
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
}

}  // namespace

std::string_view media_kind_label(MediaKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A kind value outside the label table gives an empty view instead of reading past the array.
  return index < MEDIA_KIND_LABELS.size() ? MEDIA_KIND_LABELS[index] : std::string_view{};
}

bool validate_media_frame(const MediaFrame& frame) {
  if (frame.name.empty() || frame.name.size() > MEDIA_NAME_LIMIT) return false;
  if (!zarn::utf8::valid(frame.name)) return false;
  if (frame.payload.size() > MEDIA_PAYLOAD_LIMIT) return false;
  // Without this bound, the encoded millisecond count could stand for a later second than the
  // frame's own seconds field.
  if (frame.timestamp.nanoseconds >= 1'000'000'000u) return false;
  return timestamp_millis(frame.timestamp).has_value();
}

std::optional<std::vector<std::uint8_t>> encode_media_frame(const MediaFrame& frame) {
  if (!validate_media_frame(frame)) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Capacity for the whole 23 + n + p bytes is reserved here, so the inserts in append_frame never
  // reallocate.
  out.reserve(MEDIA_FRAME_HEADER + frame.name.size() + frame.payload.size());
  append_frame(out, frame, *timestamp_millis(frame.timestamp));
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_media_stream_frame(const MediaFrame& frame) {
  if (!validate_media_frame(frame)) return std::nullopt;
  const std::size_t len = MEDIA_FRAME_HEADER + frame.name.size() + frame.payload.size();
  std::vector<std::uint8_t> out;
  out.reserve(4 + len);
  // The prefix counts the frame's bytes without itself. len fits in 32 bits because a valid frame
  // is at most MEDIA_STREAM_FRAME_LIMIT bytes.
  const auto prefix = media_stream_prefix(static_cast<std::uint32_t>(len));
  out.insert(out.end(), prefix.begin(), prefix.end());
  append_frame(out, frame, *timestamp_millis(frame.timestamp));
  return out;
}

std::optional<MediaFrame> decode_media_frame(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  if (size == 0) return std::nullopt;
  // A first byte of 3 or more names no MediaKind, so it is refused before any length is read.
  if (bytes[0] >= 3) return std::nullopt;
  if (size < 19) return std::nullopt;
  const std::size_t n = get_le<std::uint16_t>(bytes.data() + 17);
  // Each bound is checked before the bytes it guards are read. For example, n = 5 needs at least
  // 24 bytes to hold the name, then 28 to hold the payload length.
  if (19 + n > size) return std::nullopt;
  const auto name = bytes.subspan(19, n);
  if (!zarn::utf8::valid({reinterpret_cast<const char*>(name.data()), name.size()})) {
    return std::nullopt;
  }
  if (n == 0 || n > MEDIA_NAME_LIMIT) return std::nullopt;
  if (23 + n > size) return std::nullopt;
  const std::size_t p = get_le<std::uint32_t>(bytes.data() + 19 + n);
  if (p > MEDIA_PAYLOAD_LIMIT) return std::nullopt;
  if (23 + n + p > size) return std::nullopt;
  // Bytes left over after the payload also reject the input, so a buffer must hold exactly one
  // frame.
  if (23 + n + p != size) return std::nullopt;

  const std::uint64_t millis = get_le<std::uint64_t>(bytes.data() + 9);
  MediaFrame frame;
  frame.kind = static_cast<MediaKind>(bytes[0]);
  frame.sequence = get_le<std::uint64_t>(bytes.data() + 1);
  frame.timestamp.seconds = millis / 1000;
  // Only whole milliseconds travel, so decoded nanoseconds are a multiple of 1,000,000. For
  // example, 3999 ms decodes to 3 s and 999,000,000 ns.
  frame.timestamp.nanoseconds = static_cast<std::uint32_t>(millis % 1000) * 1'000'000u;
  frame.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
  const auto payload = bytes.subspan(23 + n, p);
  frame.payload.assign(payload.begin(), payload.end());
  // The shared rule runs again on the rebuilt frame, so decoded frames meet the same conditions as
  // encoded ones.
  if (!validate_media_frame(frame)) return std::nullopt;
  return frame;
}

std::array<std::uint8_t, 4> media_stream_prefix(std::uint32_t length) {
  std::array<std::uint8_t, 4> out{};
  put_le<std::uint32_t>(out.data(), length);
  return out;
}

std::expected<void, MediaStreamError> read_media_stream(const MediaStreamReadExact& read_exact,
                                                        const MediaStreamOnFrame& on_frame) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    std::array<std::uint8_t, 4> prefix{};
    // An ended or failed read of the prefix ends reading with success, as does one that ends
    // inside a frame's body.
    if (!read_exact(prefix)) return {};
    const std::uint32_t length = get_le<std::uint32_t>(prefix.data());
    // A zero length is a prefix with no frame after it, so it is skipped without reading further.
    if (length == 0) continue;
    // This limit is checked before resize, so a corrupt prefix never sizes the buffer beyond
    // 2,097,431 bytes.
    if (length > MEDIA_STREAM_FRAME_LIMIT) {
      return zarn::fail(MediaStreamErrc::frame_too_large,
                        "media frame too large: " + std::to_string(length));
    }
    buffer.resize(length);
    if (!read_exact(buffer)) return {};
    // A frame that fails to decode is dropped and reading goes on with the next prefix. The buffer
    // is reused from one frame to the next.
    if (auto frame = decode_media_frame(buffer)) {
      if (!on_frame(std::move(*frame))) return {};
    }
  }
}

}  // namespace chat
