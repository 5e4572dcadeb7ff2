#pragma once

// The call view: the floating call window and the expanded call, painted by
// ChatApp::draw while the local user is in a call and by the floating
// surface host.

#include <vector>

#include "app/controls.hpp"
#include "app/draw/primitives.hpp"

namespace chat {

class ChatApp;

// Paints the call area of the chat screen and records its hit regions into
// `hits`: the expanded view when the call is expanded, else the floating
// window while it stays in the app. Steers the participants reveal first.
void draw_call_window(ChatApp& app, const DrawContext& dc, std::vector<HitRegion>& hits);

// The floating call window wherever it is (in the app or on a host surface).
void draw_floating_call_window(const ChatApp& app, const DrawContext& dc,
                               std::vector<HitRegion>& hits);
// The expanded call covering the widget.
void draw_expanded_call(const ChatApp& app, const DrawContext& dc, std::vector<HitRegion>& hits);

// The floating window is painted inside the app: in a call, not expanded, at
// UI scale at most 1.25, and not floating outside the app.
bool call_window_in_app(const ChatApp& app, double ui_scale);

}  // namespace chat
