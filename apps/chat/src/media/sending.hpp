#pragma once

// The one road from a local media frame to the transport: the payload limit,
// the sequence counter shared by every kind, and frame times derived from it.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/frame.hpp"
#include "media/transport.hpp"

namespace chat {

// Milliseconds of media time per step of the sequence counter.
inline constexpr std::uint64_t MICROPHONE_FRAME_MS = 20;
inline constexpr std::uint64_t VIDEO_FRAME_MS = 33;

// The time of the frame sent at `sequence`: sequence x 20 ms for the
// microphone, x 33 ms for camera and screen, held at the largest 64-bit
// millisecond value rather than wrapping.
MediaTimestamp media_timestamp(MediaKind kind, std::uint64_t sequence);

// The last sequence: a counter there sends nothing more.
inline constexpr std::uint64_t MEDIA_SEQUENCE_MAX = std::numeric_limits<std::uint64_t>::max();

// What the caller must do after a send.
enum class MediaSendResult {
  Sent,               // handed to the transport (whether it took it or not)
  PayloadTooLarge,    // this kind must stop: its capture is released
  SequenceExhausted,  // nothing can be sent again in this call
};

// The sender's side of a call that send_media_frame reads and changes.
struct MediaSendState {
  MediaTransport& transport;
  std::uint64_t& sequence;                  // of the next frame; one counter for every kind
  std::optional<std::string>& call_status;  // the one status text of the call
};

// Sends one frame of `sender`:
//  - a payload over MEDIA_PAYLOAD_LIMIT sets the status "<label> stopped: encoded frame (<n>
//    bytes) exceeds Chat's 2097152 byte media limit", unpublishes the kind and gives
//    PayloadTooLarge; the counter does not move;
//  - a counter at its largest value sets the status "Media stopped: stream sequence limit
//    reached. Leave and rejoin to restart it.", unpublishes every kind and gives
//    SequenceExhausted;
//  - otherwise the frame carries the counter, the counter moves on and the frame goes to the
//    transport, whose answer is not looked at.
MediaSendResult send_media_frame(MediaSendState state, std::string_view sender, MediaKind kind,
                                 MediaTimestamp timestamp, std::vector<std::uint8_t> payload);

// The status text of a payload over the limit.
std::string media_payload_limit_status(MediaKind kind, std::size_t payload_size);
inline constexpr std::string_view MEDIA_SEQUENCE_LIMIT_STATUS =
    "Media stopped: stream sequence limit reached. Leave and rejoin to restart it.";

}  // namespace chat
