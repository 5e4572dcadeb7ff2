// The message list: layout rows, scrolling, the empty state, the day divider,
// author groups, bodies with mentions, the inline editor, edited links,
// attachments, reactions, reply summaries and the jump-to-latest button.

#include "app/draw/message_list.hpp"

#include <algorithm>
#include <cmath>

#include "app/draw/screen.hpp"
#include "base/utf8.hpp"

namespace chat {

namespace {

// The day the seeded conversations are dated against; screenshots use it so
// that their day labels never change.
constexpr std::int64_t kReferenceNow = 1782477600;

// True when the text certainly fits one line of width `tw` at `px` pixels,
// from an upper bound of each character's advance in the private fonts:
// printable ASCII 1.05 em, two-byte characters 1.4 em, CJK, punctuation and
// arrows 2.1 em, emoji 2.8 em. Anything else (tabs, control characters,
// other scripts and symbols) takes the measured road.
bool plain_single_line_bound(std::string_view text, double px, double tw) {
  double em = 0;
  const double limit = tw / px;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = zarn::utf8::decode(text, i);
    if (!cp) return false;
    const char32_t c = *cp;
    if (c >= 0x20 && c < 0x7f) {
      em += 1.05;
    } else if (c >= 0xa0 && c < 0x800) {
      em += 1.4;
    } else if ((c >= 0x2000 && c < 0x2070) || (c >= 0x2190 && c < 0x2800) ||
               (c >= 0x3000 && c < 0xa000) || (c >= 0xac00 && c < 0xd7b0) || c == 0xfe0f) {
      em += 2.1;
    } else if (c >= 0x1f000 && c < 0x1fb00) {
      em += 2.8;
    } else {
      return false;
    }
    if (em > limit) return false;
  }
  return true;
}

}  // namespace

double message_body_height(zarn_ui::TextRenderer& text, const ChatApp& app, const Message& message,
                           double tw) {
  if (message.text.empty()) return 0.0;
  if (message.mentions.empty()) {
    const double px = 15.0 * text.text_scale();
    if (plain_single_line_bound(message.text, px, tw)) {
      return text.measure("x", 15.0f, true, tw).second;
    }
    return text.measure(message.text, 15.0f, true, tw).second;
  }
  // Colours do not change the shape; the theme here only feeds the spans.
  static const Theme theme = Theme::dark();
  const auto spans = build_mention_spans(app, message, theme, theme.colors.background);
  return shape_message_text(text, spans, tw).height();
}

namespace {

// Whether `m` starts a group after `prev`, the top-level message before it
// (none at the start): another author, or 301 s or more from it.
bool starts_group(const Message* prev, const Message& m) {
  if (prev == nullptr || prev->author != m.author) return true;
  // |a - b| < 301 without overflow for any two times.
  const auto a = static_cast<std::uint64_t>(m.ts);
  const auto b = static_cast<std::uint64_t>(prev->ts);
  return (m.ts >= prev->ts ? a - b : b - a) >= 301;
}

}  // namespace

MessageLayoutRow MessageListCache::row(std::size_t i) const {
  MessageLayoutRow r = rows_[i];
  r.index = static_cast<std::uint32_t>(message_index(i));
  return r;
}

MessageLayoutRow MessageListCache::make_row(const ChatApp& app, zarn_ui::TextRenderer& text,
                                            std::size_t index, bool first_of_group, Bodies& keep,
                                            bool move_kept) {
  const Message& m = app.messages[index];
  const double s = scale_;
  MessageLayoutRow row;
  row.message_id = m.id;
  row.index = static_cast<std::uint32_t>(index) + origin_;
  row.first_of_group = first_of_group;
  row.editing = app.edit_target && *app.edit_target == m.id;
  row.has_body = !m.text.empty();
  row.scale = s;
  if (row.editing) {
    row.body_height =
        std::max<double>(text.measure(app.edit_field.text(), 15.0f, true, tw_).second, 19.0 * s);
    row.edit_hint_height = 30 * s;
  } else {
    Body* kept = bodies_.find(m.id);
    if (kept != nullptr && kept->tw == tw_ && kept->text_scale == scale_ && kept->text == m.text &&
        kept->mentions == m.mentions) {
      row.body_height = kept->height;
      if (move_kept) keep.try_emplace(m.id, std::move(*kept));
    } else {
      row.body_height = message_body_height(text, app, m, tw_);
      ++last_measured_;
      keep.insert_or_assign(m.id, Body{m.text, m.mentions, tw_, scale_, row.body_height});
    }
  }
  if (m.attachment) row.attachment_height = attachment_block_height(*m.attachment, tw_, scale_);
  if (!m.reactions.empty()) row.reactions_height = 32 * s;
  if (m.edited && !row.editing) row.edited_height = 18 * s;
  if (replies_.contains(m.id)) row.replies_height = 46 * s;
  return row;
}

