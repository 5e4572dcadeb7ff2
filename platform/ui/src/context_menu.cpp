/*
 * Draws and drives a popup menu of labelled items, with optional line icons. `layout_at` places
 * the menu rectangle from an anchor point and optional bounds, measuring labels at the current
 * text scale; `draw` redoes it when that scale changes. `handle_event` tracks the pointer and the
 * highlighted item and handles keyboard navigation. `choose` closes the menu and reports the
 * index. `accessibility` names each item with a prefix plus its index, which
 * `perform_semantic_action` parses back, so the two must stay in step.
 */
#include "ui/context_menu.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace zarn_ui {

// Lists the codes `draw_icon` has a picture for; any other code is drawn as a small dot.
bool has_icon(std::uint16_t code) {
  switch (code) {
    case icon::kArrowUp:
    case icon::kArrowDown:
    case icon::kAdd:
    case icon::kArchive:
    case icon::kEdit:
    case icon::kPin:
    case icon::kTrash:
      return true;
    default:
      return false;
  }
}

// The grid unit `s` is the shorter box side over 16. For example, a 32 by 24 box gives s = 1.5, so
// grid point (8, 8) lands on the box centre, (0, 0) lands 12 units up and left of it, and strokes
// are 2.25 wide.
void draw_icon(Scene& scene, const Affine& t, std::uint16_t code, Rect box, Color color) {
  // Pictures on a 16 x 16 grid centred in the box.
  const f64 s = std::min(box.width(), box.height()) / 16.0;
  const Point c = box.center();
  const auto P = [&](f64 x, f64 y) { return Point{c.x + (x - 8.0) * s, c.y + (y - 8.0) * s}; };
  const Stroke st{1.5 * s, Join::round, Cap::round, 4.0};
  const auto line = [&](f64 x0, f64 y0, f64 x1, f64 y1) {
    scene.stroke(st, t, color, Line{P(x0, y0), P(x1, y1)});
  };
  switch (code) {
    case icon::kArrowUp:
      line(8, 13, 8, 3);
      line(4, 7, 8, 3);
      line(12, 7, 8, 3);
      break;
    case icon::kArrowDown:
      line(8, 3, 8, 13);
      line(4, 9, 8, 13);
      line(12, 9, 8, 13);
      break;
    case icon::kAdd:
      line(8, 3, 8, 13);
      line(3, 8, 13, 8);
      break;
    case icon::kArchive:
      scene.stroke(st, t, color,
                   RoundedRect{Rect{P(2, 3).x, P(2, 3).y, P(14, 6).x, P(14, 6).y}, s});
      scene.stroke(st, t, color,
                   RoundedRect{Rect{P(3, 6).x, P(3, 6).y, P(13, 13).x, P(13, 13).y}, s});
      line(6.5, 9, 9.5, 9);
      break;
    case icon::kEdit: {
      BezPath pen;
      pen.move_to(P(3, 13))
          .line_to(P(4, 10))
          .line_to(P(11, 3))
          .line_to(P(13, 5))
          .line_to(P(6, 12))
          .close();
      scene.stroke(st, t, color, pen);
      line(9.5, 4.5, 11.5, 6.5);
      break;
    }
    case icon::kPin:
      scene.stroke(st, t, color, Circle{P(8, 6), 3.0 * s});
      line(8, 9, 8, 14);
      break;
    case icon::kTrash:
      line(3, 4.5, 13, 4.5);
      line(6.5, 4.5, 6.5, 2.5);
      line(6.5, 2.5, 9.5, 2.5);
      line(9.5, 2.5, 9.5, 4.5);
      scene.stroke(
          st, t, color,
          RoundedRect{Rect{P(4.5, 4.5).x, P(4.5, 4.5).y, P(11.5, 14).x, P(11.5, 14).y}, 1.2 * s});
      line(7, 7.5, 7, 11.5);
      line(9, 7.5, 9, 11.5);
      break;
    default:
      scene.fill(t, color, Circle{c, 1.5 * s});
      break;
  }
}

ContextMenu::ContextMenu() = default;
ContextMenu::~ContextMenu() = default;
ContextMenu::ContextMenu(ContextMenu&&) noexcept = default;
ContextMenu& ContextMenu::operator=(ContextMenu&&) noexcept = default;

void ContextMenu::push(MenuItem item) {
  items_.push_back(std::move(item));
}

