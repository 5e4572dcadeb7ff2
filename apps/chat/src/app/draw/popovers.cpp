// The overlays painted last: the context menu, the emoji picker, the edit
// history, the attachment picker, the keyboard-focus ring and the tooltip.
// Each popover first records a Dismiss region over the whole window, so a
// click beside it (or on its own box) dismisses it.

#include <algorithm>
#include <array>
#include <cmath>

#include "app/draw/screen.hpp"
#include "ui/format.hpp"
#include "ui/tooltip.hpp"

namespace chat {

namespace {

constexpr std::array<std::string_view, 6> kFrequent = {"👍", "🎉", "❤️", "😂", "🚀", "👀"};
constexpr std::array<std::string_view, 12> kSmileys = {"😀", "😄", "😁",    "😂", "🙂", "😉",
                                                       "😍", "😎", "🤔", "😇", "🥳", "😴"};
constexpr std::array<std::string_view, 12> kGestures = {"👍",    "👎", "👏",      "🙌",    "🙏", "💪",
                                                        "🤝", "👋", "✌️", "🤙", "👀", "🫶"};
constexpr std::array<std::string_view, 12> kSymbols = {"❤️", "🔥", "⭐", "✨", "🎉", "🚀",
                                                       "💯",      "✅", "❌", "⚡", "💡", "📌"};
constexpr std::array<std::string_view, 12> kObjects = {"☕", "🍕", "🎧", "📷",      "🖥️", "📝",
                                                       "🐛", "🌈", "🌙", "☀️", "🎈",       "🧩"};
const std::array<EmojiGroup, 4> kGroups = {
    EmojiGroup{"Smileys", kSmileys}, EmojiGroup{"Gestures", kGestures},
    EmojiGroup{"Symbols", kSymbols}, EmojiGroup{"Objects", kObjects}};

// The grid puts seven cells in each row, each kEmojiCell square with a 4-unit gap left at its
// right and bottom edges.
constexpr double kEmojiCell = 296.0 / 7.0;
constexpr double kEmojiPickerWidth = 320;
constexpr double kEmojiPickerHeight = 4324.0 / 7.0;

// A popover's corner: the anchor kept inside the window's margins; where the
// window cannot hold the popover it is pinned to the left or top margin.
Point place_popover(const Rect& own, Point anchor, double width, double height, double margin) {
  // x and y are handled differently: when the popover is wider than the window's inner width, hi_x
  // falls below lo_x and x pins to the left margin. For example, with own 0..800, width 320 and
  // margin 8, x is clamped to 8..472, so an anchor at 600 gives 472.
  const double lo_x = own.x0 + margin;
  const double hi_x = own.x1 - width - margin;
  const double x = hi_x < lo_x ? lo_x : std::clamp(anchor.x, lo_x, hi_x);
  const double lo_y = own.y0 + margin;
  // The max keeps the upper bound at least lo_y, which std::clamp requires. A popover taller than
  // the window is therefore pinned to the top margin.
  const double y = std::clamp(anchor.y, lo_y, std::max(own.y1 - height - margin, lo_y));
  return {x, y};
}

void draw_emoji_picker(ScreenPaint& p) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  p.hit(app.own_rect, ctl::Dismiss{});
  const Point at = place_popover(app.own_rect, app.emoji_picker_anchor, kEmojiPickerWidth,
                                 kEmojiPickerHeight, 8);
  const Rect box{at.x, at.y, at.x + kEmojiPickerWidth, at.y + kEmojiPickerHeight};
  draw_popover_frame(p, box);
  // With a target message, the picker is adding a reaction to it; without one, the title reads as
  // a plain emoji choice.
  p.text(app.emoji_picker_target ? "Add reaction" : "Emoji", c.text, 13, box.x0 + 14, box.y0 + 12);
  p.text("Frequent", c.text_muted, 10.5f, box.x0 + 14, box.y0 + 36);
  // Each draw_emoji_grid call returns the y just below its grid, so the next group's label and
  // grid stack beneath the previous one.
  double y = draw_emoji_grid(p, kFrequent, box.x0 + 12, box.y0 + 52);
  for (const EmojiGroup& group : kGroups) {
    p.text(group.name, c.text_muted, 10.5f, box.x0 + 14, y);
    y = draw_emoji_grid(p, group.emoji, box.x0 + 12, y + 16);
  }
}

void draw_edit_history(ScreenPaint& p) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  p.hit(app.own_rect, ctl::Dismiss{});
  // The Dismiss region is recorded before this lookup, so a vanished message still leaves a
  // click-to-dismiss layer and only the box is skipped.
  const Message* message = find_message(app, *app.history_target);
  if (!message) return;
  struct Entry {
    std::string label;
    std::string_view text;
    double text_height;
  };
  std::vector<Entry> entries;
  // The current text comes first. The older versions follow, newest first, because the history is
  // walked in reverse.
  entries.push_back(Entry{"Now · " + clock_label(message->ts), message->text, 0});
  for (auto it = message->history.rbegin(); it != message->history.rend(); ++it) {
    entries.push_back(Entry{"Edited · " + clock_label(it->ts), it->text, 0});
  }
  double height = 44;
  for (Entry& e : entries) {
    // Each text is measured at the 352 wrap width used when painting it below, so the box height
    // is known before place_popover runs.
    e.text_height = p.dc.text.measure(e.text, 13, true, 352).second;
    // The box height is 44 plus 36 and the wrapped text height per entry. Two entries with 18-unit
    // texts give 44 + 54 + 54 = 152.
    height += 36 + e.text_height;
  }
  const Point at = place_popover(app.own_rect, app.history_anchor, 380, height, 8);
  const Rect box{at.x, at.y, at.x + 380, at.y + height};
  draw_popover_frame(p, box);
  p.text("Edit history", c.text, 13, box.x0 + 14, box.y0 + 12);
  double y = box.y0 + 38;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool now = i == 0;
    p.text(entries[i].label, now ? c.link : c.text_muted, 11, box.x0 + 14, y);
    y += 18;
    p.wrapped(entries[i].text, now ? c.text : c.text_muted, 13, box.x0 + 14, y, 352);
    y += entries[i].text_height + 8;
    // A separator is drawn between entries only, never after the last one.
    if (i + 1 < entries.size()) {
      p.hline(c.border, box.x0 + 12, box.x1 - 12, y);
      y += 6;
    }
  }
}

