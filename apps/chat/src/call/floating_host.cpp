// FloatingSurfaceHost of ChatApp: the floating call window handed to the
// toolkit's host as a surface of its own once it is dragged out of the app,
// and taken back when the host returns it.

#include "app/chat_app.hpp"
#include "call/call_layout.hpp"
#include "call/call_view.hpp"

namespace chat {

namespace {

std::string call_surface_id(const ChatApp& app) {
  return "chat-call:" + app.call.channel;
}

// Shown on the host's surface: in a call, not expanded, and the placement
// detached or detaching.
bool floats_on_host(const ChatApp& app) {
  return app.call.joined && !app.call.expanded && app.call.placement.floats_outside_app();
}

}  // namespace

Rect ChatApp::floating_host_rect() const {
  if (host_rect.width() * host_rect.height() > 0.0) return host_rect;
  return own_rect;
}

std::optional<zarn_ui::FloatingSurfaceState> ChatApp::take_surface_state() {
  return std::exchange(floating_surface_state, std::nullopt);
}

void ChatApp::surface_content(zarn_ui::SurfaceDrawContext& ctx,
                              std::vector<zarn_ui::SurfaceHitRegion>& hits) {
  if (!floats_on_host(*this)) return;
  const DrawContext dc{ctx.scene, ctx.transform, ctx.text, ctx.theme};
  std::vector<HitRegion> regions;
  draw_floating_call_window(*this, dc, regions);
  for (const HitRegion& r : regions) hits.push_back({r.rect, control_id(r.control)});
  // Clicks on the detached window reach the same controls as in the app.
  hit_regions.insert(hit_regions.end(), std::make_move_iterator(regions.begin()),
                     std::make_move_iterator(regions.end()));
}

std::vector<zarn_ui::FloatingSurfaceInfo> ChatApp::surfaces() const {
  if (!floats_on_host(*this)) return {};
  return {zarn_ui::FloatingSurfaceInfo{call_surface_id(*this), floating_call_rect(*this),
                                       floating_call_chrome_rect(*this).inflate(8.0, 8.0),
                                       call.placement.is_detach_in_progress()}};
}

std::optional<std::string> ChatApp::active_surface_id() const {
  if (!call.joined) return std::nullopt;
  return call_surface_id(*this);
}

void ChatApp::set_host_rect(Rect r) {
  host_rect = r;
}

void ChatApp::handle_surface_event(const zarn_ui::SurfaceEvent& event) {
  if (!call.joined || event.surface_id != call_surface_id(*this)) return;
  using Kind = zarn_ui::SurfaceEvent::Kind;
  zarn_ui::FloatingPlacement& placement = call.placement;
  switch (event.kind) {
    case Kind::adoption_confirmed:
      placement.confirm_app_adoption(own_rect);
      break;
    case Kind::return_requested:
    case Kind::close_requested:
      placement.reattach_to_app(own_rect, floating_host_rect());
      break;
    case Kind::window_rect:
      if (auto r = zarn_ui::floating_surface::protocol_rect(event.rect)) {
        placement.set_detached_rect(*r, event.flag);
      }
      break;
    case Kind::rect_acknowledged:
      if (zarn_ui::floating_surface::protocol_rect(event.rect) && placement.is_detached()) {
        placement.acknowledge_rect();
      }
      break;
  }
  relayout_requested = true;
}

}  // namespace chat
