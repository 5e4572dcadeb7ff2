// The right side of the chat screen: the compact scrim and the details
// panel, which shows the open thread or the people of the workspace.

#include <algorithm>
#include <map>

#include "app/draw/screen.hpp"

namespace chat {

namespace {

void draw_thread_panel(ScreenPaint& p, const Rect& panel) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const double s = p.s();
  const double m = p.m();
  // At a scale of 1.25 or less on a compact right side, a "← Back" button on the left replaces the
  // corner ✕, and the title moves right to clear it.
  const bool narrow = s <= 1.25 && app.right_compact;
  const double title_x = narrow ? panel.x0 + 92 : panel.x0 + 16 * m;
  p.text("Thread", c.text, 15, title_x, panel.y0 + 12 * s);
  if (const ChannelEntry* channel = find_channel(app, app.current_channel)) {
    p.text("#" + channel->name, c.text_muted, 11.5f, title_x, panel.y0 + 31 * s);
  }
  const Rect close = narrow ? Rect{panel.x0 + 12, panel.y0 + 10, panel.x0 + 78, panel.y0 + 42}
                            : Rect{panel.x1 - 12 - 44 * m, panel.y0 + 8 * s, panel.x1 - 12,
                                   panel.y0 + 8 * s + 44 * m};
  p.round(close, c.lift(0.72f), 8);
  p.centered(narrow ? "← Back" : "✕", c.text, 13, close.center().x, close.center().y);
  p.hit(close, ctl::CloseThread{});

  p.hline(c.border, panel.x0 + 12 * m, panel.x1 - 12 * m, panel.y0 + 52 * s);
  push_clip(p.dc.scene, p.dc.transform,
            Rect{panel.x0, panel.y0 + 52 * s, panel.x1, panel.y1 - 70 * s});
  const double x = panel.x0 + 16 * m;
  const double tx = panel.x0 + 58 * m;
  const double width = std::max(panel.x1 - tx - 14 * m, 60.0);
  double y = panel.y0 + 64 * s;
  // The dereference relies on the caller: `draw_right_side` calls this only when `open_thread` is
  // set.
  const std::string& root_id = *app.open_thread;
  if (const Message* root = find_message(app, root_id)) {
    y = draw_thread_message(p, *root, x, tx, width, y);
    const std::string label = count_noun(count_replies(app.messages, root_id), "reply", "replies");
    const double lw = p.width_of(label, 11.5f);
    const double cx = (panel.x0 + panel.x1) / 2.0;
    const double ly = y + 14 * s;
    p.hline(c.border, panel.x0 + 16 * m, cx - lw / 2.0 - 10 * s, ly);
    p.hline(c.border, cx + lw / 2.0 + 10 * s, panel.x1 - 16 * m, ly);
    p.text(label, c.text_muted, 11.5f, cx - lw / 2.0, ly - 7 * s);
    y += 30 * s;
  }
  // Replies are drawn in `app.messages` order; once `y` passes the clip bottom, later replies
  // would be invisible, so the loop stops.
  const double clip_bottom = panel.y1 - 70 * s;
  for (const Message& reply : app.messages) {
    if (!reply.parent || *reply.parent != root_id) continue;
    if (y > clip_bottom) break;  // the rest lies below the clip
    y = draw_thread_message(p, reply, x, tx, width, y);
  }
  // Closes the clip layer opened by `push_clip` above; the composer below is drawn unclipped.
  p.dc.scene.pop_layer();

