// The left side of the chat screen: the compact scrim and the navigation
// rail with the inbox and workspace buttons. The sidebar band is sidebar.cpp.

#include <algorithm>

#include "app/draw/screen.hpp"

namespace chat {

// The scrim and its Dismiss hit are recorded first, so the rail and sidebar hit regions recorded
// later lie on top of it. The scrim's alpha follows the flap: a flap value of 0.5 gives 0.275.
void draw_left_side(ScreenPaint& p) {
  const ChatApp& app = p.app;
  const f64 value = std::clamp(app.left_flap.value, 0.0, 1.0);
  if (app.left_compact && value > 0.001) {
    p.fill(app.own_rect, p.colors().scrim.multiply_alpha(static_cast<f32>(0.55 * value)));
    p.hit(app.own_rect, ctl::Dismiss{});
  }
  // Nothing more is drawn while the flap is neither open nor part way open.
  if (!app.left_flap.effectively_open(app.left_compact) && !(app.left_flap.value > 0.001)) return;
  const f64 x = sidebar_left_edge(app);
  draw_rail(p, x);
  // The rail is 68 wide, so the sidebar band starts at its right edge.
  draw_sidebar(p, x + 68 * p.s());
}

void draw_rail(ScreenPaint& p, f64 x) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const f64 y0 = app.own_rect.y0;
  const f64 s = p.s();
  p.fill(Rect{x, y0, x + 68 * s, app.own_rect.y1}, c.rail);

  const Rect inbox{x + 10 * s, y0 + 16 * s, x + 58 * s, y0 + 64 * s};
  // The inbox button uses a smaller corner radius and the accent fill while inbox mode is on.
  p.round(inbox, app.inbox_mode ? c.accent : c.field, (app.inbox_mode ? 16 : 24) * s);
  const auto centre = inbox.center();
  p.text("✉", app.inbox_mode ? p.ink(zarn_ui::kWhite, c.accent) : c.text_muted, 20,
         centre.x - 10 * s, centre.y - 12 * s);
  std::uint32_t unread = 0;
  for (const ChannelEntry& ch : app.channels) unread += ch.unread;  // wraps
  if (unread > 0) {
    const Rect badge{inbox.x1 - 16 * s, inbox.y0 - 4 * s, inbox.x1 + 5 * s, inbox.y0 + 17 * s};
    p.round(badge, c.busy, 10.5 * s);
    const std::string label = badge_count(unread);
    const auto bc = badge.center();
    p.text(label, p.ink(zarn_ui::kWhite, c.busy), 9, bc.x - p.width_of(label, 9) / 2.0,
           bc.y - 6 * s);
  }
  p.hit(inbox, ctl::Inbox{});

  p.hline(c.border, x + 18 * s, x + 50 * s, y0 + 75 * s);

  // Without a matching context workspace, only the inbox button and the divider are drawn.
  const Workspace* context = nullptr;
  for (const Workspace& w : app.workspaces) {
    if (w.id == app.context_workspace) {
      context = &w;
      break;
    }
  }
  if (!context) return;
  const Rect button{x + 10 * s, y0 + 82 * s, x + 58 * s, y0 + 130 * s};
  const Color fill = avatar_color(p.dc.theme, context->color_idx);
  if (!app.inbox_mode) {
    // A small bar at the rail's left edge marks the workspace button as current outside inbox
    // mode.
    p.round(Rect{x + 3 * s, y0 + 90 * s, x + 7 * s, y0 + 122 * s}, c.text, 2 * s);
    p.round(button, fill, 16 * s);
  } else {
    p.round(button, c.field, 24 * s);
  }
  const auto bc = button.center();
  p.centered(context->glyph, app.inbox_mode ? c.text_muted : p.ink(zarn_ui::kWhite, fill), 17, bc.x,
             bc.y, 3);
  p.hit(button, ctl::CurrentContext{});
}

}  // namespace chat
