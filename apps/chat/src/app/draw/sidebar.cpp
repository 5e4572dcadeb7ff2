// The sidebar band: the inbox's sections across workspaces, or the current
// workspace's categories and channel rows with their voice participants, and
// the own-person panel at the bottom.

#include <algorithm>

#include "app/draw/screen.hpp"

namespace chat {

namespace {

// Width of the sidebar band in unscaled units. Both the band fill and the own-person panel scale
// it by s.
constexpr f64 kSidebarBand = 248;

// The badge is right-aligned to x1: it ends 8 units short of x1 and grows leftward with the label
// width plus `inset`. Vertically it spans top_pad to bottom_pad below y. With inset 22, an 18-wide
// label and s = 1, it runs from x1 - 40 to x1 - 8. The label starts 7 units in and is centred on
// its unweighted height.
void draw_badge(ScreenPaint& p, f64 x1, f64 y, f64 inset, f32 size, std::uint32_t count,
                f64 top_pad, f64 bottom_pad) {
  const f64 s = p.s();
  const std::string label = std::to_string(count);
  const f64 w = p.width_of(label, size);
  const Rect badge{x1 - inset * s - w, y + top_pad * s, x1 - 8 * s, y + bottom_pad * s};
  p.round(badge, p.colors().accent, 9 * s);
  p.text(label, p.ink(zarn_ui::kWhite, p.colors().accent), size, badge.x0 + 7 * s,
         badge.center().y - p.dc.text.measure(label, size).second / 2.0);
}

// Lists each workspace's non-archived text channels under an upper-cased heading. Workspaces are
// ordered by name; rows are ordered by most unread, then by order.
void draw_inbox(ScreenPaint& p, f64 sx) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const f64 y0 = app.own_rect.y0;
  const f64 s = p.s();
  p.text("Inbox", c.text, 17, sx + 16 * s, y0 + 13 * s);
  p.text("Conversations across Zarn workspaces", c.text_muted, 10.5f, sx + 16 * s, y0 + 36 * s);
  p.hline(c.border, sx + 12 * s, sx + 236 * s, y0 + 58 * s);

