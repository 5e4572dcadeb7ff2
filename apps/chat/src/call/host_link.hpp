#pragma once

// The host link: messages the application sends the toolkit's host, the call
// it holds as a continuation, and the two sync steps that act on what the
// host asked for (a leave, an offer to take a call over).

#include <optional>

#include "app/chat_app.hpp"

namespace chat {

inline constexpr std::string_view kHostSender = "so.zarn.chat";

// A message of kind 10 with the payload and the id after `message_counter`
// (saturating), which becomes the new counter.
zarn_ui::HostMessage new_host_message(HostLink& link, zarn_ui::MediaPayload payload);

// The joined call as a continuation: none outside a call, when the call
// channel is not a voice channel of the view's list, or when it is not valid.
std::optional<ChatCallContinuation> current_call_continuation(const ChatApp& app);

// Sync step 1: a leave the host asked for. A window whose participant entry
// carries another window's ticket (the call moved on) ends its own call
// without removing the entry.
void take_host_leave(ChatApp& app, WorkspaceDoc& doc);

// Queues a decline of the offer and forgets it.
void decline_offer(ChatApp& app, const std::string& token);
// Enters the offered call and publishes this window in it as joining does
// (participant, ticket, state, presenting, microphone, peers), without the
// join cue; the next take_outgoing confirms it.
void enter_offered_call(ChatApp& app, const OfferRecord& offer, bool sharing, WorkspaceDoc& doc);

// Sync step 2: adopts a ready offer that equals the continuation the host
// handed in. An offer that asks for the screen waits for the desktop's
// answer (or is declined when no request could be made).
void adopt_host_offer(ChatApp& app, WorkspaceDoc& doc);

// The desktop answered the screen request of the offer that waits for it:
// the call is taken over only when the share started and that offer is still
// the pending one and still matches the continuation the host handed in
// (either may have changed while the dialog was open). Otherwise the share
// stops and that offer is declined; a newer pending offer stays for its own
// adoption.
void settle_screen_offer(ChatApp& app, bool shared, WorkspaceDoc& doc);

}  // namespace chat
