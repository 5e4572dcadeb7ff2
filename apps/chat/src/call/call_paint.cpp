/*
 * Paints the call view's parts onto the draw context's scene, with colours taken from its theme
 * and names looked up through `CallViewInputs`. A tile paints its background first, then either a
 * camera picture or an avatar with its reason line. Only participant tiles then add the talking
 * ring, name tag, presenting badge and outline, each later layer covering the earlier ones. Avatar
 * placeholders shrink so their reason line stays clear of the name tag. Several fixed offsets
 * (badge, share label, button radius) are not multiplied by the UI scale, while the name tag's
 * are.
 */
#include "call/call_paint.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace chat {

namespace {

// Alpha 150/255 black: the pills behind text on pictures.
constexpr Color kPill = Color::from_rgba8(0, 0, 0, 150);

}  // namespace

std::string call_display_name(const CallViewInputs& in, std::string_view user) {
  // Falls back to the raw id when no person is shown under it.
  if (const Person* p = in.person(user)) return p->name;
  return std::string(user);
}

void draw_call_button(const DrawContext& dc, const Rect& r, std::string_view label,
                      CallButtonLook look) {
  const zarn_ui::Colors& c = dc.colors();
  Color fill, text;
  std::optional<Color> outline;
  // Looks are checked in priority order: disabled over danger over active. A hovered danger button
  // turns solid with white text; the other looks show hover as a hairline outline.
  if (!look.enabled) {
    fill = c.lift(0.72f).multiply_alpha(0.45f);
    text = c.text_muted.multiply_alpha(0.45f);
    if (look.hovered) outline = c.hairline_on(c.surface, 51);
  } else if (look.danger) {
    fill = look.hovered ? c.busy : c.busy.with_alpha(0.16f);
    if (look.hovered) outline = c.busy;
    text = look.hovered ? zarn_ui::kWhite : c.busy;
  } else if (look.active) {
    fill = c.accent;
    if (look.hovered) outline = c.hairline_on(c.surface, 51);
    text = zarn_ui::kWhite;
  } else {
    fill = look.hovered ? c.lift(1.0f) : c.lift(0.72f);
    if (look.hovered) outline = c.hairline_on(c.surface, 51);
    text = c.text;
  }
  fill_rounded_rect(dc.scene, dc.transform, r, fill, 9.0);
  // The outline is stroked after the fill so it lies on top of it.
  if (outline) stroke_rounded_rect(dc.scene, dc.transform, r, *outline, 9.0, 1.0);
  const zarn_ui::Point mid = r.center();
  // A label wider than its button is cut rather than drawn over its neighbour.
  draw_text_centered(dc.scene, dc.text, dc.transform,
                     truncate_to_width(dc.text, label, 13.0f, r.width() - 8.0), text, 13.0f, mid.x,
                     mid.y);
}

void draw_tile_name_tag(const DrawContext& dc, const Rect& tile, std::string_view name,
                        bool muted) {
  const double s = dc.scale();
  std::string label = muted ? "\xF0\x9F\x94\x87" : "\xF0\x9F\x8E\xA4";  // 🔇 / 🎤
  label += "  ";
  label += name;
  // The tag stays inside its tile.
  label = truncate_to_width(dc.text, label, 12.0f, tile.width() - 36.0 * s);
  const double w = dc.text.measure(label, 12.0f).first;
  // The pill is 22·s tall, 8·s in from the left and bottom, and pads the text by 10·s on each
  // side; the text starts at 18·s = 8 + 10.
  const Rect pill{tile.x0 + 8.0 * s, tile.y1 - 30.0 * s, tile.x0 + 8.0 * s + w + 20.0 * s,
                  tile.y1 - 8.0 * s};
  fill_rounded_rect(dc.scene, dc.transform, pill, kPill, 8.0 * s);
  draw_text(dc.scene, dc.text, dc.transform, label, muted ? dc.colors().busy : zarn_ui::kWhite,
            12.0f, tile.x0 + 18.0 * s, pill.center().y - 8.0 * s);
}