  std::vector<const Workspace*> workspaces;
  for (const Workspace& w : app.workspaces) workspaces.push_back(&w);
  // The sort is stable, so workspaces with equal names keep the app's order.
  std::stable_sort(workspaces.begin(), workspaces.end(),
                   [](const Workspace* a, const Workspace* b) { return a->name < b->name; });
  f64 heading = y0 + 68 * s;
  std::vector<const ChannelEntry*> rows;
  for (const Workspace* w : workspaces) {
    if (heading > app.own_rect.y1) break;  // below the window: nothing more shows
    rows.clear();
    for (const ChannelEntry& ch : app.channels) {
      if (ch.workspace == w->id && ch.kind == ChannelKind::Text && !ch.archived) {
        rows.push_back(&ch);
      }
    }
    // A workspace with no listed channels gets no heading and takes no room.
    if (rows.empty()) continue;
    std::stable_sort(rows.begin(), rows.end(), [](const ChannelEntry* a, const ChannelEntry* b) {
      if (a->unread != b->unread) return a->unread > b->unread;
      return a->order < b->order;
    });
    p.text(upper_ascii(w->name), p.ink(c.text_muted.multiply_alpha(0.78f), c.surface), 10,
           sx + 16 * s, heading);
    f64 row_y = heading + 22 * s;
    for (const ChannelEntry* ch : rows) {
      const Rect row{sx + 8 * s, row_y, sx + 240 * s, row_y + 36 * s};
      const bool current = ch->id == app.current_channel;
      if (current) {
        p.round(row, c.accent.multiply_alpha(0.16f), 8 * s);
        p.round(Rect{sx, row_y + 7 * s, sx + 4 * s, row_y + 29 * s}, c.accent, 2 * s);
      }
      const Color ink = current ? c.accent_text : c.text_muted;
      p.text("#", ink, 14, sx + 18 * s, row_y + 9 * s);
      const std::string label = std::to_string(ch->unread);
      const f64 w_label = ch->unread > 0 ? p.width_of(label, 10) : 0.0;
      // The badge's left edge moves left with the label width. w_label is 0 with no unread, and
      // the badge is then neither drawn nor used for the name room.
      const Rect badge{sx + 240 * s - w_label - 20 * s, row_y + 9 * s, sx + 234 * s,
                       row_y + 27 * s};
      // The name ends before the badge.
      const f64 name_room =
          ch->unread > 0 ? std::min(170 * s, badge.x0 - 6 * s - (sx + 40 * s)) : 170 * s;
      // Unread channels are drawn at weight 2 and cut at weight 2, so the truncation matches the
      // heavier text.
      const u8 weight = ch->unread > 0 ? 2 : 0;
      p.text(p.fit(ch->name, 13.5f, name_room, weight), ink, 13.5f, sx + 40 * s, row_y + 9 * s,
             weight);
      if (ch->unread > 0) {
        p.round(badge, c.accent, 9 * s);
        p.text(label, p.ink(zarn_ui::kWhite, c.accent), 10, badge.x0 + 7 * s,
               badge.center().y - p.dc.text.measure(label, 10).second / 2.0);
      }
      p.hit(row, ctl::Channel{ch->id});
      row_y += 38 * s;
    }
    // Rows step by 38 and are 36 high, so the next heading sits 10 below the last row's bottom.
    heading = row_y - 38 * s + 46 * s;
  }
}

// The rows of one category's channels (or of those without a category) from
// y; returns the y below them.
f64 draw_channel_rows(ScreenPaint& p, f64 sx, f64 y, std::string_view category,
                      std::string_view dragged) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const f64 s = p.s();
  std::vector<const ChannelEntry*> rows;
  for (const ChannelEntry& ch : app.channels) {
    if (ch.workspace == app.current_workspace && ch.category == category && !ch.archived) {
      rows.push_back(&ch);
    }
  }
  // The sort is stable, so rows with equal order keep the app's order.
  std::stable_sort(rows.begin(), rows.end(), [](const ChannelEntry* a, const ChannelEntry* b) {
    return a->order < b->order;
  });
  for (const ChannelEntry* ch : rows) {
    // A hidden row adds only its own 34; its voice participants add nothing.
    if (y > app.own_rect.y1) {
      y += 34 * s;  // below the window: keeps the layout, paints nothing
      continue;
    }
    f64 d = 0;
    // The dragged row slides left by how far the pointer has moved left, and rightward drags count
    // as 0. Past 1 unit, a red backdrop with a bin shows through behind it.
    if (app.sidebar_drag && ch->id == dragged) {
      d = std::max(app.sidebar_drag->start.x - app.sidebar_drag->current.x, 0.0);
      if (d > 1) {
        p.round(Rect{sx + 8 * s, y, sx + 240 * s, y + 32 * s}, c.busy.multiply_alpha(0.9f), 8 * s);
        p.text("🗑", zarn_ui::kWhite, 14, sx + 218 * s, y + 8 * s);
      }
    }
    const Rect row{sx + 8 * s - d, y, sx + 240 * s - d, y + 32 * s};
    const bool voice = ch->kind == ChannelKind::Voice;
    // A voice channel never shows as current.
    const bool current = !voice && ch->id == app.current_channel;
    if (current) {
      p.round(row, c.lift(0.72f), 8 * s);
      p.round(Rect{sx, y + 6 * s, sx + 4 * s, y + 26 * s}, c.accent, 2 * s);
    }
    p.text(voice ? "🔊" : "#", current ? c.link : c.text_muted, 14, row.x0 + 10 * s, y + 8 * s);
    const bool renaming = app.rename_target && app.rename_target->kind == RenameTarget::kChannel &&
                          app.rename_target->id == ch->id;
    // While renaming, the field replaces the name, and no hit region is recorded for the row.
    if (renaming) {
      draw_rename_field(p, row.x0 + 32 * s, y + 6 * s, row.width() - 80 * s);
    } else {
      const u8 weight = ch->unread > 0 ? 2 : 0;
      p.text(p.fit(ch->name, 14, row.width() - 80 * s, weight),
             current || ch->unread > 0 ? c.text : c.text_muted, 14, row.x0 + 32 * s, y + 8 * s,
             weight);
    }
    // A joined call's green dot takes the place of the unread badge.
    if (app.call.joined && app.call.channel == ch->id) {
      p.disc(c.online, row.x1 - 16 * s, y + 16 * s, 4 * s);
    } else if (ch->unread > 0) {
      // The badge runs from y + 7 to y + 25, inside the 32-high row.
      draw_badge(p, row.x1, y, 22, 11, ch->unread, 7, 25);
    }
    if (!renaming) {
      if (voice) {
        p.hit(row, ctl::VoiceChannel{ch->id});
      } else {
        p.hit(row, ctl::Channel{ch->id});
      }
    }
    y += 34 * s;
    if (!voice) continue;
    // Each participant with a known person gets a 26-high line under the voice row. Unknown ids
    // are skipped and take no room.
    for (const CallParticipant& part : app.call_participants(ch->id)) {
      const Person* person = find_person(app, part.user);
      if (!person) continue;
      const f64 cy = y + 12 * s;
      // The ring marks only someone who is talking and not muted.
      const bool speaking = part.talking && !part.muted;
      if (speaking) {
        stroke_circle(p.dc.scene, p.dc.transform, c.online, sx + 47 * s, cy, 11.5 * s, 2);
      }
      // Presence -1 draws no presence dot.
      p.avatar(*person, -1, sx + 47 * s, cy, 9 * s);
      p.text(p.fit(person->name, 12, 144 * s), speaking ? c.text : c.text_muted, 12, sx + 62 * s,
             cy - 7 * s);
      if (part.muted) {
        p.text("🔇", c.busy, 11, sx + 222 * s, cy - 7 * s);
      } else if (part.deafened) {
        p.text("🎧", c.text_muted, 11, sx + 222 * s, cy - 7 * s);
      }
      y += 26 * s;
    }
  }
  return y;
}

