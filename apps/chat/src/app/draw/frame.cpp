// ChatApp::draw: the whole chat screen in paint order, the header band and
// the navigation button, and the pieces every painter shares.

#include <algorithm>

#include "app/draw/message_list.hpp"
#include "app/draw/screen.hpp"
#include "call/call_view.hpp"
#include "ui/presence.hpp"
#include "ui/tooltip.hpp"

namespace chat {

namespace {

// Linear search by id; returns null when no workspace matches. The pointer is into app.workspaces.
const Workspace* find_workspace(const ChatApp& app, std::string_view id) {
  for (const Workspace& w : app.workspaces) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

}  // namespace

// Paint order sets stacking: each painter draws over the earlier ones, and its hit regions lie
// above theirs. Painters only append to out. Window state changes in apply_frame_output after the
// last painter, so every painter in a frame sees the same state.
void ChatApp::draw(zarn_ui::Scene& scene, const zarn_ui::Affine& transform,
                   zarn_ui::TextRenderer& text, const zarn_ui::Theme& theme,
                   zarn_ui::FrameContext& frame) {
  // 1. Housekeeping: scale, compact modes, panel animation, tooltips, the
  // context menu kept inside the window, the message list's rows.
  prepare_draw(theme);
  tooltips.tick(frame.now);
  if (context_menu) context_menu->menu.keep_within(own_rect);
  // This must run before draw_message_list, which dereferences message_list_cache without checking
  // it; this call creates the cache when it is missing.
  update_message_list(*this, text, theme.ui_scale());
  FrameOutput out;
  // The last frame's region count plus a margin stands in as the expected size, so that appending
  // rarely reallocates.
  out.hits.reserve(hit_regions.size() + 16);
  {
    ScreenPaint p{*this, DrawContext{scene, transform, text, theme}, images, out};
    draw_background_and_header(p);  // 2
    draw_message_list(p);           // 3
    draw_composer(p);
    draw_right_side(p);         // 4
    draw_left_side(p);          // 5
    draw_navigation_button(p);  // 6
    if (call.joined) {          // 7
      const CallViewInputs in = call_view_inputs();
      // The reveal is steered before the window is drawn, so the drawing uses this frame's reveal
      // state.
      steer_call_reveal(call, in, theme);
      draw_call_window(call, in, p.dc, out.hits);
    }
    draw_overlays(p);  // 8
  }
  // Runs after every painter has finished.
  apply_frame_output(std::move(out), DrawContext{scene, transform, text, theme}, frame);  // 9
}

void ChatApp::apply_frame_output(FrameOutput out, const DrawContext& dc,
                                 zarn_ui::FrameContext& frame) {
  // The widgets, placed and then drawn into the spots their painters left;
  // the later spots first, so the earlier ones still count from the start.
  std::vector<std::pair<std::size_t, zarn_ui::Scene>> drawn;
  for (const WidgetPlacement& w : out.widgets) {
    zarn_ui::Widget* widget = nullptr;
    if (w.widget == PlacedWidget::ContextMenu) {
      if (context_menu) widget = &context_menu->menu;
    } else {
      // Any placed widget other than these three and the context menu falls through to
      // rename_field.
      zarn_ui::TextInput& field = w.widget == PlacedWidget::Composer         ? composer
                                  : w.widget == PlacedWidget::ThreadComposer ? thread_composer
                                  : w.widget == PlacedWidget::EditField      ? edit_field
                                                                             : rename_field;
      if (w.scene_at) {
        if (w.widget == PlacedWidget::EditField) field.set_placeholder("Edit message…");
        field.place(w.bounds);
      }
      field.set_focused(w.focused);
      widget = &field;
    }
    // A missing context menu, or a widget without a scene spot, adds no piece.
    if (!widget || !w.scene_at) continue;
    zarn_ui::Scene piece;
    widget->draw(piece, dc.transform, dc.text, dc.theme, frame);
    drawn.emplace_back(*w.scene_at, std::move(piece));
  }
  // For example, with spots 3 and 7, inserting at 7 first leaves spot 3 where its painter counted
  // it.
  for (auto it = drawn.rbegin(); it != drawn.rend(); ++it) dc.scene.insert(it->first, it->second);

  // rename_field_shown is left untouched while no rename target exists.
  if (rename_target) rename_field_shown = out.rename_field_drawn;
  // Without list output, the scroll state from the previous frame stays.
  if (out.list) {
    scroll_offset = out.list->offset;
    last_content_height = out.list->content_height;
    follow_latest = out.list->follow_latest;
    older_wanted = out.list->near_top;
    if (message_list_cache) message_list_cache->mark_drawn();
    if (out.list->reveal_done) reveal_pending = false;
    if (edit_target) edit_field_shown = out.list->edit_row;
  }
  if (out.focus_ring) {
    focused_synthetic_node = out.focus_ring->node;
    if (out.focus_ring->id_lost) focused_synthetic_id.reset();
  }
  // These regions replace the previous frame's and serve input until the next draw.
  hit_regions = std::move(out.hits);
}

std::string count_noun(std::uint64_t n, std::string_view singular, std::string_view plural) {
  std::string out = std::to_string(n);
  out += ' ';
  // Only exactly 1 takes the singular, so 0 gives "0 replies".
  out += n == 1 ? singular : plural;
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // Only the bytes a–z change; other bytes, UTF-8 sequences included, are copied as they are.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

std::uint32_t user_color(const ChatApp& app, std::string_view person_id) {
  // A colour in the app's map overrides the one presence derives from the id.
  if (const auto it = app.user_colors.find(person_id); it != app.user_colors.end()) {
    return it->second;
  }
  return zarn_ui::presence::user_color(person_id);
}

std::vector<RichSpan> build_mention_spans(const ChatApp& app, const Message& message,
                                          const Theme& theme, Color background) {
  // Both lambdas capture app by reference.
  const MentionPeople people{[&app](std::string_view id) { return user_color(app, id); },
                             [&app](std::string_view id) { return app.is_me(id); }};
  return build_mention_spans(message.text, message.mentions, theme, background, people);
}

void draw_rename_field(ScreenPaint& p, f64 x, f64 y, f64 width) {
  const f64 s = p.s();
  const Rect box{x - 4 * s, y - 3 * s, x + width, y + 19 * s};
  p.round(box, p.colors().field, 5 * s);
  p.outline(box, p.colors().focus, 5 * s, 1.4);
  p.place(PlacedWidget::RenameField, Rect{x, y, x + width - 8 * s, y + 16 * s}, true);
  // apply_frame_output copies this flag into rename_field_shown.
  p.out.rename_field_drawn = true;
  p.hit(box, ctl::FocusRename{});
}

void draw_attachment_tile(ScreenPaint& p, const Attachment& attachment, f64 x, f64 y,
                          f64 max_width) {
  draw_attachment_tile(p.dc, p.images, p.app.permissions, attachment, x, y, max_width);
}

void draw_popover_frame(ScreenPaint& p, const Rect& box) {
  // The shadow is 5 units larger on each side; these sizes do not grow with the scale.
  p.round(box.inflate(5, 5), Color::from_rgba8(0, 0, 0, 70), 18);
  p.round(box, p.colors().popover, 14);
  p.outline(box, p.colors().hairline_on(p.colors().surface, 26), 14, 1);
}

void draw_background_and_header(ScreenPaint& p) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const f64 s = p.s();
  p.fill(app.own_rect, c.background);
  const Rect band = header_rect(app);
  p.fill(band, c.background);
  p.hline(c.border, band.x0, band.x1, band.y1);
  const f64 cy = (band.y0 + band.y1) / 2.0;

  const bool sidebar_docked = !app.left_compact && app.left_flap.effectively_open(app.left_compact);
  // 54 s leaves room for the navigation button, which spans 12 s to 44 s from the band's edge when
  // the sidebar is not docked.
  const f64 x = band.x0 + (sidebar_docked ? 18 : 54) * s;
  f64 right_limit = band.x1;

  if (has_other_people(app)) {
    const bool big = s > 1.25;
    const f64 h = big ? 44 : 32;
    const std::string_view call_label = app.call.joined ? "● In call" : "📹 Call";
    const std::string people_label = "👥 " + std::to_string(app.people.size());
    // The pills grow to hold their labels.
    const f64 call_w = std::max<f64>(big ? 132 : 84, p.width_of(call_label, 12.5f) + 24);
    const f64 people_w = std::max<f64>(big ? 56 : 52, p.width_of(people_label, 12.5f) + 18);
    // At large scale the label is centred by its measured height; otherwise it sits at a fixed cy
    // - 8.
    const f64 text_y = big ? cy - p.dc.text.measure(call_label, 12.5f).second / 2.0 : cy - 8;
    const Rect call_pill{band.x1 - 16 - call_w, cy - h / 2, band.x1 - 16, cy + h / 2};
    p.round(call_pill, app.call.joined ? c.accent : c.lift(0.72f), 8);
    p.text(call_label, app.call.joined ? p.ink(zarn_ui::kWhite, c.accent) : c.text, 12.5f,
           call_pill.x0 + 12, text_y);
    // The hit region is 44 units tall whatever the pill's height.
    p.hit(Rect{call_pill.x0, cy - 22, call_pill.x1, cy + 22}, ctl::StartCall{});

    const bool details_docked =
        !app.right_compact && app.right_flap.effectively_open(app.right_compact);
    const Rect people_pill{call_pill.x0 - 8 - people_w, cy - h / 2, call_pill.x0 - 8, cy + h / 2};
    p.round(people_pill, details_docked ? c.accent.multiply_alpha(0.22f) : c.lift(0.35f), 8);
    p.text(people_label, details_docked ? c.accent_text : c.text_muted, 12.5f, people_pill.x0 + 9,
           text_y);
    p.hit(Rect{people_pill.x0, cy - 22, people_pill.x1, cy + 22}, ctl::ToggleRightFlap{});
    // The pills are laid out from the right edge inward: the call pill 16 units in, the people
    // pill 8 units left of it. The title and subtitle stop 12 units before right_limit.
    right_limit = people_pill.x0;
  }

  const ChannelEntry* channel = find_channel(app, app.current_channel);
  const bool voice = channel && channel->kind == ChannelKind::Voice;
  p.text(voice ? "🔊" : "#", c.text_muted, 18, x, cy - 11 * s);
  const f64 title_x = x + 22 * s;
  const std::string title = p.fit(channel ? std::string_view(channel->name) : std::string_view(),
                                  17, right_limit - 12 - title_x, 3);
  const f64 title_w =
      title.empty() ? 0.0 : p.text(title, c.text, 17, title_x, cy - 11 * s, 3).first;

  const f64 sub_x = title_x + title_w + 18 * s;
  const f64 room = right_limit - 12 - sub_x;
  // The subtitle is skipped without a channel or when less than 48 s of room is left.
  if (!channel || room < 48 * s) return;
  std::string subtitle;
  if (app.inbox_mode) {
    const Workspace* ws = find_workspace(app, channel->workspace);
    // A channel whose workspace id is not found shows this name instead.
    const std::string ws_name = ws ? ws->name : std::string("Zarn workspace");
    subtitle = channel->topic.empty() ? "From " + ws_name : ws_name + " · " + channel->topic;
  } else {
    subtitle = channel->topic;
  }
  p.text(p.fit(subtitle, 13, room), c.text_muted, 13, sub_x, cy - 7 * s);
}

void draw_navigation_button(ScreenPaint& p) {
  const ChatApp& app = p.app;
  // The thread panel covers the window only while it is shown.
  const bool thread_shown =
      app.right_flap.effectively_open(app.right_compact) || app.right_flap.value > 0.001;
  if (app.right_compact && app.open_thread && thread_shown) return;
  // A docked sidebar has no button, which matches the 18 s title inset in the header.
  if (!app.left_compact && app.left_flap.effectively_open(app.left_compact)) return;
  const Rect band = header_rect(app);
  const f64 cy = (band.y0 + band.y1) / 2.0;
  const f64 s = p.s();
  // A 32 s square, centred vertically on the header band.
  const Rect button{band.x0 + 12 * s, cy - 16 * s, band.x0 + 44 * s, cy + 16 * s};
  p.round(button, p.colors().lift(0.72f), 8 * s);
  p.text("☰", p.colors().text, 16, button.x0 + 8 * s, cy - 9 * s);
  p.hit(button, ctl::ToggleLeftFlap{});
}

}  // namespace chat
