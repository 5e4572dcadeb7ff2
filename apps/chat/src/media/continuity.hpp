#pragma once

// Call continuity: the pieces of carrying a running call from one host window
// to another that need no window state. Which continuations are acceptable,
// when two differ, the host's announce record, and the payload a continuation
// travels in (JSON, format marker 1).

#include <cstdint>
#include <optional>

#include "model/call_continuation.hpp"
#include "ui/host.hpp"

namespace chat {

// The source every host record of this application carries.
inline constexpr std::string_view kHostMediaSource = "zarn.chat";
// The payload format a continuation is exported in and the only one resumed.
inline constexpr std::uint16_t kContinuationFormat = 1;

// Both ids pass the id syntax, the call sends microphone audio and the share
// carries no audio. The control intent is not examined.
bool is_valid_continuation(const ChatCallContinuation& c);

// False when both are absent, or both present with equal ids and all eight
// flags equal; true otherwise.
bool continuation_differs(const std::optional<ChatCallContinuation>& a,
                          const std::optional<ChatCallContinuation>& b);

// The toolkit's records and ours carry the same four flags.
zarn_ui::RealtimeMediaFacets to_host(const RealtimeMediaFacets& f);
zarn_ui::RealtimeControlIntent to_host(const RealtimeControlIntent& i);
RealtimeMediaFacets from_host(const zarn_ui::RealtimeMediaFacets& f);
RealtimeControlIntent from_host(const zarn_ui::RealtimeControlIntent& i);

// The announce payload of a held call.
zarn_ui::MediaAnnounce host_media_record(const ChatCallContinuation& c);

// The continuation as JSON with format marker 1.
zarn_ui::ContinuationPayload encode_continuation(const ChatCallContinuation& c);
// The continuation of a payload: none unless the marker is 1, the bytes read
// as one continuation and it is valid.
std::optional<ChatCallContinuation> decode_continuation(const zarn_ui::ContinuationPayload& p);

// The continuation an offer from the host names: none unless its source is
// exactly ours, it names a workspace, and the continuation is valid.
std::optional<ChatCallContinuation> offered_continuation(const zarn_ui::MediaOffer& offer);

}  // namespace chat