bool MessageListCache::add_reply(const Message& reply, bool in_front) {
  ReplySummary& r = replies_[*reply.parent];
  const bool first = r.count == 0;
  ++r.count;
  auto seen = std::find(r.authors.begin(), r.authors.end(), reply.author);
  if (in_front) {
    // Replies put in front come newest first: each one's author moves to the
    // front, so the authors stay in the order of their first reply.
    if (seen != r.authors.end()) r.authors.erase(seen);
    r.authors.insert(r.authors.begin(), reply.author);
  } else if (seen == r.authors.end()) {
    r.authors.push_back(reply.author);
  }
  r.latest = std::max(r.latest, reply.ts);
  return first;
}

void MessageListCache::lay_out_all(const ChatApp& app, zarn_ui::TextRenderer& text,
                                   SlicedFree& let_go) {
  // What a long list held is freed over the next frames.
  let_go.clear(replies_);
  let_go.clear(shapes_);
  let_go.clear(rows_);
  let_go.clear(tops_);
  let_go.clear(row_by_id_);
  // The list's room in front is for the older messages still to be shown:
  // the rows and tops take theirs now (untouched until used), so that no
  // later step moves every entry they hold. The tables by id grow a shard
  // at a time.
  const std::size_t older = app.messages.front_room();
  shapes_.reserve(older, app.messages.size());
  rows_.reserve(older, app.messages.size());
  tops_.reserve(older, app.messages.size() + 1);
  for (const Message& m : app.messages) {
    shapes_.push_back(Shape{m.id, m.parent, m.author, m.ts});
    if (m.parent) add_reply(m, false);
  }
  origin_ = 0;
  row_origin_ = 0;
  unique_ids_ = true;
  Bodies kept;
  const Message* prev = nullptr;
  for (std::size_t i = 0; i < app.messages.size(); ++i) {
    const Message& m = app.messages[i];
    if (m.parent) continue;
    rows_.push_back(make_row(app, text, i, starts_group(prev, m), kept, true));
    prev = &m;
    if (!row_by_id_.try_emplace(m.id, static_cast<std::int64_t>(rows_.size() - 1))) {
      unique_ids_ = false;
    }
  }
  let_go.drop(std::move(bodies_));
  bodies_ = std::move(kept);
  tops_.push_back(0.0);
  for (const MessageLayoutRow& row : rows_) tops_.push_back(tops_.back() + row.height());
  drawn_top_ = 0.0;
}

bool MessageListCache::add_rows(const ChatApp& app, zarn_ui::TextRenderer& text, std::size_t first,
                                std::size_t last, bool in_front) {
  std::vector<MessageLayoutRow> added;
  const Message* prev = nullptr;
  if (!in_front && !rows_.empty()) prev = &app.messages[message_index(rows_.size() - 1)];
  for (std::size_t i = first; i < last; ++i) {
    const Message& m = app.messages[i];
    if (m.parent) continue;
    added.push_back(make_row(app, text, i, starts_group(prev, m), bodies_, false));
    prev = &m;
  }
  const std::size_t at = in_front ? 0 : rows_.size();
  if (in_front) {
    row_origin_ -= static_cast<std::int64_t>(added.size());
    // The row the new ones now stand before may join their last group.
    if (!rows_.empty()) {
      rows_.front().first_of_group = starts_group(prev, app.messages[message_index(0)]);
    }
  }
  for (std::size_t j = 0; j < added.size(); ++j) {
    if (!row_by_id_.try_emplace(added[j].message_id,
                                row_origin_ + static_cast<std::int64_t>(at + j))) {
      unique_ids_ = false;
      return false;
    }
  }
  rows_.insert(rows_.begin() + at, std::make_move_iterator(added.begin()),
               std::make_move_iterator(added.end()));
  if (in_front) {
    const std::vector<double> room(added.size(), tops_.front());
    tops_.insert(tops_.begin(), room.begin(), room.end());
  } else {
    const std::vector<double> room(added.size(), tops_.back());
    tops_.insert(tops_.end(), room.begin(), room.end());
  }
  return true;
}