void draw_attachment_picker(ScreenPaint& p) {
  const ChatApp& app = p.app;
  const auto& c = p.colors();
  const double s = p.s();
  const double m = p.m();
  const Rect own = app.own_rect;
  p.hit(own, ctl::Dismiss{});
  const std::size_t count = app.attachment_listing.size();
  // At most 6 rows are listed at scale up to 1.15, 4 rows up to 1.5, and 2 rows above that. For
  // example, s = 1.3 with 10 files lists 4.
  const std::size_t n = std::min<std::size_t>(count, s > 1.5 ? 2 : s > 1.15 ? 4 : 6);
  // For count = 10 at s = 1 with n = 6: 56 + (312 + 8) + 20 for the "more" line + 8 = 404. An
  // empty listing reserves 46·s for its message instead of rows.
  const double height = 56 * s + (count == 0 ? 46 * s : 52 * s * static_cast<double>(n) + 8) +
                        (count > n ? 20 * s : 0) + 8;
  // The width is capped at 360·min(s, 1.25) and at the window width less 24, but never goes below
  // 220. For a 300-wide window at s = 1, this gives 276.
  const double width = std::max(std::min(360 * std::min(s, 1.25), own.width() - 24), 220.0);
  const Rect composer = composer_rect(app, p.dc.text);
  // The box starts at the composer's left edge and is moved left so its right edge stays 12 inside
  // the window. The outer max gives the left margin priority when both cannot hold.
  const double x0 = std::max(std::min(composer.x0, own.x1 - width - 12), own.x0 + 12);
  const double y1 = composer.y0 - 10;
  // The box's bottom sits 10 above the composer. Its top is clamped to the window's top margin, so
  // in a short window the box is shorter than `height`.
  const Rect box{x0, std::max(y1 - height, own.y0 + 12), x0 + width, y1};
  draw_popover_frame(p, box);
  p.text("Share a file", c.text, 13.5f, box.x0 + 14 * m, box.y0 + 12 * s);
  const std::string count_text = std::to_string(count);
  p.text(count_text, c.text_muted, 11.5f, box.x1 - 14 * m - p.width_of(count_text, 11.5f),
         box.y0 + 14 * s);
  // While a request is pending, the loading status is not repeated here. For an empty listing, the
  // same text is shown in the body below.
  if (app.attachment_status &&
      !(app.picker_request && *app.attachment_status == "Loading attachments…")) {
    const std::string& status = *app.attachment_status;
    // Any status mentioning failure or cancellation is painted in the busy color; every other
    // status is painted muted.
    const bool bad =
        status.find("failed") != std::string::npos || status.find("cancelled") != std::string::npos;
    p.text(p.fit(status, 10.5f, width - 28), bad ? c.busy : c.text_muted, 10.5f, box.x0 + 14 * m,
           box.y0 + 30 * s);
  }
  p.hline(c.border, box.x0 + 12 * m, box.x1 - 12 * m, box.y0 + 52 * s);

  for (std::size_t i = 0; i < n; ++i) {
    const PickerEntry& entry = app.attachment_listing[i];
    const double y = box.y0 + 56 * s + 4 + 52 * s * static_cast<double>(i);
    const Rect row{box.x0 + 6, y, box.x1 - 6, y + 52 * s - 6 * m};
    const double cy = row.center().y;
    if (row.contains(app.pointer)) p.round(row, c.lift(0.35f), 10);
    const Rect thumb{box.x0 + 6 + 6 * m, y + 5 * m, box.x0 + 6 + 6 * m + 52 * std::min(s, 1.15),
                     row.y1 - 5 * m};
    const bool image_name = is_image_name(entry.name);
    std::shared_ptr<const zarn_ui::Image> picture;
    // A thumbnail is looked up only for non-video entries whose name looks like an image. A
    // missing picture falls through to the placeholder branch.
    if (!entry.is_video && image_name) picture = p.images.get(entry.path);
    if (entry.is_video) {
      p.round(thumb, c.field, 8);
      p.centered("🎬", c.text_muted, 16, thumb.center().x, thumb.center().y);
    } else if (picture) {
      zarn_ui::paint_image_cover(p.dc.scene, p.dc.transform, thumb, picture, 8);
    } else {
      p.round(thumb, c.surface, 8);
      p.centered(image_name ? "🖼" : "📄", c.text_muted, 16, thumb.center().x, thumb.center().y);
    }
    p.outline(thumb, c.hairline_on(c.surface, 26), 8, 1);
    // The two lines move apart as the text grows.
    p.text(p.fit(entry.name, 13.5f, (box.x1 - 6) - thumb.x1 - 16), c.text, 13.5f, thumb.x1 + 12,
           cy - 15 * s);
    p.text(zarn_ui::format::bytes(entry.size), c.text_muted, 11, thumb.x1 + 12, cy + 4 * s);
    // Rows are not clickable while an import is pending, so a second pick cannot start during one.
    if (!app.pending_import) p.hit(row, ctl::AttachPick{entry.path});
  }
  if (count > n) {
    p.text("+" + std::to_string(count - n) + " more in the workspace", c.text_muted, 11,
           box.x0 + 14, box.y1 - 16);
  }
  if (count == 0) {
    const std::string text = app.picker_request
                                 ? std::string("Loading attachments…")
                                 : "No attachments in " + path_display_text(attach_dir());
    p.text(p.fit(text, 12.5f, width - 28), c.text_muted, 12.5f, box.x0 + 14 * m, box.y0 + 66 * s);
  }
}

