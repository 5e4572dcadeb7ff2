#pragma once

// ContextMenu: a pop-up list of items opened at a point, chosen with the
// pointer (hover, click) or the keyboard (Up/Down/Home/End, Enter), closed by
// Escape, a click outside or a choice. Destructive items are drawn in the
// theme's `busy` colour. Also the toolkit's icon set the items carry.
//
// Positions reach the menu in physical pixels with the scale that converts
// them to logical units. A button event acts at the last pointer position the
// menu saw (the toolkit delivers a motion before a press at a new place); the
// button's own position serves when no motion came since the menu opened.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/access.hpp"
#include "ui/events.hpp"
#include "ui/geom.hpp"
#include "ui/widget.hpp"

namespace zarn_ui {

class Scene;
class TextRenderer;
struct Theme;

// The icon set: small line pictures addressed by code.
namespace icon {
inline constexpr std::uint16_t kNone = 0;
inline constexpr std::uint16_t kArrowUp = 15;
inline constexpr std::uint16_t kArrowDown = 16;
inline constexpr std::uint16_t kAdd = 18;
inline constexpr std::uint16_t kArchive = 36;
inline constexpr std::uint16_t kEdit = 49;
inline constexpr std::uint16_t kPin = 55;
inline constexpr std::uint16_t kTrash = 78;
}  // namespace icon

// Whether the icon set has a picture for the code.
bool has_icon(std::uint16_t code);
// Draws the icon centred in `box` with line strokes in `color`; unknown codes
// draw a small dot.
void draw_icon(Scene& scene, const Affine& t, std::uint16_t code, Rect box, Color color);

struct MenuItem {
  std::string label;
  std::uint16_t icon_code = icon::kNone;
  bool destructive = false;
  bool enabled = true;
};

struct MenuEventResult {
  bool consumed = false;
  std::optional<std::size_t> chosen_index;
  friend bool operator==(const MenuEventResult&, const MenuEventResult&) = default;
};

struct MenuActionResult {
  bool performed = false;
  std::optional<std::size_t> chosen_index;
  friend bool operator==(const MenuActionResult&, const MenuActionResult&) = default;
};

// Identifiers of the menu's accessibility nodes.
inline constexpr std::string_view kContextMenuId = "context-menu";
inline constexpr std::string_view kContextMenuItemPrefix = "context-menu:item:";

class ContextMenu : public Widget {
 public:
  // Geometry (logical units at text scale 1).
  static constexpr f64 kItemHeight = 30.0;
  static constexpr f64 kPadding = 6.0;
  static constexpr f64 kMinWidth = 180.0;
  static constexpr f32 kLabelSize = 13.0f;
  static constexpr f64 kLabelLeft = 32.0;  // from the item's left edge

  ContextMenu();
  ~ContextMenu() override;
  ContextMenu(ContextMenu&&) noexcept;
  ContextMenu& operator=(ContextMenu&&) noexcept;
  ContextMenu(const ContextMenu&) = delete;
  ContextMenu& operator=(const ContextMenu&) = delete;

  void push(MenuItem item);
  void clear();
  const std::vector<MenuItem>& items() const { return items_; }

  // Opens with the top-left corner at `p`.
  void open_at(Point p);
  // Opens at `p`, moved (or flipped to the other side of `p`) so that the
  // whole menu lies inside `bounds` where it fits.
  void open_at_clamped(Point p, Rect bounds);
  // An open menu placed again at its point inside `bounds` when they are not
  // the bounds it was placed in (a menu opened before its window had a size,
  // or a window that changed size). Empty bounds change nothing.
  void keep_within(Rect bounds);
  void close();
  bool is_open() const { return open_; }

  // The highlighted item (hover or keyboard).
  std::optional<std::size_t> highlighted() const { return highlighted_; }
  // The rectangle of item i (logical units).
  Rect item_rect(std::size_t i) const;
  std::optional<std::size_t> item_at(Point logical) const;

  // Handles an event; positions are physical pixels over `scale`.
  MenuEventResult handle_event(const Event& event, f64 scale);
  // For ids beginning with "context-menu:item:": 0 or 1 choose the item
  // (and close), 3 highlights it; "context-menu" with 6 closes the menu.
  MenuActionResult perform_semantic_action(std::string_view id, const SemanticAction& action);

  // --- Widget ------------------------------------------------------------------
  using Widget::handle_event;
  using Widget::perform_semantic_action;
  bool handle_event(const Event& event, EventContext& ctx, f64 scale, WorkspaceDoc& doc) override;
  // The item chosen by the last Widget-form delivery; consumed.
  std::optional<std::size_t> take_chosen() { return std::exchange(last_chosen_, std::nullopt); }
  void draw(Scene& scene, const Affine& transform, TextRenderer& text, const Theme& theme,
            FrameContext& frame) override;
  std::string_view type_name() const override { return "ContextMenu"; }
  Rect rect() const override { return rect_; }
  bool is_menu_open() const override { return open_; }
  std::optional<Rect> menu_rect() const override;
  // A menu node with one item node per entry; none while closed.
  std::optional<AccessNode> accessibility() const override;

 private:
  void layout_at(Point p, std::optional<Rect> bounds);
  f64 measure_width();
  MenuEventResult choose(std::size_t i);

  std::vector<MenuItem> items_;
  bool open_ = false;
  Rect rect_;
  Point anchor_;
  std::optional<Rect> bounds_;
  std::optional<std::size_t> highlighted_;
  std::optional<Point> pointer_;
  std::optional<std::size_t> last_chosen_;
  f32 text_scale_ = 1.0f;
  f64 item_height_ = kItemHeight;
  std::unique_ptr<TextRenderer> measurer_;
};

}  // namespace zarn_ui
