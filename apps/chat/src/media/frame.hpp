#pragma once

// Call media frames: the record, its validity rule, its encoded form and the
// length-prefixed framing of frames on a media stream.
//
// Encoded frame, integers little-endian (n = name length, p = payload length):
//   kind u8 | sequence u64 | timestamp in ms u64 | n u16 | name | p u32 | payload
// 23 + n + p bytes; nothing follows the payload. On a stream each encoded
// frame is preceded by its length as u32.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace chat {

// What a frame carries.
enum class MediaKind : std::uint8_t {
  Microphone = 0,  // one Opus packet
  Camera = 1,      // one encoded H.264 camera frame
  Screen = 2,      // one chunk of the screen-share stream
};

// Labels used in status texts, indexed by the kind value.
inline constexpr std::array<std::string_view, 3> MEDIA_KIND_LABELS = {"Microphone", "Camera",
                                                                      "Screen sharing"};

// The label of a kind; "" for a byte that names no kind.
std::string_view media_kind_label(MediaKind kind);

inline constexpr std::size_t MEDIA_PAYLOAD_LIMIT = 2'097'152;  // 2 MiB
inline constexpr std::size_t MEDIA_NAME_LIMIT = 256;
inline constexpr std::size_t MEDIA_FRAME_HEADER = 23;
inline constexpr std::size_t MEDIA_STREAM_FRAME_LIMIT =
    MEDIA_FRAME_HEADER + MEDIA_NAME_LIMIT + MEDIA_PAYLOAD_LIMIT;  // 2,097,431

// Media time of a frame.
struct MediaTimestamp {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000
  bool operator==(const MediaTimestamp&) const = default;
};

// One unit of call media.
struct MediaFrame {
  std::string name;                   // the sender's user id, UTF-8
  std::vector<std::uint8_t> payload;  // the media data
  MediaTimestamp timestamp;
  std::uint64_t sequence = 0;  // the sender's frame counter
  MediaKind kind = MediaKind::Microphone;
  bool operator==(const MediaFrame&) const = default;
};

// True when the name is 1 to 256 bytes of UTF-8, the payload at most 2 MiB,
// the nanoseconds below one second and the timestamp's milliseconds fit in
// 64 bits. The kind is not looked at.
bool validate_media_frame(const MediaFrame& frame);

// The encoded bytes, or nothing for an invalid frame.
std::optional<std::vector<std::uint8_t>> encode_media_frame(const MediaFrame& frame);

// A frame, or nothing for any malformed input (see the checks in frame.cpp).
std::optional<MediaFrame> decode_media_frame(std::span<const std::uint8_t> bytes);

// The 4-byte little-endian length prefix of an encoded frame on a stream.
std::array<std::uint8_t, 4> media_stream_prefix(std::uint32_t length);

// The frame as it travels on a stream: its length prefix, then its encoded
// bytes, in one buffer. Nothing for an invalid frame.
std::optional<std::vector<std::uint8_t>> encode_media_stream_frame(const MediaFrame& frame);

// Reading a media stream. `read_exact` fills its buffer completely and gives
// true, or gives false when the stream ended or failed first. `on_frame` gets
// every frame that decodes, in order, and gives false to stop reading.
// Length 0 is skipped; undecodable frames are skipped. Reading ends quietly
// at the end of the stream, on a read failure or when `on_frame` says stop;
// a length above MEDIA_STREAM_FRAME_LIMIT ends it with the error
// frame_too_large, whose text is "media frame too large: <length>".
enum class MediaStreamErrc { frame_too_large };
using MediaStreamError = zarn::CodedError<MediaStreamErrc>;
using MediaStreamReadExact = std::function<bool(std::span<std::uint8_t>)>;
using MediaStreamOnFrame = std::function<bool(MediaFrame)>;
std::expected<void, MediaStreamError> read_media_stream(const MediaStreamReadExact& read_exact,
                                                        const MediaStreamOnFrame& on_frame);

}  // namespace chat
