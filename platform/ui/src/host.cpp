/*
 * Builds host messages, each pairing a kind constant with its payload, and reads a sub-kind back
 * from the payload.
 */
#include "ui/host.hpp"

namespace zarn_ui {

std::optional<u8> HostMessage::sub_kind() const {
  // For media and hand-off payloads the sub-kind is the index of the active alternative in the
  // inner variant. Session signals carry their own kind, and any other payload has none.
  if (const auto* m = std::get_if<MediaPayload>(&payload)) return static_cast<u8>(m->index());
  if (const auto* s = std::get_if<SessionSignal>(&payload)) return s->kind;
  if (const auto* h = std::get_if<MediaHandoff>(&payload)) return static_cast<u8>(h->index());
  return std::nullopt;
}

HostMessage make_media_message(std::string sender, u64 id, MediaPayload payload) {
  return HostMessage{host_message::kMedia, std::move(sender), id, std::move(payload)};
}

HostMessage make_session_message(std::string sender, u64 id, SessionSignal signal) {
  return HostMessage{host_message::kSession, std::move(sender), id, std::move(signal)};
}

HostMessage make_handoff_message(std::string sender, u64 id, MediaHandoff handoff) {
  return HostMessage{host_message::kMediaHandoff, std::move(sender), id, std::move(handoff)};
}

}  // namespace zarn_ui