void draw_focus_ring(ScreenPaint& p) {
  const ChatApp& app = p.app;
  if (!app.focused_synthetic_node && !app.focused_synthetic_id) return;
  // The nodes of the regions recorded so far in this draw.
  const auto nodes = app.synthetic_access_nodes(p.out.hits);
  FocusRingSeen seen{app.focused_synthetic_node};
  if (app.focused_synthetic_id) {
    // The focus stays on its control wherever the control now is; a control
    // no longer drawn loses it.
    seen.node.reset();
    // The loop does not stop at a match, so if several nodes carry the focused id, the last one
    // recorded is ringed.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (control_id(nodes[i].control) == *app.focused_synthetic_id) seen.node = i;
    }
    seen.id_lost = !seen.node;
  }
  // A node index from an earlier draw may exceed this draw's node count. It is cleared rather than
  // indexed, and the cleared state is what gets reported.
  if (seen.node && *seen.node < nodes.size()) {
    p.outline(nodes[*seen.node].rect, p.colors().accent_text, 9, 2);
  } else {
    seen.node.reset();
  }
  // What was found is handed back through the paint output, including whether a focused id lost
  // its control.
  p.out.focus_ring = seen;
}

}  // namespace

// Both spans view namespace-scope arrays with static storage, so they stay valid for the program's
// lifetime.
std::span<const std::string_view> frequent_emoji() {
  return kFrequent;
}
std::span<const EmojiGroup> emoji_groups() {
  return kGroups;
}

f64 draw_emoji_grid(ScreenPaint& p, std::span<const std::string_view> emoji, f64 x, f64 y) {
  for (std::size_t i = 0; i < emoji.size(); ++i) {
    const double col = static_cast<double>(i % 7);
    const double row = static_cast<double>(i / 7);
    const Rect cell{x + col * kEmojiCell, y + row * kEmojiCell,
                    x + col * kEmojiCell + kEmojiCell - 4, y + row * kEmojiCell + kEmojiCell - 4};
    p.centered(emoji[i], p.colors().text, 19, cell.center().x, cell.center().y);
    p.hit(cell, ctl::EmojiChoice{std::string(emoji[i])});
  }
  // The result is the y below the last row plus a 6-unit gap; partial rows round up. Twelve emoji
  // give two rows: y + 2·kEmojiCell + 6.
  return y + std::ceil(static_cast<double>(emoji.size()) / 7.0) * kEmojiCell + 6;
}

// Painting order sets stacking: later overlays cover earlier ones, and the tooltip is painted last
// over everything.
void draw_overlays(ScreenPaint& p) {
  const ChatApp& app = p.app;
  // The menu was kept inside the window before painting.
  if (app.context_menu) p.place(PlacedWidget::ContextMenu, Rect{}, false);
  if (app.emoji_picker_open) draw_emoji_picker(p);
  if (app.history_target) draw_edit_history(p);
  if (app.attachment_picker_open) draw_attachment_picker(p);
  draw_focus_ring(p);
  if (const zarn_ui::Tooltip* tip = app.tooltips.shown()) {
    zarn_ui::draw_hover_tooltip(p.dc.scene, p.dc.transform, p.dc.text, p.dc.theme, tip->target,
                                tip->text, app.own_rect);
  }
}

}  // namespace chat
