// The floating call window on the toolkit's host: painted on a surface of
// its own once it is dragged out of the app, and taken back when the host
// returns it.

#include "call/floating_host.hpp"

#include "call/call_view.hpp"

namespace chat {

namespace {

// Shown on the host's surface: in a call, not expanded, and the placement
// detached or detaching.
bool floats_on_host(const CallSession& call) {
  return call.joined && !call.expanded && call.placement.floats_outside_app();
}

}  // namespace

std::string call_surface_id(const CallSession& call) {
  return "chat-call:" + call.channel;
}

void paint_call_surface(const CallSession& call, const CallViewInputs& in,
                        zarn_ui::SurfaceDrawContext& ctx,
                        std::vector<zarn_ui::SurfaceHitRegion>& hits,
                        std::vector<HitRegion>& regions) {
  if (!floats_on_host(call)) return;
  const DrawContext dc{ctx.scene, ctx.transform, ctx.text, ctx.theme};
  draw_floating_call_window(call, in, dc, regions);
  for (const HitRegion& r : regions) hits.push_back({r.rect, control_id(r.control)});
}

std::vector<zarn_ui::FloatingSurfaceInfo> call_surfaces(const CallSession& call,
                                                        const CallViewInputs& in) {
  if (!floats_on_host(call)) return {};
  return {zarn_ui::FloatingSurfaceInfo{call_surface_id(call), floating_call_rect(call, in),
                                       floating_call_chrome_rect(call, in).inflate(8.0, 8.0),
                                       call.placement.is_detach_in_progress()}};
}

std::optional<std::string> active_call_surface_id(const CallSession& call) {
  if (!call.joined) return std::nullopt;
  return call_surface_id(call);
}

bool take_call_surface_event(CallSession& call, Rect own_rect, const zarn_ui::SurfaceEvent& event) {
  if (!call.joined || event.surface_id != call_surface_id(call)) return false;
  using Kind = zarn_ui::SurfaceEvent::Kind;
  zarn_ui::FloatingPlacement& placement = call.placement;
  switch (event.kind) {
    case Kind::adoption_confirmed:
      placement.confirm_app_adoption(own_rect);
      break;
    case Kind::return_requested:
    case Kind::close_requested:
      placement.reattach_to_app(own_rect, call.floating_host_rect(own_rect));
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
  return true;
}

}  // namespace chat