void MessageListCache::retop(std::size_t lo, std::size_t hi) {
  const std::size_t n = rows_.size();
  if (n == 0 || lo > hi) return;
  hi = std::min(hi, n - 1);
  if (n - lo <= hi + 1) {
    // From the top of the first changed row down to the end.
    for (std::size_t i = lo; i < n; ++i) tops_[i + 1] = tops_[i] + rows_[i].height();
  } else {
    // From the bottom of the last changed row up to the start: the rows
    // below it keep their places.
    for (std::size_t i = hi + 1; i-- > 0;) tops_[i] = tops_[i + 1] - rows_[i].height();
  }
}

std::optional<std::size_t> MessageListCache::position_of(std::string_view id) const {
  const std::int64_t* row = row_by_id_.find(std::string(id));
  if (row == nullptr) return std::nullopt;
  return static_cast<std::size_t>(*row - row_origin_);
}

bool MessageListCache::lay_out_edits(const ChatApp& app, zarn_ui::TextRenderer& text,
                                     const MessageEdits::Taken& edits) {
  const std::size_t front = edits.front;
  const std::size_t old_end = front + edits.base;
  if (!unique_ids_ || edits.base != shapes_.size() || old_end + edits.back != app.messages.size()) {
    return false;
  }
  // Rows whose height may have changed, by message id.
  std::vector<std::string_view> touched;
  for (const std::size_t c : edits.changed) {
    const Message& m = app.messages[front + c];
    const Shape& was = shapes_[c];
    if (was.id != m.id || was.parent != m.parent || was.author != m.author || was.ts != m.ts) {
      return false;  // moved between groups or threads
    }
    if (!m.parent) touched.push_back(m.id);
  }
  // Replies first: the rows made below show their parents' summaries.
  for (std::size_t i = front; i-- > 0;) {
    const Message& m = app.messages[i];
    if (m.parent && add_reply(m, true)) touched.push_back(*m.parent);
  }
  for (std::size_t i = old_end; i < app.messages.size(); ++i) {
    const Message& m = app.messages[i];
    if (m.parent && add_reply(m, false)) touched.push_back(*m.parent);
  }
  const bool edit_moved = app.edit_target != edit_target_;
  if (edit_moved || (app.edit_target && app.edit_field.text() != edit_text_)) {
    if (edit_target_) touched.push_back(*edit_target_);
    if (app.edit_target) touched.push_back(*app.edit_target);
  }
  // Positions before the rows put in front.
  std::vector<std::size_t> at;
  for (const std::string_view id : touched) {
    if (const auto p = position_of(id)) at.push_back(*p);
  }
  const std::size_t rows_before = rows_.size();
  const bool had_rows = rows_before > 0;
  const bool first_started = had_rows && rows_.front().first_of_group;
  origin_ -= static_cast<std::uint32_t>(front);
  if (!add_rows(app, text, 0, front, true)) return false;
  const std::size_t in_front = rows_.size() - rows_before;
  if (!add_rows(app, text, old_end, app.messages.size(), false)) return false;
  std::vector<Shape> before;
  before.reserve(front);
  for (std::size_t i = 0; i < front; ++i) {
    const Message& m = app.messages[i];
    before.push_back(Shape{m.id, m.parent, m.author, m.ts});
  }
  shapes_.insert(shapes_.begin(), std::make_move_iterator(before.begin()),
                 std::make_move_iterator(before.end()));
  for (std::size_t i = old_end; i < app.messages.size(); ++i) {
    const Message& m = app.messages[i];
    shapes_.push_back(Shape{m.id, m.parent, m.author, m.ts});
  }

  std::size_t lo = in_front > 0 ? 0 : SIZE_MAX;
  std::size_t hi = in_front > 0 ? in_front - 1 : 0;
  if (had_rows && rows_[in_front].first_of_group != first_started) at.push_back(0);
  for (const std::size_t p0 : at) {
    const std::size_t p = p0 + in_front;
    rows_[p] = make_row(app, text, message_index(p), rows_[p].first_of_group, bodies_, false);
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  if (rows_.size() > in_front + rows_before) {
    lo = std::min(lo, in_front + rows_before);
    hi = rows_.size() - 1;
  }
  if (lo != SIZE_MAX) retop(lo, hi);
  return true;
}

void MessageListCache::update(ChatApp& app, zarn_ui::TextRenderer& text, double tw, float scale) {
  last_measured_ = 0;
  const MessageEdits::Taken edits = app.message_edits.take(app.messages.size());
  const bool same =
      valid_ && !edits.replaced && edits.after == taken_ && tw == tw_ && scale == scale_;
  taken_ = edits.take;
  tw_ = tw;
  scale_ = scale;
  last_all_ = !same || !lay_out_edits(app, text, edits);
  if (last_all_) lay_out_all(app, text, app.let_go);
  valid_ = true;
  edit_target_ = app.edit_target;
  edit_text_ = app.edit_target ? app.edit_field.text() : std::string();
}

std::size_t MessageListCache::first_row_below(double offset) const {
  // tops_[i + 1] is the bottom of row i.
  const auto it = std::upper_bound(tops_.begin() + 1, tops_.end(), offset + tops_.front());
  return static_cast<std::size_t>(it - (tops_.begin() + 1));
}

const ReplySummary* MessageListCache::replies_of(std::string_view parent) const {
  const auto it = replies_.find(std::string(parent));
  return it == replies_.end() ? nullptr : &it->second;
}

std::optional<std::size_t> MessageListCache::row_of(std::string_view id) const {
  return position_of(id);
}

namespace {

struct ListGeometry {
  double left, top, right, bottom, tx, tw;
};

// The list's text column: from 70 s right of the list's left edge to 18 s
// before its right edge, never narrower than 80 s.
ListGeometry list_columns(const ChatApp& app, double s) {
  ListGeometry g{};
  g.left = main_column_left(app);
  g.right = main_column_right(app);
  g.tx = g.left + 70 * s;
  g.tw = std::max(g.right - g.tx - 18 * s, 80.0 * s);
  return g;
}

// Regions of the list never reach outside the list's visible rectangle.
void list_hit(ScreenPaint& p, const ListGeometry& g, Rect r, ChatControl control) {
  r = r.intersect(Rect{g.left, g.top, g.right, g.bottom});
  if (r.is_empty()) return;
  p.hit(r, std::move(control));
}

void draw_empty(ScreenPaint& p, const ListGeometry& g) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const double s = p.s();
  const double cx = (g.left + g.right) / 2.0;
  const double cy = g.top + std::min((g.bottom - g.top) / 2.0, 220.0 * s);
  p.disc(c.lift(0.35f), cx, cy, 30 * s);
  p.centered("#", c.text_muted, 30, cx, cy, 3);
  const ChannelEntry* channel = find_channel(app, app.current_channel);
  const std::string name = "#" + (channel ? channel->name : std::string());
  const double room = std::max(g.right - g.left - 32 * s, 40.0);
  p.centered(p.fit(name, 20, room, 3), c.text, 20, cx, cy + 46 * s, 3);
  const std::string sentence =
      can_edit_workspace(app.permissions)
          ? "This is the start of " + name + ". Write the first message to begin."
          : "There are no messages in " + name + " yet.";
  if (p.width_of(sentence, 13) <= room) {
    p.centered(sentence, c.text_muted, 13, cx, cy + 76 * s);
  } else {
    // Too long for one line: wrapped in a column centred under the name.
    const double line = p.dc.text.measure(sentence, 13).second;
    p.wrapped(sentence, c.text_muted, 13, cx - room / 2.0, cy + 76 * s - line / 2.0, room);
  }
}

void draw_day_divider(ScreenPaint& p, const ListGeometry& g, double y0) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  // A live window dates against the clock; screenshots against a fixed day.
  const std::int64_t now = app.live ? unix_now() : kReferenceNow;
  const std::string label = relative_day_label(app.messages.front().ts, now);
  const double s = p.s();
  const double w = p.width_of(label, 11.5f);
  const double cx = (g.left + g.right) / 2.0;
  const double ly = y0 + 18 * s;
  if (ly < g.top - 20 * s || ly > g.bottom + 20 * s) return;  // outside the list: nothing shows
  p.text(label, c.text_muted, 11.5f, cx - w / 2.0, ly - 7 * s);
  p.hline(c.border, g.left + 24 * s, cx - w / 2.0 - 14 * s, ly);
  p.hline(c.border, cx + w / 2.0 + 14 * s, g.right - 24 * s, ly);
}