void draw_monitor_glyph(const DrawContext& dc, double cx, double cy, double width, Color color,
                        double stroke) {
  const double h = 0.62 * width;
  // The screen is trimmed by 0.2h at the bottom so the stand shows. For width 12: h≈7.44 and the
  // screen is ≈5.95 tall.
  const Rect screen{cx - width / 2.0, cy - h / 2.0, cx + width / 2.0, cy + h / 2.0 - 0.2 * h};
  stroke_rounded_rect(dc.scene, dc.transform, screen, color, std::max(width * 0.08, 1.0), stroke);
  const double base = cy + h / 2.0;
  dc.scene.stroke(zarn_ui::Stroke{stroke}, dc.transform, color,
                  zarn_ui::Line{{cx, screen.y1}, {cx, base}});
  // The base is 0.4 of the width, centred.
  dc.scene.stroke(zarn_ui::Stroke{stroke}, dc.transform, color,
                  zarn_ui::Line{{cx - width * 0.2, base}, {cx + width * 0.2, base}});
}

void draw_presenting_badge(const DrawContext& dc, const Rect& tile) {
  // A 20×20 square centred 14 in from the top-right corner, in unscaled units.
  const double cx = tile.x1 - 14.0;
  const double cy = tile.y0 + 14.0;
  fill_rounded_rect(dc.scene, dc.transform, Rect{cx - 10.0, cy - 10.0, cx + 10.0, cy + 10.0},
                    dc.colors().accent, 6.0);
  draw_monitor_glyph(dc, cx, cy, 12.0, zarn_ui::kWhite, 1.2);
}

namespace {

// The person's camera picture made drawable at the tile's size in device
// pixels; null when there is none.
std::shared_ptr<const zarn_ui::Image> camera_picture_for_tile(const CallSession& call,
                                                              const DrawContext& dc, const Rect& r,
                                                              std::string_view user) {
  auto it = call.camera_frames.find(user);
  // A missing or null entry gives null, so the tile paints the avatar instead.
  if (it == call.camera_frames.end() || !it->second) return nullptr;
  const zarn_ui::Affine& t = dc.transform;
  // Turns the tile's size into device pixels from the lengths of the transform's columns; under a
  // 2× transform it asks for twice the pixels.
  return it->second->image_for(r.width() * std::hypot(t.xx, t.yx),
                               r.height() * std::hypot(t.xy, t.yy));
}

}  // namespace

void draw_participant_tile(const CallSession& call, const CallViewInputs& in, const DrawContext& dc,
                           const Rect& r, const CallTilePerson& person) {
  const zarn_ui::Colors& c = dc.colors();
  fill_rounded_rect(dc.scene, dc.transform, r, c.field, 14.0);
  if (auto picture = camera_picture_for_tile(call, dc, r, person.user)) {
    zarn_ui::paint_image_cover(dc.scene, dc.transform, r, picture, 14.0);
  } else {
    // Avatar radius is 22% of the tile's shorter side, clamped to 16..46.
    double radius = std::clamp(0.22 * std::min(r.width(), r.height()), 16.0, 46.0);
    const zarn_ui::Point mid = r.center();
    const std::string_view reason = person.audio_only ? "Camera off" : "No video";
    const double th = dc.text.measure(reason, 11.5f).second;
    // The avatar gives way where the reason would reach the name tag.
    const double tag_top = r.y1 - 26.0 * dc.scale();  // the name tag's letters
    // The reason's bottom is mid.y + 0.7r + 8 + 0.9·th, since cy + r = mid.y + 0.7r. Radius
    // shrinks by over/0.7, down to 8. For a 200×120 tile at scale 1 with th=14: r=26.4, over≈5.08,
    // so r≈19.1 and the reason ends exactly at the tag.
    const double over = mid.y + 0.7 * radius + 8.0 + 0.9 * th - tag_top;
    if (over > 0) radius = std::max(radius - over / 0.7, 8.0);
    const double cy = mid.y - 0.3 * radius;
    const Person* p = in.person(person.user);
    // Without a shown person the avatar uses the id and colour 0.
    draw_avatar(dc, p ? std::string_view(p->name) : std::string_view(person.user),
                p ? p->color_idx : 0, -1, mid.x, cy, radius);
    // After the shrink stops at 8 the reason may still not fit, and is then left out. The 0.01
    // absorbs rounding.
    if (cy + radius + 8.0 + 0.9 * th <= tag_top + 0.01) {
      draw_text_centered(dc.scene, dc.text, dc.transform,
                         truncate_to_width(dc.text, reason, 11.5f, r.width() - 16.0), c.text_muted,
                         11.5f, mid.x, cy + radius + 8.0 + th / 2.0);
    }
  }
  if (person.talking) stroke_rounded_rect(dc.scene, dc.transform, r, c.online, 14.0, 2.5);
  draw_tile_name_tag(dc, r, call_display_name(in, person.user), person.muted);
  if (person.sharing) draw_presenting_badge(dc, r);
  // The hairline goes last, over the picture and the ring.
  stroke_rounded_rect(dc.scene, dc.transform, r, c.hairline_on(c.surface, 26), 14.0, 1.0);
}