void ContextMenu::clear() {
  items_.clear();
  highlighted_.reset();
}

// Uses its own lazily made renderer, set to the menu's stored text scale on each call, so widths
// match the scale the labels are drawn at. The width covers both paddings, the label indent, the
// widest label and 16 more, and is never below kMinWidth.
f64 ContextMenu::measure_width() {
  if (!measurer_) measurer_ = std::make_unique<TextRenderer>();
  measurer_->set_text_scale(text_scale_);
  f64 widest = 0.0;
  for (const MenuItem& it : items_) {
    widest = std::max<f64>(widest, measurer_->measure(it.label, kLabelSize).first);
  }
  return std::max(kMinWidth, 2 * kPadding + kLabelLeft + widest + 16.0);
}

// A non-finite point falls back to the origin. The anchor and bounds are stored so that
// `keep_within` and `draw` can lay the menu out again later.
void ContextMenu::layout_at(Point p, std::optional<Rect> bounds) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) p = Point{};
  anchor_ = p;
  bounds_ = bounds;
  // A row is the label line height (1.25 times the scaled label size) plus 12, so rows grow with
  // large text but never shrink below kItemHeight.
  item_height_ = std::max(kItemHeight, kLabelSize * text_scale_ * 1.25 + 12.0);
  const f64 w = measure_width();
  const f64 h = 2 * kPadding + item_height_ * static_cast<f64>(items_.size());
  f64 x = p.x, y = p.y;
  if (bounds && !bounds->is_empty()) {
    const Rect& b = *bounds;
    // Past the right or bottom edge: open to the other side of the point
    // when that fits, else move in; never past the left or top edge.
    if (x + w > b.x1) x = (p.x - w >= b.x0) ? p.x - w : b.x1 - w;
    if (y + h > b.y1) y = (p.y - h >= b.y0) ? p.y - h : b.y1 - h;
    // These clamps run last, so a menu wider or taller than the bounds keeps its left or top edge
    // inside and overflows the other side.
    x = std::max(x, b.x0);
    y = std::max(y, b.y0);
  }
  rect_ = Rect{x, y, x + w, y + h};
}

// The highlight and remembered pointer are cleared so state from an earlier opening does not carry
// over.
void ContextMenu::open_at(Point p) {
  layout_at(p, std::nullopt);
  open_ = true;
  highlighted_.reset();
  pointer_.reset();
}

void ContextMenu::open_at_clamped(Point p, Rect bounds) {
  layout_at(p, bounds);
  open_ = true;
  highlighted_.reset();
  pointer_.reset();
}

// Lays out again only when the menu is open, the bounds are non-empty and the bounds differ from
// the last ones. It starts from the original anchor, so the menu returns toward its first spot
// once there is room.
void ContextMenu::keep_within(Rect bounds) {
  if (!open_ || bounds.is_empty() || (bounds_ && *bounds_ == bounds)) return;
  layout_at(anchor_, bounds);
}

void ContextMenu::close() {
  open_ = false;
  highlighted_.reset();
  pointer_.reset();
}

// Rows stack from the top padding and are inset by the padding on both sides; they follow the
// rectangle and row height of the latest layout.
Rect ContextMenu::item_rect(std::size_t i) const {
  const f64 y = rect_.y0 + kPadding + item_height_ * static_cast<f64>(i);
  return Rect{rect_.x0 + kPadding, y, rect_.x1 - kPadding, y + item_height_};
}

// Points in the padding around the rows hit no item.
std::optional<std::size_t> ContextMenu::item_at(Point p) const {
  if (!rect_.contains(p)) return std::nullopt;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (item_rect(i).contains(p)) return i;
  }
  return std::nullopt;
}

// An out-of-range or disabled index is consumed but keeps the menu open; an enabled item closes it
// and reports its index.
MenuEventResult ContextMenu::choose(std::size_t i) {
  if (i >= items_.size() || !items_[i].enabled) return MenuEventResult{true, std::nullopt};
  close();
  return MenuEventResult{true, i};
}

