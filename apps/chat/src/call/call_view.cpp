// The floating call window: a small window with the local picture, a summary
// line, an optional strip of the people in the call and five buttons. The
// chat screen paints it while it stays in the app; the floating surface host
// paints it on the host's surface once it was dragged out.

#include "call/call_view.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "call/call_layout.hpp"
#include "call/call_paint.hpp"
#include "ui/clock.hpp"

namespace chat {

namespace {

// The participant strip shows while the list is open and small enough.
bool strip_wanted(const CallSession& call, const CallViewInputs& in) {
  return call.participants_open && call_tile_count(in) < 13;
}

struct WindowButton {
  std::string_view label;
  std::string_view icon;
  bool active;
  bool danger;
  ChatControl control;
};

}  // namespace

bool call_window_in_app(const CallSession& call, double ui_scale) {
  return call.joined && !call.expanded && ui_scale <= 1.25 && !call.placement.floats_outside_app();
}

void steer_call_reveal(CallSession& call, const CallViewInputs& in, const zarn_ui::Theme& theme) {
  if (!call.joined) return;
  const zarn_ui::Instant now = zarn_ui::clock::now();
  // A reveal frozen for a picture (screenshots) stays where it was put.
  if (!call.call_controls_reveal.is_frozen() &&
      call.call_controls_reveal.is_open() != strip_wanted(call, in)) {
    call.call_controls_reveal.set_open(strip_wanted(call, in), now);
  }
  call.call_controls_reveal.tick(now, theme.duration(theme.motion.standard_s),
                                 theme.reduced_motion);
}

void draw_call_window(const CallSession& call, const CallViewInputs& in, const DrawContext& dc,
                      std::vector<HitRegion>& hits) {
  if (!call.joined) return;
  if (call.expanded) {
    draw_expanded_call(call, in, dc, hits);
  } else if (call_window_in_app(call, dc.theme.ui_scale())) {
    draw_floating_call_window(call, in, dc, hits);
  }
}

// The floating window's participant strip, faded in by `t_reveal`: an
// avatar for each person in the call, ringed while they talk, badged while
// muted or audio-only.
static void draw_floating_participant_strip(const CallSession& call, const CallViewInputs& in,
                                            const DrawContext& dc, const Rect& ch, const Rect& v,
                                            double t_reveal) {
  const zarn_ui::Colors& c = dc.colors();
  Scene& scene = dc.scene;
  const zarn_ui::Affine& t = dc.transform;
  const double opacity = t_reveal * t_reveal * (3.0 - 2.0 * t_reveal);
  const Rect clip{ch.x0 + 8.0, v.y1 + 30.0, ch.x1 - 8.0, std::max(ch.y1 - 48.0, v.y1 + 30.0)};
  scene.push_layer(zarn_ui::BlendMode{}, static_cast<float>(opacity), t, clip);
  const std::size_t columns =
      static_cast<std::size_t>(std::max(std::floor((ch.width() - 28.0) / 42.0), 1.0));
  const auto people = call_tile_people(call, in);
  for (std::size_t i = 0; i < people.size(); ++i) {
    const CallTilePerson& person = people[i];
    const Person* p = in.person(person.user);
    if (p == nullptr) continue;
    const double cx = ch.x0 + 29.0 + 42.0 * static_cast<double>(i % columns);
    const double cy = v.y1 + 51.0 + 42.0 * static_cast<double>(i / columns);
    draw_avatar(dc, p->name, p->color_idx, -1, cx, cy, 15.0);
    if (person.talking) stroke_circle(scene, t, c.online, cx, cy, 18.0, 2.0);
    if (person.muted) {
      fill_circle(scene, t, c.busy, cx + 10.8, cy + 10.8, 6.5);
    } else if (person.audio_only) {
      fill_circle(scene, t, c.caution, cx + 10.8, cy + 10.8, 6.5);
    }
  }
  scene.pop_layer();
}

void draw_floating_call_window(const CallSession& call, const CallViewInputs& in,
                               const DrawContext& outer_dc, std::vector<HitRegion>& hits) {
  const zarn_ui::Affine t =
      outer_dc.transform * call.placement.presentation_transform(outer_dc.theme.reduced_motion);
  const DrawContext dc{outer_dc.scene, t, outer_dc.text, outer_dc.theme};
  const zarn_ui::Colors& c = dc.colors();
  Scene& scene = dc.scene;
  const Rect ch = floating_call_chrome_rect(call, in);
  const Rect v = floating_call_rect(call, in);
  const double t_reveal = call_reveal(call);

  // 1. Shadow and body.
  scene.fill(t, Color::from_rgba8(0, 0, 0, 70),
             zarn_ui::floating_surface::soft_outline(ch.inflate(6.0, 6.0)));
  scene.fill(t, c.popover, zarn_ui::floating_surface::soft_outline(ch));
  scene.stroke(zarn_ui::Stroke{1.0}, t, c.hairline_on(c.surface, 26),
               zarn_ui::floating_surface::soft_outline(ch));

  // 2. Header band: grip, title, participant count; the drag handle.
  const Rect header{ch.x0, ch.y0, ch.x1, ch.y0 + 30.0};
  zarn_ui::floating_surface::floating_drag_grip(scene, t, header, c.text_muted);
  const Channel* channel = in.channel;
  const std::string title = channel ? channel->name : std::string("Call");
  draw_text(scene, dc.text, t, truncate_to_width(dc.text, title, 13.0f, ch.width() - 90.0), c.text,
            13.0f, ch.x0 + 16.0, ch.y0 + 10.0);
  fill_circle(scene, t, c.online, ch.x1 - 58.0, ch.y0 + 17.0, 3.5);
  const std::size_t in_channel = std::max<std::size_t>(in.participants.size(), 1);
  draw_text(scene, dc.text, t, std::to_string(in_channel), c.text_muted, 11.5f, ch.x1 - 48.0,
            ch.y0 + 10.0);
  push_hit_region(hits, header, ctl::CallDragHandle{});

  // 3. The local picture or its placeholder, its ring and name tag.
  draw_self_tile(call, in, dc, v);
  if (call.muted) {
    stroke_rounded_rect(scene, t, v, c.hairline_on(c.surface, 51), 10.0, 1.0);
  } else {
    stroke_rounded_rect(scene, t, v, c.online, 10.0, 2.5);
  }
  draw_tile_name_tag(dc, v, "You", call.muted);

  // 4. The media pump's status text.
  if (call.call_status) {
    draw_text(scene, dc.text, t, *call.call_status, c.busy, 10.0f, v.x0 + 10.0, v.y0 + 12.0);
  }

  // 5. Summary line.
  const std::size_t tiles = call_tile_count(in);
  const bool open = call.participants_open && tiles < 13;
  std::string summary = open ? "\xE2\x96\xBE" : "\xE2\x96\xB8";  // ▾ / ▸
  summary += ' ';
  summary += std::to_string(tiles);
  summary += " in call \xC2\xB7 ";
  // How the media travel: straight to each participant, or nowhere beyond
  // this process when the loopback stands in (no desktop session). Nothing
  // is ever relayed, whatever the size of the call.
  summary +=
      call.transport && call.transport->is_networked() ? "peer-to-peer" : "this machine only";
  // Cut at the chrome's edge, or the window's where the chrome reaches past it.
  const double summary_right = std::min(ch.x1, in.own_rect.x1) - 14.0;
  draw_text(scene, dc.text, t,
            truncate_to_width(dc.text, summary, 11.0f, summary_right - (ch.x0 + 14.0)),
            c.text_muted, 11.0f, ch.x0 + 14.0, v.y1 + 13.0);
  push_hit_region(hits, Rect{ch.x0 + 12.0, v.y1 + 8.0, ch.x1 - 12.0, v.y1 + 30.0},
                  ctl::CallParticipantsToggle{});

  // 6. Participant strip, fading in with the reveal.
  if (tiles >= 2 && t_reveal > 0.001)
    draw_floating_participant_strip(call, in, dc, ch, v, t_reveal);

  // 7. Buttons along the bottom.
  const WindowButton all[] = {
      {call.muted ? "Unmute" : "Mute", call.muted ? "\xF0\x9F\x94\x87" : "\xF0\x9F\x8E\xA4",
       call.muted, false, ctl::CallMute{}},
      {call.deafened ? "Undeafen" : "Deafen",
       call.deafened ? "\xF0\x9F\x94\x95" : "\xF0\x9F\x8E\xA7", call.deafened, false,
       ctl::CallDeafen{}},
      {"Share screen", "\xF0\x9F\x96\xA5", call.sharing_screen, false, ctl::CallShareScreen{}},
      {"Expand", "\xE2\xA4\xA2", false, false, ctl::CallExpand{}},
      {"Leave", "\xE2\x9C\x95", false, true, ctl::CallLeave{}},
  };
  const std::size_t count = ch.width() < 300.0 ? 2 : std::size(all);
  const double bw = std::max(
      (ch.width() - 24.0 - 6.0 * static_cast<double>(count - 1)) / static_cast<double>(count),
      24.0);
  const double top = ch.y1 - 34.0;
  for (std::size_t i = 0; i < count; ++i) {
    const WindowButton& b = all[i];
    const double x = ch.x0 + 12.0 + static_cast<double>(i) * (bw + 6.0);
    const Rect r{x, top, x + bw, top + 28.0};
    const bool hovered = in.hovered && *in.hovered == b.control;
    // A label gives way to its glyph where it does not fit its button.
    const bool icon = bw < 58.0 || bw < dc.text.measure_weighted(b.label, 13.0f, 0).first + 16.0;
    draw_call_button(dc, r, icon ? b.icon : b.label,
                     CallButtonLook{b.active, b.danger, hovered, true});
    push_hit_region(hits, r, b.control);
  }
}

}  // namespace chat
