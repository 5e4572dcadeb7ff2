#pragma once

// The call view: the floating call window and the expanded call, painted by
// ChatApp::draw while the local user is in a call and by the floating
// surface host. The painters read the call and the window's values
// (`CallViewInputs`) and record their hit regions; they change nothing.

#include <vector>

#include "app/controls.hpp"
#include "app/draw/primitives.hpp"
#include "call/call_layout.hpp"
#include "call/call_session.hpp"
#include "ui/theme.hpp"

namespace chat {

// Moves the participants reveal toward the participant strip's state (open
// while the list is open and holds fewer than 13 people) and ticks it; a
// reveal frozen for a picture (screenshots) stays where it was put. Called
// once a frame before the call is painted.
void steer_call_reveal(CallSession& call, const CallViewInputs& in, const zarn_ui::Theme& theme);

// Paints the call area of the chat screen and records its hit regions into
// `hits`: the expanded view when the call is expanded, else the floating
// window while it stays in the app.
void draw_call_window(const CallSession& call, const CallViewInputs& in, const DrawContext& dc,
                      std::vector<HitRegion>& hits);

// The floating call window wherever it is (in the app or on a host surface).
void draw_floating_call_window(const CallSession& call, const CallViewInputs& in,
                               const DrawContext& dc, std::vector<HitRegion>& hits);
// The expanded call covering the widget.
void draw_expanded_call(const CallSession& call, const CallViewInputs& in, const DrawContext& dc,
                        std::vector<HitRegion>& hits);

// The floating window is painted inside the app: in a call, not expanded, at
// UI scale at most 1.25, and not floating outside the app.
bool call_window_in_app(const CallSession& call, double ui_scale);

}  // namespace chat