// A closed menu consumes nothing. A scale that is zero, negative, NaN or infinite is treated as 1.
MenuEventResult ContextMenu::handle_event(const Event& event, f64 scale) {
  if (!open_) return {};
  if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
  // Only enabled items take the highlight. Over a disabled item or the padding, the old highlight
  // stays; leaving the menu clears it. The move is consumed only inside the menu.
  if (const auto* m = std::get_if<PointerMoved>(&event)) {
    const Point p{m->position.x / scale, m->position.y / scale};
    pointer_ = p;
    const auto over = item_at(p);
    if (over && items_[*over].enabled) {
      highlighted_ = over;
    } else if (!rect_.contains(p)) {
      highlighted_.reset();
    }
    return MenuEventResult{rect_.contains(p), std::nullopt};
  }
  if (const auto* b = std::get_if<PointerButton>(&event)) {
    // Uses the last moved position when one is known, otherwise the button's own position.
    const Point p = pointer_.value_or(Point{b->position.x / scale, b->position.y / scale});
    if (!rect_.contains(p)) {
      // A press outside closes the menu; the owner decides what else the
      // click does.
      if (b->pressed) close();
      return {};
    }
    // Releases inside the menu are consumed without acting; only left or right presses on an item
    // choose it.
    if (!b->pressed) return MenuEventResult{true, std::nullopt};
    if (b->button != PointerButtonKind::left && b->button != PointerButtonKind::right) {
      return MenuEventResult{true, std::nullopt};
    }
    if (const auto i = item_at(p)) return choose(*i);
    return MenuEventResult{true, std::nullopt};
  }
  if (const auto* w = std::get_if<WheelEvent>(&event)) {
    (void)w;
    // The wheel is consumed while the pointer is over the menu, so content beneath it does not
    // scroll.
    return MenuEventResult{pointer_ && rect_.contains(*pointer_), std::nullopt};
  }
  if (std::holds_alternative<PointerLeft>(event)) {
    pointer_.reset();
    highlighted_.reset();
    return {};
  }
  const auto* k = std::get_if<KeyEvent>(&event);
  // Only presses of named keys are handled; releases and character keys pass through unconsumed.
  if (k == nullptr || !k->named || k->released) return {};
  const std::size_t n = items_.size();
  const auto step = [&](bool down) {
    // The next enabled item in that direction, wrapping around.
    std::size_t i = highlighted_ ? *highlighted_ : (down ? n - 1 : 0);
    for (std::size_t tries = 0; tries < n; ++tries) {
      i = down ? (i + 1) % n : (i + n - 1) % n;
      if (items_[i].enabled) {
        highlighted_ = i;
        return;
      }
    }
  };
  switch (*k->named) {
    case NamedKey::Escape:
      close();
      return MenuEventResult{true, std::nullopt};
    case NamedKey::ArrowDown:
    case NamedKey::Tab:
      // Tab moves down; Shift+Tab moves up.
      if (n > 0) step(!(k->named == NamedKey::Tab && k->modifiers.shift()));
      return MenuEventResult{true, std::nullopt};
    case NamedKey::ArrowUp:
      if (n > 0) step(false);
      return MenuEventResult{true, std::nullopt};
    case NamedKey::Home:
      // Clearing the highlight first makes the step start from an edge, landing on the first
      // enabled item.
      highlighted_.reset();
      if (n > 0) step(true);
      return MenuEventResult{true, std::nullopt};
    case NamedKey::End:
      // Likewise, this lands on the last enabled item.
      highlighted_.reset();
      if (n > 0) step(false);
      return MenuEventResult{true, std::nullopt};
    case NamedKey::Enter:
      // Enter with nothing highlighted is consumed but does nothing.
      if (highlighted_) return choose(*highlighted_);
      return MenuEventResult{true, std::nullopt};
    default:
      return {};
  }
}

MenuActionResult ContextMenu::perform_semantic_action(std::string_view id,
                                                      const SemanticAction& action) {
  if (!open_) return {};
  // The menu node accepts only dismiss; other actions on it are not handled.
  if (id == kContextMenuId) {
    if (action.code != semantic::kDismiss) return {};
    close();
    return MenuActionResult{true, std::nullopt};
  }
  if (!id.starts_with(kContextMenuItemPrefix)) return {};
  const std::string_view digits = id.substr(kContextMenuItemPrefix.size());
  std::size_t i = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  // Rejects empty digits, trailing characters, numbers that do not fit, and indexes past the last
  // item.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
      i >= items_.size()) {
    return {};
  }
  switch (action.code) {
    case semantic::kActivate:
    case semantic::kPress: {
      const MenuEventResult r = choose(i);
      // Counts as handled only when an item was chosen, so activating a disabled item reports not
      // handled.
      return MenuActionResult{r.chosen_index.has_value(), r.chosen_index};
    }
    case semantic::kFocus:
      if (!items_[i].enabled) return {};
      highlighted_ = i;
      return MenuActionResult{true, std::nullopt};
    default:
      return {};
  }
}