void draw_editor(ScreenPaint& p, const ListGeometry& g, double body_top, double body_height) {
  const auto& c = p.colors();
  const double tx = g.tx, tw = g.tw;
  const double s = p.s();
  const Rect box{tx - 8 * s, body_top, tx + tw + 8 * s, body_top + body_height + 16 * s};
  p.round(box, c.field, 10 * s);
  p.outline(box, c.focus, 10 * s, 1.6);
  // The text sits inside the outline: the width it was measured at (and the
  // caret), the box's padding above and below.
  p.place(PlacedWidget::EditField, Rect{tx, body_top + 8 * s, tx + tw + 2 * s, box.y1 - 8 * s},
          true);
  list_hit(p, g, box, ctl::FocusEdit{});
  const Rect save{tx + tw - 48 * s, box.y1 + 2 * s, tx + tw + 8 * s, box.y1 + 26 * s};
  const Rect cancel{tx + tw - 118 * s, box.y1 + 2 * s, tx + tw - 56 * s, box.y1 + 26 * s};
  // The hint ends before the buttons.
  p.text(p.fit("Enter to save · Esc to cancel", 11, cancel.x0 - 8 * s - tx), c.text_muted, 11, tx,
         box.y1 + 6 * s);
  p.round(save, c.accent, 7 * s);
  p.centered("Save", p.ink(zarn_ui::kWhite, c.accent), 12.5f, save.center().x, save.center().y, 2);
  list_hit(p, g, save, ctl::EditSave{});
  p.round(cancel, c.lift(0.72f), 7 * s);
  p.centered("Cancel", c.text, 12.5f, cancel.center().x, cancel.center().y);
  list_hit(p, g, cancel, ctl::EditCancel{});
}

