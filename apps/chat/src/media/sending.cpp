/*
 * Builds and sends local media frames. send_media_frame checks the payload size, then the shared
 * counter, before stamping the frame with that counter and handing it to the transport.
 * media_timestamp derives a frame's time from its sequence with saturating multiplication.
 */
#include "media/sending.hpp"

#include <limits>
#include <string>
#include <utility>

namespace chat {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // On overflow the product is held at the largest value instead of wrapping to a small time.
  if (__builtin_mul_overflow(a, b, &out)) return U64_MAX;
  return out;
}

}  // namespace

MediaTimestamp media_timestamp(MediaKind kind, std::uint64_t sequence) {
  const std::uint64_t step = kind == MediaKind::Microphone ? MICROPHONE_FRAME_MS : VIDEO_FRAME_MS;
  const std::uint64_t ms = saturating_mul(sequence, step);
  // E.g. camera sequence 100: 100 x 33 = 3300 ms, giving {3, 300'000'000}. The at most 999 x
  // 1'000'000 nanoseconds fit in 32 bits.
  return MediaTimestamp{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
}

std::string media_payload_limit_status(MediaKind kind, std::size_t payload_size) {
  return std::string(media_kind_label(kind)) + " stopped: encoded frame (" +
         std::to_string(payload_size) + " bytes) exceeds Chat's " +
         std::to_string(MEDIA_PAYLOAD_LIMIT) + " byte media limit";
}

MediaSendResult send_media_frame(MediaSendState state, std::string_view sender, MediaKind kind,
                                 MediaTimestamp timestamp, std::vector<std::uint8_t> payload) {
  // Checked before the counter, so a rejected payload uses up no sequence.
  if (payload.size() > MEDIA_PAYLOAD_LIMIT) {
    state.call_status = media_payload_limit_status(kind, payload.size());
    state.transport.unpublish_kind(kind);
    return MediaSendResult::PayloadTooLarge;
  }
  // At the largest value the increment below would wrap to 0, so nothing is sent.
  if (state.sequence == U64_MAX) {
    state.call_status = std::string(MEDIA_SEQUENCE_LIMIT_STATUS);
    state.transport.unpublish_kind(MediaKind::Microphone);
    state.transport.unpublish_kind(MediaKind::Camera);
    state.transport.unpublish_kind(MediaKind::Screen);
    return MediaSendResult::SequenceExhausted;
  }
  MediaFrame frame;
  frame.name = std::string(sender);
  frame.payload = std::move(payload);
  frame.timestamp = timestamp;
  frame.sequence = state.sequence;
  frame.kind = kind;
  // The counter advances before the send and the send's answer is discarded, so a frame the
  // transport refuses still uses its sequence.
  ++state.sequence;
  (void)state.transport.send_frame(std::move(frame));
  return MediaSendResult::Sent;
}

}  // namespace chat
