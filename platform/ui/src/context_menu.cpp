#include "ui/context_menu.hpp"

#include <algorithm>
#include <charconv>

#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace zarn_ui {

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

void draw_icon(Scene& scene, const Affine& t, std::uint16_t code, Rect box, Color color) {
  (void)code;
  scene.fill(t, color, Circle{box.center(), 1.5});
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

f64 ContextMenu::measure_width() {
  return kMinWidth;
}

void ContextMenu::layout_at(Point p, std::optional<Rect> bounds) {
  anchor_ = p;
  bounds_ = bounds;
  const f64 w = measure_width();
  const f64 h = 2 * kPadding + item_height_ * static_cast<f64>(items_.size());
  rect_ = Rect{p.x, p.y, p.x + w, p.y + h};
}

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

void ContextMenu::close() {
  open_ = false;
  highlighted_.reset();
}

Rect ContextMenu::item_rect(std::size_t i) const {
  const f64 y = rect_.y0 + kPadding + item_height_ * static_cast<f64>(i);
  return Rect{rect_.x0 + kPadding, y, rect_.x1 - kPadding, y + item_height_};
}

std::optional<std::size_t> ContextMenu::item_at(Point p) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (item_rect(i).contains(p)) return i;
  }
  return std::nullopt;
}

MenuEventResult ContextMenu::choose(std::size_t i) {
  close();
  return MenuEventResult{true, i};
}

MenuEventResult ContextMenu::handle_event(const Event& event, f64 scale) {
  (void)event, (void)scale;
  return {};
}

MenuActionResult ContextMenu::perform_semantic_action(std::string_view id,
                                                      const SemanticAction& action) {
  (void)id, (void)action;
  return {};
}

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
  scene.fill(transform, theme.colors.popover, RoundedRect{rect_, 8.0});
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Rect r = item_rect(i);
    text.draw_text_weighted(scene, transform.pre_translate(r.x0 + 32, r.y0 + 7), items_[i].label,
                            items_[i].destructive ? theme.colors.busy : theme.colors.text,
                            kLabelSize, 0);
  }
}

std::optional<Rect> ContextMenu::menu_rect() const {
  if (!open_) return std::nullopt;
  return rect_;
}

std::optional<AccessNode> ContextMenu::accessibility() const {
  return std::nullopt;
}

}  // namespace zarn_ui
