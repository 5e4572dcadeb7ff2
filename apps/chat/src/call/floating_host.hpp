#pragma once

// The floating call window on the toolkit's host: handed to the host as a
// surface of its own once it is dragged out of the app, and taken back when
// the host returns it. The chat window's FloatingSurfaceHost side calls these.

#include <optional>
#include <string>
#include <vector>

#include "app/controls.hpp"
#include "call/call_layout.hpp"
#include "call/call_session.hpp"
#include "ui/floating.hpp"

namespace chat {

// The surface's id: "chat-call:" and the call channel.
std::string call_surface_id(const CallSession& call);

// Paints the floating window onto the host's surface while it floats there:
// its regions go to `hits` under their automation ids and to `regions` as
// they are, so that clicks on the detached window reach the same controls.
void paint_call_surface(const CallSession& call, const CallViewInputs& in,
                        zarn_ui::SurfaceDrawContext& ctx,
                        std::vector<zarn_ui::SurfaceHitRegion>& hits,
                        std::vector<HitRegion>& regions);

// The floating window as the host's surface, while it floats there.
std::vector<zarn_ui::FloatingSurfaceInfo> call_surfaces(const CallSession& call,
                                                        const CallViewInputs& in);

// The surface of the call, while in one.
std::optional<std::string> active_call_surface_id(const CallSession& call);

// A surface event of the host for the call's surface: the placement follows
// it. False when the event is not for this call (nothing changed); true when
// the window wants a new layout.
bool take_call_surface_event(CallSession& call, Rect own_rect, const zarn_ui::SurfaceEvent& event);

}  // namespace chat
