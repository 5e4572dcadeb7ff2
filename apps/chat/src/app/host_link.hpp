#pragma once

// The host link: messages the application sends the toolkit's host.

#include "app/chat_app.hpp"

namespace chat {

inline constexpr std::string_view kHostSender = "so.zarn.chat";

// A message of kind 10 with the payload and the id after `message_counter`
// (saturating), which becomes the new counter.
zarn_ui::HostMessage new_host_message(HostLink& link, zarn_ui::MediaPayload payload);

}  // namespace chat