// Adapts the menu to the widget interface. The chosen index is kept in `last_chosen_` for the
// owner; the context and document are unused.
bool ContextMenu::handle_event(const Event& event, EventContext& ctx, f64 scale,
                               WorkspaceDoc& doc) {
  (void)ctx, (void)doc;
  const MenuEventResult r = handle_event(event, scale);
  if (r.chosen_index) last_chosen_ = r.chosen_index;
  return r.consumed;
}

void ContextMenu::draw(Scene& scene, const Affine& transform, TextRenderer& text,
                       const Theme& theme, FrameContext& frame) {
  (void)frame;
  if (!open_) return;
  // Compares the renderer's scale with the one last laid out at, since row heights and label
  // widths depend on it.
  if (text.text_scale() != text_scale_) {
    // Labels are measured at the scale they are drawn at.
    text_scale_ = text.text_scale();
    layout_at(anchor_, bounds_);
  }
  const Colors& c = theme.colors;
  constexpr f64 kRadius = 8.0;
  // A shadow drawn first: the menu rectangle shifted down 3, grown by 2 on each side and filled
  // with black at 22% alpha.
  scene.fill(transform, kBlack.with_alpha(0.22f),
             RoundedRect{rect_.translate(0, 3).inflate(2, 2), kRadius + 2});
  scene.fill(transform, c.popover, RoundedRect{rect_, kRadius});
  scene.stroke(Stroke{1.0}, transform, c.hairline_on(c.popover, 51), RoundedRect{rect_, kRadius});
  const f64 label_h = kLabelSize * text_scale_ * 1.25;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const MenuItem& it = items_[i];
    const Rect r = item_rect(i);
    const bool hot = highlighted_ == i;
    if (hot) {
      const Color bg =
          it.destructive ? c.busy.multiply_alpha(0.16f) : c.accent.multiply_alpha(0.22f);
      scene.fill(transform, bg, RoundedRect{r, 5.0});
    }
    // Disabled items use a faded muted colour. A destructive item's icon keeps the busy colour
    // even when the item is disabled.
    Color fg = it.destructive ? c.busy : c.text;
    if (!it.enabled) fg = c.text_muted.multiply_alpha(0.6f);
    const Color glyph = it.destructive ? c.busy : (it.enabled ? c.text_muted : fg);
    // The icon sits in a 16-unit square starting 8 units from the row's left edge, centred
    // vertically.
    const Rect box{r.x0 + 8, r.y0 + (r.height() - 16) / 2, r.x0 + 24, r.y0 + (r.height() + 16) / 2};
    if (it.icon_code != icon::kNone) draw_icon(scene, transform, it.icon_code, box, glyph);
    text.draw_text_weighted(
        scene, transform.pre_translate(r.x0 + kLabelLeft, r.y0 + (r.height() - label_h) / 2),
        it.label, fg, kLabelSize, 0);
  }
}

std::optional<Rect> ContextMenu::menu_rect() const {
  if (!open_) return std::nullopt;
  return rect_;
}

// Item identifiers follow the format `perform_semantic_action` parses. The highlighted item is
// reported as both selected and focused.
std::optional<AccessNode> ContextMenu::accessibility() const {
  if (!open_) return std::nullopt;
  AccessNode menu;
  menu.role = role::kMenu;
  menu.label = "Context menu";
  menu.identifier = std::string(kContextMenuId);
  menu.bounds = rect_;
  std::vector<AccessNode> kids;
  kids.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    AccessNode n;
    n.role = role::kMenuItem;
    n.label = items_[i].label;
    n.identifier = std::string(kContextMenuItemPrefix) + std::to_string(i);
    n.description = items_[i].destructive ? "Destructive" : "";
    n.bounds = item_rect(i);
    n.selected = highlighted_ == i;
    n.focused = highlighted_ == i;
    kids.push_back(std::move(n));
  }
  return std::move(menu).with_children(std::move(kids));
}

}  // namespace zarn_ui