  const Rect box{panel.x0 + 12 * m, panel.y1 - 60 * s, panel.x1 - 12 * m, panel.y1 - 12 * m};
  // Without edit access the thread composer is unfocused and the view-only banner takes its box.
  if (can_edit_workspace(app.permissions)) {
    const bool focused = app.thread_focus && !app.edit_target && app.composers_have_text_focus();
    const Rect area = draw_composer_box(p, box, focused, ctl::FocusThread{},
                                        has_visible_text(app.thread_composer.text()), false);
    p.place(PlacedWidget::ThreadComposer, area, focused);
  } else {
    p.unfocus(PlacedWidget::ThreadComposer);
    draw_view_only_banner(p, box);
  }
}

// `default` maps every status other than the three named ones to "Offline".
std::string_view presence_text(PresenceStatus status) {
  switch (status) {
    case PresenceStatus::Online:
      return "Online";
    case PresenceStatus::Idle:
      return "Idle";
    case PresenceStatus::Dnd:
      return "Do not disturb";
    default:
      return "Offline";
  }
}

void draw_people_panel(ScreenPaint& p, const Rect& panel) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  // Maps each user id to the name of the call channel they are in. A user listed under several
  // channels keeps the name written last.
  std::map<std::string_view, std::string_view> voice;
  for (const auto& [channel_id, participants] : app.call_participants_by_channel) {
    const ChannelEntry* channel = find_channel(app, channel_id);
    // Falls back to the raw channel id when the channel is not among the known entries.
    const std::string_view name = channel ? std::string_view(channel->name) : channel_id;
    for (const CallParticipant& part : participants) voice[part.user] = name;
  }
  struct Entry {
    const Person* person;
    std::optional<std::string_view> voice;
  };
  std::vector<Entry> entries;
  bool agents = false;
  for (const Person& person : app.people) {
    const auto it = voice.find(person.id);
    entries.push_back(Entry{&person, it == voice.end() ? std::nullopt : std::optional(it->second)});
    // A single agent among the people switches the title and the subtitle nouns to
    // "collaborator(s)".
    agents = agents || person.is_agent;
  }
  if (entries.size() >= 2) {
    // Order: people in voice first, then by ascending status value, then by name. The stable sort
    // keeps `app.people` order for equal names.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.voice.has_value() != b.voice.has_value()) return a.voice.has_value();
      if (a.person->status != b.person->status) return a.person->status < b.person->status;
      return a.person->name < b.person->name;
    });
  }
  const double s = p.s();
  p.text(agents ? "Collaborators" : "People", c.text, 15, panel.x0 + 16 * s, panel.y0 + 12 * s);
  // Takes the last workspace matching the current id; if none matches, the name stays empty and
  // the subtitle ends in " · ".
  std::string_view ws_name;
  for (const Workspace& w : app.workspaces) {
    if (w.id == app.current_workspace) ws_name = w.name;
  }
  const std::string subtitle = count_noun(app.people.size(), agents ? "collaborator" : "person",
                                          agents ? "collaborators" : "people") +
                               " · " + std::string(ws_name);
  p.text(p.fit(subtitle, 11.5f, panel.width() - 70 * s), c.text_muted, 11.5f, panel.x0 + 16 * s,
         panel.y0 + 31 * s);
  const Rect close{panel.x1 - 40 * s, panel.y0 + 12 * s, panel.x1 - 12 * s, panel.y0 + 40 * s};
  p.round(close, c.lift(0.72f), 8 * s);
  p.centered("✕", c.text, 14, close.center().x, close.center().y);
  p.hit(close, ctl::ToggleRightFlap{});

  p.hline(c.border, panel.x0 + 12 * s, panel.x1 - 12 * s, panel.y0 + 52 * s);
  push_clip(p.dc.scene, p.dc.transform, Rect{panel.x0, panel.y0 + 52 * s, panel.x1, panel.y1});
  const double text_width = panel.x1 - panel.x0 - 74 * s;
  double y = panel.y0 + 60 * s;
  for (const Entry& entry : entries) {
    // Rows are 46·s tall; a row that would not fit entirely above the panel bottom ends the list
    // instead of being clipped.
    if (y + 46 * s > panel.y1) break;
    const Person& person = *entry.person;
    const double cy = y + 23 * s;
    // The revealed person gets a highlighted row background behind the avatar and text.
    if (app.revealed_person && *app.revealed_person == person.id) {
      p.round(Rect{panel.x0 + 8 * s, y, panel.x1 - 8 * s, y + 46 * s}, c.lift(0.55f), 10 * s);
    }
    p.avatar(person, presence_kind(person), panel.x0 + 32 * s, cy, 16 * s);
    const std::string name = app.is_me(person.id) ? person.name + " (you)"
                             : person.is_agent    ? person.name + " (agent)"
                                                  : person.name;
    p.text(p.fit(name, 14, text_width, 2), c.text, 14, panel.x0 + 60 * s, cy - 14 * s, 2);
    if (entry.voice) {
      p.text(p.fit("🔊 In voice · " + std::string(*entry.voice), 11.5f, text_width),
             p.ink(c.online, c.surface), 11.5f, panel.x0 + 60 * s, cy + 2 * s);
    } else {
      p.text(p.fit(presence_text(person.status), 11.5f, text_width), c.text_muted, 11.5f,
             panel.x0 + 60 * s, cy + 2 * s);
    }
    y += 46 * s;
  }
  p.dc.scene.pop_layer();
}

}  // namespace