void draw_reactions(ScreenPaint& p, const ListGeometry& g, const Message& m, double y) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const double s = p.s();
  double x = g.tx;
  for (const ReactionGroup& group : m.reactions) {
    const std::string label = group.emoji + "  " + std::to_string(group.users.size());
    const double lw = p.width_of(label, 12.5f);
    const Rect chip{x, y, x + lw + 20 * s, y + 26 * s};
    const bool own = std::any_of(group.users.begin(), group.users.end(),
                                 [&](const std::string& u) { return app.is_me(u); });
    if (own) {
      p.round(chip, c.accent.multiply_alpha(0.22f), 13 * s);
      p.outline(chip, c.accent, 13 * s, 1);
    } else {
      p.round(chip, c.lift(0.35f), 13 * s);
    }
    p.text(label, own ? c.accent_text : c.text, 12.5f, x + 10 * s, chip.center().y - 8 * s);
    list_hit(p, g, chip, ctl::Reaction{m.id, group.emoji});
    x = chip.x1 + 6 * s;
  }
  const Rect add{x, y, x + 34 * s, y + 26 * s};
  p.round(add, c.lift(0.35f), 13 * s);
  p.centered("☺", c.text_muted, 14, add.center().x, add.center().y);
  list_hit(p, g, add, ctl::AddReaction{m.id, Point{x, y + 30 * s}});
}

