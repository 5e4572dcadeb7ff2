// The expanded call: the whole widget dimmed, a title and subtitle, the grid
// of tiles or the shared screen over a strip of tiles, and the button panel.

#include <algorithm>
#include <string>

#include "call/call_layout.hpp"
#include "call/call_paint.hpp"
#include "call/call_view.hpp"

namespace chat {

namespace {

// tiles.front() is taken as the local tile: the participant loop starts at index 1. Muted gives a
// thin 1.5 hairline; unmuted gives a wider 2.5 stroke in the online colour.
void self_border(const CallSession& call, const DrawContext& dc, const Rect& r, double radius) {
  const zarn_ui::Colors& c = dc.colors();
  if (call.muted) {
    stroke_rounded_rect(dc.scene, dc.transform, r, c.hairline_on(c.surface, 51), radius, 1.5);
  } else {
    stroke_rounded_rect(dc.scene, dc.transform, r, c.online, radius, 2.5);
  }
}

void draw_share(const CallSession& call, const CallViewInputs& in, const DrawContext& dc,
                const Rect& share, const std::string& presenter) {
  const zarn_ui::Colors& c = dc.colors();
  const bool local = in.is_me(presenter);
  const std::string name = call_display_name(in, presenter);
  const auto it = call.screen_frames.find(presenter);
  // A presenter with no entry, or an entry holding a null frame, gets the placeholder card instead
  // of the picture.
  if (it != call.screen_frames.end() && it->second) {
    fill_rounded_rect(dc.scene, dc.transform, share, zarn_ui::kBlack, 16.0);
    zarn_ui::paint_image_cover(dc.scene, dc.transform, share, it->second, 16.0);
  } else {
    fill_rounded_rect(dc.scene, dc.transform, share, c.field, 16.0);
    // The inset is 14% of the shorter side, capped at 90: a 400 x 300 share gets 42, a 1000 x 800
    // share gets 90 rather than 112.
    const double inset = std::min(0.14 * std::min(share.width(), share.height()), 90.0);
    const Rect inner = share.inflate(-inset, -inset);
    fill_rounded_rect(dc.scene, dc.transform, inner, c.surface.multiply_alpha(0.35f), 16.0);
    stroke_rounded_rect(dc.scene, dc.transform, inner, c.hairline_on(c.surface, 51), 16.0, 1.0);
    // The glyph is 20% of the share's height, held between 44 and 120: a height of 300 gives 60, a
    // height of 150 gives 44 rather than 30.
    const double gw = std::clamp(0.2 * share.height(), 44.0, 120.0);
    const zarn_ui::Point mid = share.center();
    // The glyph sits 0.4 of its size above the middle; the two text lines go 18 and 40 scaled
    // units past a point 0.31 of its size below the glyph.
    const double gy = mid.y - 0.4 * gw;
    draw_monitor_glyph(dc, mid.x, gy, gw, c.text_muted, 2.0);
    const double below = gy + 0.31 * gw;
    const double s = dc.scale();
    // Both lines are truncated to the inner card's width less 16, so long names never leave the
    // card.
    const double room = inner.width() - 16.0;
    const std::string line1 =
        local ? std::string("You're sharing your screen") : name + " is sharing a screen";
    draw_text_centered(dc.scene, dc.text, dc.transform,
                       truncate_to_width(dc.text, line1, 15.0f, room), c.text, 15.0f, mid.x,
                       below + 18.0 * s);
    draw_text_centered(dc.scene, dc.text, dc.transform,
                       truncate_to_width(dc.text,
                                         local ? "Everyone in the call sees your screen"
                                               : "Connecting to the shared screen\xE2\x80\xA6",
                                         12.0f, room),
                       c.text_muted, 12.0f, mid.x, below + 40.0 * s);
  }
  // The name tag and the accent border are drawn in both cases, over a live picture as well as
  // over the placeholder.
  draw_screen_share_tile(dc, share, name, local);
  stroke_rounded_rect(dc.scene, dc.transform, share, c.accent, 16.0, 2.0);
}

}  // namespace

void draw_expanded_call(const CallSession& call, const CallViewInputs& in, const DrawContext& dc,
                        std::vector<HitRegion>& hits) {
  const zarn_ui::Colors& c = dc.colors();
  const Rect& own = in.own_rect;
  const double s = in.ui_scale;

  // 1. Background and scrim, composited once: one fill of the whole widget
  // instead of two.
  fill_rect(
      dc.scene, dc.transform, own,
      zarn_ui::composite_over(c.scrim, zarn_ui::composite_over(c.background, zarn_ui::kBlack)));

  // 2. Title; 3. subtitle.
  const Channel* channel = in.channel;
  const std::string title = channel ? channel->name : std::string("Call");
  const double tw = dc.text.measure_weighted(title, 20.0f, 3).first;
  draw_text_weighted(dc.scene, dc.text, dc.transform, title, c.text, 20.0f,
                     own.center().x - tw / 2.0, own.y0 + 20.0 * s, 3);
  const std::vector<CallTilePerson> people = call_tile_people(call, in);
  const std::optional<std::string> presenter = call_presenter_id(call, in);
  // The count covers every person in the call, the local one included.
  std::string subtitle = std::to_string(people.size()) + " in the call";
  if (presenter) {
    subtitle += " \xC2\xB7 ";
    subtitle +=
        in.is_me(*presenter) ? std::string("You are") : call_display_name(in, *presenter) + " is";
    subtitle += " sharing a screen";
  }
  const double sw = dc.text.measure(subtitle, 12.0f).first;
  draw_text(dc.scene, dc.text, dc.transform, subtitle, c.text_muted, 12.0f,
            own.center().x - sw / 2.0, own.y0 + 50.0 * s);

  // 4. Tiles.
  const CallTileLayout layout = layout_call_tiles(call, in);
  const std::vector<Rect>& tiles = layout.tiles();
  // The share is drawn only when the layout is presenting and a presenter is known. A presenting
  // layout with no presenter falls to the grid's border radius of 14.
  if (const auto* p = std::get_if<CallTileLayout::Presenting>(&layout.form); p && presenter) {
    draw_share(call, in, dc, p->share, *presenter);
    if (!tiles.empty()) self_border(call, dc, tiles.front(), 12.0);
  } else if (!tiles.empty()) {
    self_border(call, dc, tiles.front(), 14.0);
  }
  // Index 0 is left to the local border and the stage. Bounding by both lists leaves any extra
  // tiles empty when there are fewer people than tiles.
  for (std::size_t i = 1; i < tiles.size() && i < people.size(); ++i) {
    draw_participant_tile(call, in, dc, tiles[i], people[i]);
  }

  // 5. The local picture on the stage rectangle.
  const Rect stage = call_stage_rect(call, in);
  // Drawn after the tiles, the local picture lies over them on its own stage rectangle.
  draw_self_tile(call, in, dc, stage);
  draw_tile_name_tag(dc, stage, "You (host)", call.muted);

  // 6. The button panel; dimmed buttons record nothing.
  const CallControlsLayout controls = layout_call_controls(call, in);
  fill_rounded_rect(dc.scene, dc.transform, controls.panel, c.popover, 16.0);
  stroke_rounded_rect(dc.scene, dc.transform, controls.panel, c.hairline_on(c.surface, 26), 16.0,
                      1.0);
  for (const CallButton& b : controls.buttons) {
    const bool hovered = in.hovered && *in.hovered == b.control;
    draw_call_button(dc, b.rect, b.label, CallButtonLook{b.active, b.danger, hovered, b.enabled});
    // Only enabled buttons get a hit region, so a click on a dimmed button reaches no control.
    if (b.enabled) push_hit_region(hits, b.rect, b.control);
  }
}

}  // namespace chat