// Returns the y just below the message. The total is 19·s for the header, the wrapped text height
// plus 4·s, the attachment block, 28·s for a reactions row, and a trailing 10·s. A one-line text
// of height h with nothing else gives y + 19·s + h + 14·s.
f64 draw_thread_message(ScreenPaint& p, const Message& message, f64 x, f64 tx, f64 width, f64 y) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const double s = p.s();
  const double m = p.m();
  const Person* author = find_person(app, message.author);
  if (author) p.avatar(*author, presence_kind(*author), x + 16 * m, y + 14 * s, 14 * m);
  // An unknown author gets no avatar and falls back to avatar colour index 0 for the name.
  const Color name_color =
      p.ink(avatar_color(p.dc.theme, author ? author->color_idx : 0), c.surface);
  // `lw`, the author label's width, places the timestamp 8·s after the name.
  const auto [lw, lh] = p.text(app.author_label(message.author), name_color, 13.5f, tx, y, 2);
  (void)lh;
  p.text(clock_label(message.ts), c.text_muted, 11, tx + lw + 8 * s, y + 2 * s);
  y += 19 * s;
  if (!message.text.empty()) {
    y += p.wrapped(message.text, c.text, 14, tx, y, width).second + 4 * s;
  }
  if (message.attachment) {
    draw_attachment_tile(p, *message.attachment, tx, y, width);
    y += attachment_block_height(*message.attachment, width, p.dc.theme.ui_scale());
  }
  if (!message.reactions.empty()) {
    double cx = tx;
    for (const ReactionGroup& group : message.reactions) {
      // Each chip reads "emoji count", where count is the number of users who reacted.
      const std::string label = group.emoji + " " + std::to_string(group.users.size());
      const double w = p.width_of(label, 11.5f);
      const Rect chip{cx, y, cx + w + 16 * s, y + 22 * s};
      p.round(chip, c.lift(0.35f), 11);
      p.text(label, c.text, 11.5f, cx + 8 * s, chip.center().y - 7 * s);
      // Chips run left to right on a single row, 5·s apart; the row adds a fixed 28·s whatever the
      // chip count.
      cx = chip.x1 + 5 * s;
    }
    y += 28 * s;
  }
  return y + 10 * s;
}

// In compact mode the scrim's alpha follows the flap animation, 0.55 × value. Its Dismiss region
// is pushed before the panel, so the panel's own controls lie on top of it.
void draw_right_side(ScreenPaint& p) {
  const ChatApp& app = p.app;
  const double value = std::clamp(app.right_flap.value, 0.0, 1.0);
  if (app.right_compact && value > 0.001) {
    p.fill(app.own_rect, p.colors().scrim.multiply_alpha(static_cast<f32>(0.55 * value)));
    p.hit(app.own_rect, ctl::Dismiss{});
  }
  // Draws the panel while the flap is open or still animating, with a value above 0.001; otherwise
  // nothing is drawn.
  if (!app.right_flap.effectively_open(app.right_compact) && !(app.right_flap.value > 0.001)) {
    return;
  }
  const Rect panel = details_panel_rect(app);
  p.fill(panel, p.colors().surface);
  stroke_vline(p.dc.scene, p.dc.transform, p.colors().border, panel.x0, panel.y0, panel.y1);
  if (app.open_thread) {
    draw_thread_panel(p, panel);
  } else {
    draw_people_panel(p, panel);
  }
}

}  // namespace chat