void draw_replies(ScreenPaint& p, const ListGeometry& g, const Message& m,
                  const ReplySummary& replies, double y) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const double s = p.s();
  const Rect box{g.tx, y, g.tx + std::min(g.tw, 360.0 * s), y + 38 * s};
  if (app.open_thread && *app.open_thread == m.id) {
    p.round(box, c.accent.multiply_alpha(0.14f), 10 * s);
    p.outline(box, c.accent.multiply_alpha(0.5f), 10 * s, 1);
  } else {
    p.round(box, c.lift(0.35f), 10 * s);
  }
  const double cy = box.center().y;
  const std::size_t slots = std::min<std::size_t>(replies.authors.size(), 3);
  for (std::size_t i = 0; i < slots; ++i) {
    const Person* person = find_person(app, replies.authors[i]);
    if (!person) continue;
    const double ax = g.tx + (14 + 17.0 * static_cast<double>(i) + 11) * s;
    p.disc(c.surface, ax, cy, 13 * s);
    p.avatar(*person, -1, ax, cy, 11 * s);
  }
  const double count_x =
      g.tx + (14 + (slots == 0 ? 0.0 : 17.0 * static_cast<double>(slots - 1) + 22) + 8) * s;
  const double count_w =
      p.text(count_noun(replies.count, "reply", "replies"), c.link, 13, count_x, cy - 8 * s).first;
  const std::string last = "last reply " + clock_label(std::max(replies.latest, m.ts));
  const double last_x = box.x1 - 14 * s - p.width_of(last, 11);
  // Where the box is too narrow for both, the count alone.
  if (last_x >= count_x + count_w + 8 * s) p.text(last, c.text_muted, 11, last_x, cy - 6 * s);
  list_hit(p, g, box, ctl::OpenThread{m.id});
}

void draw_row(ScreenPaint& p, const ListGeometry& g, const MessageListCache& cache,
              const MessageLayoutRow& row, double y) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const double s = p.s();
  const Message& m = app.messages[row.index];
  if (app.revealed_message && *app.revealed_message == m.id) {
    p.round(Rect{g.left + 4 * s, y, g.right - 4 * s, y + row.height()}, c.lift(0.45f), 8 * s);
  }
  double body_top = y + 3 * s;
  if (row.first_of_group) {
    const Person* author = find_person(app, m.author);
    if (author) {
      p.avatar(*author, presence_kind(*author), g.left + 36 * s, y + 34 * s, 20 * s);
    } else {
      draw_avatar(p.dc, "?", 0, -1, g.left + 36 * s, y + 34 * s, 20 * s);
    }
    const std::string label = app.author_label(m.author);
    const Color name_color =
        p.ink(avatar_color(p.dc.theme, author ? author->color_idx : 0), c.background);
    const std::string time = clock_label(m.ts);
    // The name leaves room for the time after it.
    const std::string name =
        p.fit(label, 14.5f, g.right - g.tx - 10 * s - p.width_of(time, 11.5f), 2);
    const auto [nw, nh] = p.text(name, name_color, 14.5f, g.tx, y + 14 * s, 2);
    (void)nh;
    p.text(time, c.text_muted, 11.5f, g.tx + nw + 10 * s, y + 17 * s);
    body_top = y + 36 * s;
  }
  double part_y = body_top;
  if (row.editing) {
    draw_editor(p, g, body_top, row.body_height);
    part_y = body_top + row.body_height + 16 * s + row.edit_hint_height;
  } else {
    if (!m.text.empty()) {
      if (!m.mentions.empty()) {
        const auto spans = build_mention_spans(app, m, p.dc.theme, c.background);
        const auto layout = shape_message_text(p.dc.text, spans, g.tw);
        p.dc.text.draw_rich(p.dc.scene, p.dc.transform.pre_translate(g.tx, body_top), layout,
                            c.text);
      } else {
        p.wrapped(m.text, c.text, 15, g.tx, body_top, g.tw);
      }
      part_y = body_top + row.body_height + 2 * s;
    }
    {
      // Every message has its menu (reply in thread, add reaction; edit, pin
      // and delete on one's own).
      list_hit(p, g,
               Rect{g.left, row.first_of_group ? y + 14 * s : body_top, g.right,
                    body_top + row.body_height},
               ctl::MessageMenu{m.id});
    }
  }
  if (row.edited_height > 0) {
    const std::string_view label = "(edited) · view history";
    const auto [w, h] = p.text(label, c.text_muted, 11.5f, g.tx, part_y);
    (void)h;
    list_hit(p, g, Rect{g.tx, part_y, g.tx + w + 4 * s, part_y + 16 * s},
             ctl::EditHistory{m.id, Point{g.tx, part_y + 18 * s}});
    part_y += row.edited_height;
  }
  if (m.attachment) {
    draw_attachment_tile(p, *m.attachment, g.tx, part_y, g.tw);
    part_y += row.attachment_height;
  }
  if (row.reactions_height > 0) {
    draw_reactions(p, g, m, part_y);
    part_y += 32 * s;
  }
  if (row.replies_height > 0) {
    if (const ReplySummary* replies = cache.replies_of(m.id))
      draw_replies(p, g, m, *replies, part_y);
  }
}