void draw_workspace(ScreenPaint& p, f64 sx) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const f64 y0 = app.own_rect.y0;
  const f64 s = p.s();
  std::string_view ws_name;
  for (const Workspace& w : app.workspaces) {
    if (w.id == app.current_workspace) {
      ws_name = w.name;
      break;
    }
  }

  // The title gets 188 when no presence pill is drawn.
  double title_room = 188 * s;
  if (has_other_people(app)) {
    bool agents = false;
    std::uint64_t online = 0;
    for (const Person& person : app.people) {
      agents = agents || person.is_agent;
      if (person.status == PresenceStatus::Online) ++online;
    }
    // Three online, with an agent among the people, reads "3 collaborators online".
    const std::string label = count_noun(online, agents ? "collaborator" : "person",
                                         agents ? "collaborators" : "people") +
                              " online";
    const f64 lw = p.width_of(label, 10.5f);
    // The pill is right-aligned at 236 and is the label width plus 16 wide, which leaves room for
    // the dot and its gap.
    const Rect pill{sx + 220 * s - lw, y0 + 16 * s, sx + 236 * s, y0 + 34 * s};
    // The title's room ends 8 before the pill.
    title_room = pill.x0 - 8 * s - (sx + 16 * s);
    p.round(pill, c.lift(0.72f), 9 * s);
    const f64 cy = pill.center().y;
    p.disc(c.online, pill.x0 + 10 * s, cy, 3 * s);
    p.text(label, c.text_muted, 10.5f, pill.x0 + 17 * s, cy - 7 * s);
  }
  // The title ends before the presence pill rather than under it.
  p.text(p.fit(std::string(ws_name) + " channels", 16, std::min(188.0 * s, title_room)), c.text, 16,
         sx + 16 * s, y0 + 17 * s);
  p.hline(c.border, sx + 12 * s, sx + 236 * s, y0 + 52 * s);

  const Rect add{sx + 12 * s, y0 + 58 * s, sx + 118 * s, y0 + 80 * s};
  p.round(add, c.lift(0.35f), 7 * s);
  p.text("＋ Category", c.text_muted, 11, add.x0 + 9 * s, add.center().y - 7 * s);
  p.hit(add, ctl::AddCategory{app.current_workspace});

  std::string dragged;
  // `dragged` is the id of the row the drag started on, found by its index in the sorted channel
  // list. An index out of range leaves it empty.
  if (app.sidebar_drag) {
    const auto sorted = app.sorted_workspace_channels();
    if (app.sidebar_drag->row < sorted.size()) dragged = sorted[app.sidebar_drag->row]->id;
  }
  // Channels without a category come first, starting 90 below the top.
  f64 y = draw_channel_rows(p, sx, y0 + 90 * s, "", dragged);

  std::vector<const Category*> categories;
  for (const Category& cat : app.categories) {
    if (cat.workspace == app.current_workspace) categories.push_back(&cat);
  }
  std::stable_sort(categories.begin(), categories.end(),
                   [](const Category* a, const Category* b) { return a->order < b->order; });
  for (const Category* cat : categories) {
    // No more categories are drawn once y is within 60 of the bottom.
    if (y > app.own_rect.y1 - 60 * s) break;
    p.text(cat->collapsed ? "▸" : "▾", c.text_muted, 10, sx + 12 * s, y + 5 * s);
    const bool renaming = app.rename_target && app.rename_target->kind == RenameTarget::kCategory &&
                          app.rename_target->id == cat->id;
    if (renaming) {
      draw_rename_field(p, sx + 26 * s, y + 4 * s, 172 * s);
    } else {
      p.text(p.fit(upper_ascii(cat->name), 10.5f, 172 * s, 2), c.text_muted, 10.5f, sx + 26 * s,
             y + 5 * s, 2);
    }
    p.text("+", c.text_muted, 16, sx + 222 * s, y + 1 * s);
    // The + hit does not overlap the toggle's, which ends at 218.
    p.hit(Rect{sx + 218 * s, y + 2 * s, sx + 236 * s, y + 20 * s},
          ctl::AddChannel{app.current_workspace, cat->id});
    if (!renaming) {
      p.hit(Rect{sx + 8 * s, y, sx + 218 * s, y + 24 * s}, ctl::CategoryToggle{cat->id});
    }
    y += 26 * s;
    // A collapsed category takes only its 26-high heading and the 6 gap.
    if (!cat->collapsed) y = draw_channel_rows(p, sx, y, cat->id, dragged);
    y += 6 * s;
  }
}

