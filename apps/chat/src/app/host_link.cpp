// The interfaces ChatApp offers the toolkit's host for calls: host messages,
// the call continuation and the floating call surface. This is the least
// they do until the call-continuity and floating-window work lands: the
// outbox is handed over, incoming messages and continuations are not taken
// up, and no surface is offered.

#include <limits>

#include "app/host_link.hpp"

namespace chat {

zarn_ui::HostMessage new_host_message(HostLink& link, zarn_ui::MediaPayload payload) {
  if (link.message_counter != std::numeric_limits<std::uint64_t>::max()) ++link.message_counter;
  return zarn_ui::make_media_message(std::string(kHostSender), link.message_counter,
                                     std::move(payload));
}

// --- HostBridge ---------------------------------------------------------------------

std::vector<zarn_ui::HostMessage> ChatApp::take_outgoing() {
  return std::exchange(host_link.outbox, {});
}

void ChatApp::handle_incoming(const zarn_ui::HostMessage& message) {
  (void)message;
}

// --- RealtimeMediaHost ------------------------------------------------------------------

std::optional<zarn_ui::ContinuationPayload> ChatApp::export_continuation() const {
  return std::nullopt;
}

bool ChatApp::resume_continuation(const zarn_ui::ContinuationPayload& payload, WorkspaceDoc& doc) {
  (void)payload, (void)doc;
  return false;
}

// --- FloatingSurfaceHost -----------------------------------------------------------------

std::optional<zarn_ui::FloatingSurfaceState> ChatApp::take_surface_state() {
  return std::exchange(floating_surface_state, std::nullopt);
}

void ChatApp::surface_content(zarn_ui::SurfaceDrawContext& ctx,
                              std::vector<zarn_ui::SurfaceHitRegion>& hits) {
  (void)ctx, (void)hits;
}

std::vector<zarn_ui::FloatingSurfaceInfo> ChatApp::surfaces() const {
  return {};
}

std::optional<std::string> ChatApp::active_surface_id() const {
  if (!call.joined) return std::nullopt;
  return "chat-call:" + call.channel;
}

void ChatApp::set_host_rect(Rect r) {
  host_rect = r;
}

void ChatApp::handle_surface_event(const zarn_ui::SurfaceEvent& event) {
  (void)event;
}

Rect ChatApp::floating_host_rect() const {
  if (host_rect.width() * host_rect.height() > 0.0) return host_rect;
  return own_rect;
}

}  // namespace chat