void draw_jump_button(ScreenPaint& p, const ListGeometry& g) {
  const double m = std::min(p.s(), 1.35);
  const std::string_view label = "↓ Jump to latest";
  const double lw = p.width_of(label, 12.5f, 2);
  const double width = std::max(28 * m + lw, 152.0);
  const Rect button{g.right - 16 - width, g.bottom - 14 - 36 * m, g.right - 16, g.bottom - 14};
  p.round(button.inflate(3, 3), Color::from_rgba8(0, 0, 0, 74), 12);
  p.round(button, p.colors().accent, 10);
  const auto centre = button.center();
  p.centered(label, p.ink(zarn_ui::kWhite, p.colors().accent), 12.5f, centre.x, centre.y, 2);
  p.hit(Rect{button.x0, centre.y - 22, button.x1, centre.y + 22}, ctl::JumpToLatest{});
}

}  // namespace

void update_message_list(ChatApp& app, zarn_ui::TextRenderer& text, float scale) {
  if (!app.message_list_cache) app.message_list_cache = std::make_shared<MessageListCache>();
  app.message_list_cache->update(app, text, list_columns(app, scale).tw, scale);
}

void draw_message_list(ScreenPaint& p) {
  const ChatApp& app = p.app;
  const double s = p.s();
  ListGeometry g = list_columns(app, s);
  g.top = app.own_rect.y0 + 60 * s;
  g.bottom = composer_rect(app, p.dc.text).y0 - 6 - status_line_height(app, s);
  push_clip(p.dc.scene, p.dc.transform, Rect{g.left, g.top, g.right, g.bottom});

  const MessageListCache& cache = *app.message_list_cache;
  ListScroll scroll;
  // The message being edited is a row of the list (drawn, or reached by
  // scrolling), so its edit field is there to type into.
  scroll.edit_row = app.edit_target && cache.row_of(*app.edit_target);
  const double content = 36 * s + cache.rows_height();

  // Scrolling: the rows in the window stay where they were while messages
  // come at the end or older ones in front, unless the list follows the
  // newest message; a pending reveal centres its message.
  const double area = g.bottom - g.top;
  const double start = content > area ? g.bottom - content : g.top;
  double offset = app.scroll_offset;
  if (!app.follow_latest && !app.reveal_pending && app.last_content_height > 0) {
    offset += content - app.last_content_height - cache.front_height();
  }
  if (app.reveal_pending) {
    if (app.revealed_message) {
      if (const auto i = cache.row_of(*app.revealed_message)) {
        const double h = cache.row(*i).height();
        offset = (g.top + g.bottom) / 2.0 - start - (36 * s + cache.row_top(*i) + h / 2.0);
      }
    }
    scroll.reveal_done = true;
  }
  const double y0 = std::clamp(start + offset, std::min(g.bottom - content, g.top), g.top);
  scroll.offset = y0 - start;
  scroll.content_height = content;
  scroll.follow_latest = scroll.offset <= 0.5;
  // Older messages are put in front while the top is three screens away or
  // nearer, so that scrolling up finds them there.
  scroll.near_top = !app.messages.empty() && content - area - scroll.offset < 3 * area;
  p.out.list = scroll;

  if (app.messages.empty()) {
    draw_empty(p, g);
    p.dc.scene.pop_layer();
    return;
  }
  draw_day_divider(p, g, y0);
  // Only the rows that reach into the visible window are laid out and drawn.
  const double rows_top = y0 + 36 * s;
  for (std::size_t i = cache.first_row_below(g.top - rows_top); i < cache.row_count(); ++i) {
    const double y = rows_top + cache.row_top(i);
    if (y >= g.bottom) break;
    const MessageLayoutRow row = cache.row(i);
    if (row.index >= app.messages.size()) continue;
    draw_row(p, g, cache, row, y);
  }
  if (!scroll.follow_latest) draw_jump_button(p, g);
  p.dc.scene.pop_layer();
}

}  // namespace chat