void draw_own_person(ScreenPaint& p, f64 sx) {
  const ChatApp& app = p.app;
  // The panel shows only when there are other people or a call is joined.
  if (!has_other_people(app) && !app.call.joined) return;
  const auto& c = p.colors();
  const f64 y1 = app.own_rect.y1;
  const f64 s = p.s();
  p.fill(Rect{sx, y1 - 56 * s, sx + kSidebarBand * s, y1}, c.rail);
  const f64 cy = y1 - 28 * s;
  const Person* me = find_person(app, app.local_person.id);
  // Presence falls back to kind 0 (online) when the local person is not among the people.
  draw_avatar(p.dc, app.local_person.name, static_cast<std::int64_t>(app.local_person.color),
              me ? presence_kind(*me) : 0, sx + 28 * s, cy, 16 * s);
  // The name ends before the call buttons.
  const f64 name_room = (app.call.joined ? 164 * s : kSidebarBand * s - 8 * s) - 50 * s;
  p.text(p.fit(app.local_person.name, 13, name_room), c.text, 13, sx + 50 * s, cy - 14 * s);
  p.text(app.call.joined ? "In voice" : "Available", c.text_muted, 11, sx + 50 * s, cy + 2 * s);
  if (!app.call.joined) return;
  const Rect deafen{sx + 168 * s, cy - 16 * s, sx + 200 * s, cy + 16 * s};
  const Rect mute{sx + 204 * s, cy - 16 * s, sx + 236 * s, cy + 16 * s};
  p.round(deafen, app.call.deafened ? c.busy : c.lift(0.72f), 8 * s);
  p.centered(app.call.deafened ? "🔕" : "🎧", c.text, 14, deafen.center().x, deafen.center().y);
  p.round(mute, app.call.muted ? c.busy : c.lift(0.72f), 8 * s);
  p.centered(app.call.muted ? "🔇" : "🎤", c.text, 14, mute.center().x, mute.center().y);
  p.hit(deafen, ctl::CallDeafen{});
  p.hit(mute, ctl::CallMute{});
}

}  // namespace

// The band's surface is filled first, then the inbox or workspace content, then the own-person
// panel. The panel comes last, so its fill covers rows that reach the bottom and its hits lie on
// top of theirs.
void draw_sidebar(ScreenPaint& p, f64 sx) {
  const ChatApp& app = p.app;
  p.fill(Rect{sx, app.own_rect.y0, sx + kSidebarBand * p.s(), app.own_rect.y1}, p.colors().surface);
  if (app.inbox_mode) {
    draw_inbox(p, sx);
  } else {
    draw_workspace(p, sx);
  }
  draw_own_person(p, sx);
}

}  // namespace chat
