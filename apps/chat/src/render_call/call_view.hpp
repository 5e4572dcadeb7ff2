#pragma once

// The call view: the floating call window and the expanded call, painted by
// ChatApp::draw while the local user is in a call and by the floating
// surface host.

#include <vector>

#include "app/controls.hpp"
#include "app/draw/primitives.hpp"

namespace chat {

class ChatApp;

// Paints the call area and records its hit regions into `hits`.
void draw_call_window(ChatApp& app, const DrawContext& dc, std::vector<HitRegion>& hits);

}  // namespace chat