void draw_self_tile(const CallSession& call, const CallViewInputs& in, const DrawContext& dc,
                    const Rect& r) {
  // A tighter corner when floating than when expanded.
  const double radius = call.expanded ? 14.0 : 10.0;
  if (in.preview && in.preview->has_picture()) {
    // The newest captured picture, made drawable now; the player's own
    // picture when there is none (a still).
    std::shared_ptr<const zarn_ui::Image> picture =
        call.own_picture ? call.own_picture->image() : in.preview->picture();
    if (picture) {
      zarn_ui::paint_image_cover(dc.scene, dc.transform, r, picture, radius);
      // A painted picture returns at once; the placeholder below is not drawn, and this tile draws
      // no name tag of its own.
      return;
    }
  }
  const zarn_ui::Colors& c = dc.colors();
  fill_rounded_rect(dc.scene, dc.transform, r, c.field, radius);
  double ar = std::clamp(0.2 * r.height(), 22.0, 52.0);
  const zarn_ui::Point mid = r.center();
  const std::string_view reason =
      call.camera_missing && !call.camera_off ? "No camera" : "Camera off";
  const double th = dc.text.measure(reason, 12.0f).second;
  // The avatar gives way where the line would reach the name tag.
  const double tag_top = r.y1 - 26.0 * dc.scale();  // the name tag's letters
  // Same shrink as the participant tile, with 0.65 because the avatar centre sits 0.35·ar above
  // the middle.
  const double over = mid.y + 0.65 * ar + 8.0 + 0.9 * th - tag_top;
  if (over > 0) ar = std::max(ar - over / 0.65, 8.0);
  const double cy = mid.y - 0.35 * ar;
  const Person* me = in.person(in.local_user);
  // Without a shown local person, a literal "Y" stands for the name, with colour 0.
  draw_avatar(dc, me ? std::string_view(me->name) : std::string_view("Y"), me ? me->color_idx : 0,
              -1, mid.x, cy, ar);
  if (cy + ar + 8.0 + 0.9 * th <= tag_top + 0.01) {
    draw_text_centered(dc.scene, dc.text, dc.transform,
                       truncate_to_width(dc.text, reason, 12.0f, r.width() - 16.0), c.text_muted,
                       12.0f, mid.x, cy + ar + 8.0 + th / 2.0);
  }
}

void draw_screen_share_tile(const DrawContext& dc, const Rect& share,
                            std::string_view presenter_name, bool is_local) {
  std::string label = "Live \xC2\xB7 ";
  if (is_local) {
    label += "Your screen";
  } else {
    label += presenter_name;
    label += "'s screen";
  }
  const double w = dc.text.measure(label, 11.5f).first;
  // The pill is 24 tall, 12 in from the top-left, and text width plus 34 wide: the dot at 14
  // (radius 4), the text from 24, and 10 after it.
  const Rect pill{share.x0 + 12.0, share.y0 + 12.0, share.x0 + 12.0 + w + 34.0, share.y0 + 36.0};
  fill_rounded_rect(dc.scene, dc.transform, pill, kPill, 12.0);
  const double mid = pill.center().y;
  fill_circle(dc.scene, dc.transform, dc.colors().busy, pill.x0 + 14.0, mid, 4.0);
  draw_text(dc.scene, dc.text, dc.transform, label, zarn_ui::kWhite, 11.5f, pill.x0 + 24.0,
            mid - 8.0);
}

}  // namespace chat
