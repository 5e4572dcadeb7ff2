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

// Sync step 2: adopts a ready offer that equals the continuation the host
// handed in. A successful adoption publishes this window in the call as
// joining does (participant, ticket, state, microphone), without the join cue.
void adopt_host_offer(ChatApp& app, WorkspaceDoc& doc);

}  // namespace chat
