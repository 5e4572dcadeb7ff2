/*
 * Rules and conversions for carrying a call between host windows. A continuation is valid only
 * with well-formed ids, microphone on and no share audio, and both paths in from the host (decoded
 * payload and media offer) reject anything failing that check. The four media flags and four
 * control flags map field by field between the toolkit's records and the application's. Encoding
 * writes JSON bytes tagged with format 1, and decoding refuses any other format.
 */
#include "media/continuity.hpp"

#include <string>
#include <string_view>

#include "model/ids.hpp"

namespace chat {

bool is_valid_continuation(const ChatCallContinuation& c) {
  return is_valid_id(c.workspace_id) && is_valid_id(c.channel_id) && c.media.microphone &&
         !c.media.share_audio;
}

bool continuation_differs(const std::optional<ChatCallContinuation>& a,
                          const std::optional<ChatCallContinuation>& b) {
  // Two absent values are equal and exactly one absent differs. Otherwise the records' own
  // equality decides.
  if (!a && !b) return false;
  if (!a || !b) return true;
  return !(*a == *b);
}

zarn_ui::RealtimeMediaFacets to_host(const RealtimeMediaFacets& f) {
  return {f.microphone, f.camera, f.screen_share, f.share_audio};
}
zarn_ui::RealtimeControlIntent to_host(const RealtimeControlIntent& i) {
  return {i.microphone_muted, i.camera_muted, i.screen_share_paused, i.share_audio_muted};
}
RealtimeMediaFacets from_host(const zarn_ui::RealtimeMediaFacets& f) {
  return {f.microphone, f.camera, f.screen_share, f.share_audio};
}
RealtimeControlIntent from_host(const zarn_ui::RealtimeControlIntent& i) {
  return {i.microphone_muted, i.camera_muted, i.screen_share_paused, i.share_audio_muted};
}

zarn_ui::MediaAnnounce host_media_record(const ChatCallContinuation& c) {
  return zarn_ui::MediaAnnounce{std::string(kHostMediaSource), c.channel_id, c.workspace_id,
                                to_host(c.media), to_host(c.controls)};
}

zarn_ui::ContinuationPayload encode_continuation(const ChatCallContinuation& c) {
  std::string text;
  text.reserve(128);
  c.write_json(text);
  return zarn_ui::ContinuationPayload{std::vector<std::uint8_t>(text.begin(), text.end()),
                                      kContinuationFormat};
}

std::optional<ChatCallContinuation> decode_continuation(const zarn_ui::ContinuationPayload& p) {
  if (p.format != kContinuationFormat) return std::nullopt;
  // The payload bytes are viewed in place as characters for the JSON reader.
  const std::string_view bytes(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
  auto read = ChatCallContinuation::read_json_bytes(bytes);
  if (!read || !is_valid_continuation(*read)) return std::nullopt;
  return std::move(*read);
}

std::optional<ChatCallContinuation> offered_continuation(const zarn_ui::MediaOffer& offer) {
  // An offer from another source, or one without a workspace id, gives nothing before any flags
  // are converted.
  if (offer.source != kHostMediaSource || !offer.workspace_id) return std::nullopt;
  ChatCallContinuation c{*offer.workspace_id, offer.channel_id, from_host(offer.facets),
                         from_host(offer.intent)};
  if (!is_valid_continuation(c)) return std::nullopt;
  return c;
}

}  // namespace chat
