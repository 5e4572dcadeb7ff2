#pragma once

// The painting routines of the call view: buttons, name tags, badges,
// participant tiles, the self tile and the shared-screen label.

#include <string_view>

#include "app/draw/primitives.hpp"
#include "call/call_layout.hpp"

namespace chat {

struct CallButtonLook {
  bool active = false;
  bool danger = false;
  bool hovered = false;
  bool enabled = true;
};

// A rounded button (radius 9) with its label at size 13 centred in it.
void draw_call_button(const DrawContext& dc, const Rect& r, std::string_view label,
                      CallButtonLook look);
// A dark pill at the tile's bottom left: the microphone state and the name.
void draw_tile_name_tag(const DrawContext& dc, const Rect& tile, std::string_view name, bool muted);
// A small accent square with a monitor near the tile's top right corner.
void draw_presenting_badge(const DrawContext& dc, const Rect& tile);
// A monitor outline of the given width, centred on (cx, cy), 0.62 as high.
void draw_monitor_glyph(const DrawContext& dc, double cx, double cy, double width, Color color,
                        double stroke);
// One other participant: the camera picture or an avatar with its reason,
// then the talking ring, name tag, presenting badge and outline.
void draw_participant_tile(const CallSession& call, const CallViewInputs& in, const DrawContext& dc,
                           const Rect& r, const CallTilePerson& person);
// The local preview on `r` when the video player has a picture; otherwise a
// placeholder with the local person's avatar and "Camera off".
void draw_self_tile(const CallSession& call, const CallViewInputs& in, const DrawContext& dc,
                    const Rect& r);
// "Live · Your screen" / "Live · {name}'s screen" in a pill at the top left.
void draw_screen_share_tile(const DrawContext& dc, const Rect& share,
                            std::string_view presenter_name, bool is_local);

// The display name of a user: the person's name, else the id.
std::string call_display_name(const CallViewInputs& in, std::string_view user);

}  // namespace chat
