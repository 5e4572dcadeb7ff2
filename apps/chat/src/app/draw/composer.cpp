// The composer box under the message list (also used by the thread panel)
// and the view-only banner that takes its place without write access.

#include <algorithm>

#include "app/draw/screen.hpp"

namespace chat {

// Paints the field, then registers the whole box as `focus_control` before the attach, send and
// emoji buttons, so those later, topmost regions win the hit test over it. Returns the text area:
// with `with_attach` it starts at x0 + 58·s, otherwise x0 + 16·s, less 4·s, and ends at the emoji
// button's left edge less 4·s, which is x1 − 112·s.
Rect draw_composer_box(ScreenPaint& p, const Rect& rect, bool focused, ChatControl focus_control,
                       bool has_text, bool with_attach) {
  const auto& c = p.colors();
  const double s = p.s();
  p.round(rect, c.field, 14 * s);
  if (focused) {
    p.outline(rect, c.focus, 14 * s, 1.6);
  } else {
    p.outline(rect, c.border, 14 * s, 1.0);
  }
  p.hit(rect, std::move(focus_control));
  const double cy = rect.center().y;
  double text_x = rect.x0 + 16 * s;
  if (with_attach) {
    const Rect attach{rect.x0 + 6 * s, cy - 22 * s, rect.x0 + 50 * s, cy + 22 * s};
    p.round(attach, c.lift(0.72f), 8 * s);
    p.centered("+", c.text_muted, 20, attach.center().x, cy);
    p.hit(attach, ctl::Attach{});
    text_x = rect.x0 + 58 * s;
  }
  const Rect send{rect.x1 - 56 * s, cy - 22 * s, rect.x1 - 12 * s, cy + 22 * s};
  // The send button takes the accent colour only while the composer has visible text; otherwise it
  // stays muted.
  p.round(send, has_text ? c.accent : c.lift(0.35f), 9 * s);
  p.centered("➤", has_text ? p.ink(zarn_ui::kWhite, c.accent) : c.text_muted, 16, send.center().x,
             cy);
  p.hit(send, ctl::Send{});
  const Rect emoji{rect.x1 - 108 * s, cy - 22 * s, rect.x1 - 64 * s, cy + 22 * s};
  p.centered("🙂", c.text_muted, 16, emoji.center().x, cy);
  // The picker anchor is set 248 left of the box's right edge and 8 above its top; these offsets
  // are not multiplied by `s`.
  p.hit(emoji, ctl::ComposerEmoji{Point{rect.x1 - 248, rect.y0 - 8}});
  // The text ends before the emoji button.
  return Rect{text_x - 4 * s, rect.y0 + 4 * s, emoji.x0 - 4 * s, rect.y1 - 4 * s};
}

void draw_view_only_banner(ScreenPaint& p, const Rect& rect) {
  const auto& c = p.colors();
  p.round(rect, c.lift(0.35f), 14);
  p.outline(rect, c.border, 14, 1);
  p.text("🔒 View-only access to this workspace", c.text_muted, 14, rect.x0 + 16,
         rect.center().y - 8);
}

// Reserves 20·s above the composer only while `shown()` has an entry, so the layout and
// `draw_status_line` agree on the same band.
double status_line_height(const ChatApp& app, double s) {
  return app.shown() ? 20.0 * s : 0.0;
}

void draw_status_line(ScreenPaint& p, const Rect& composer) {
  const std::optional<StatusLine::Entry> status = p.app.shown();
  if (!status) return;
  const auto& c = p.colors();
  const double s = p.s();
  // Worked through with s = 1 and composer.y0 = 500: top = 500 − 6 − 20 = 474, and the text is
  // drawn at 477.
  const double top = composer.y0 - 6 - status_line_height(p.app, s);
  p.text(p.fit(status->text, 11.5f, composer.width() - 28), status->failure ? c.busy : c.text_muted,
         11.5f, composer.x0 + 14, top + 3 * s);
}

// The status line is drawn before the permission check, so view-only users still see it above the
// banner.
void draw_composer(ScreenPaint& p) {
  const ChatApp& app = p.app;
  const Rect rect = composer_rect(app, p.dc.text);
  draw_status_line(p, rect);
  if (!can_edit_workspace(app.permissions)) {
    // Without edit access the composer widget is released from focus before the banner replaces
    // it.
    p.unfocus(PlacedWidget::Composer);
    draw_view_only_banner(p, rect);
    return;
  }
  // The main composer counts as focused only when neither the thread composer nor a message edit
  // holds the text focus.
  const bool focused = !app.thread_focus && !app.edit_target && app.composers_have_text_focus();
  const Rect area = draw_composer_box(p, rect, focused, ctl::FocusMain{},
                                      has_visible_text(app.composer.text()), true);
  p.place(PlacedWidget::Composer, area, focused);
}

}  // namespace chat
