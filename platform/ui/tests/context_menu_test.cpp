/*
 * Tests ContextMenu through its public calls: placement inside bounds, choosing by keyboard and by
 * pointer at two scales, dismissal, accessibility nodes and semantic actions, and drawing. Most
 * tests start from channel_menu, a five-item menu in which only Delete sets the third MenuItem
 * field. The draw test expects exactly that item in the busy colour.
 */
#include "ui/context_menu.hpp"

#include <gtest/gtest.h>

#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace zarn_ui {
namespace {

// Only Delete sets the third field; the draw test later expects it in the busy colour and the
// others in the text colour.
ContextMenu channel_menu() {
  ContextMenu m;
  m.push(MenuItem{"Delete", icon::kTrash, true});
  m.push(MenuItem{"Archive / unarchive", icon::kArchive, false});
  m.push(MenuItem{"Rename", icon::kEdit, false});
  m.push(MenuItem{"Move up", icon::kArrowUp, false});
  m.push(MenuItem{"Move down", icon::kArrowDown, false});
  return m;
}

// Only named is set; all other KeyEvent fields keep their defaults.
Event key(NamedKey k) {
  KeyEvent e;
  e.named = k;
  return e;
}

// Shared edges count as inside.
bool inside(const Rect& r, const Rect& b) {
  return r.x0 >= b.x0 && r.y0 >= b.y0 && r.x1 <= b.x1 && r.y1 <= b.y1;
}

TEST(ContextMenu, StaysInsideTheBoundsNearEveryCorner) {
  const Rect bounds{0, 0, 1280, 800};
  ContextMenu m;
  // Twelve items make the menu tall enough that points near the bottom corners force clamping.
  for (int i = 0; i < 12; ++i) m.push(MenuItem{"Item " + std::to_string(i), icon::kAdd, false});
  // The last point lies exactly on the far corner of the bounds.
  const Point points[] = {{2, 2}, {1278, 2}, {2, 798}, {1278, 798}, {640, 400}, {1280, 800}};
  for (Point p : points) {
    SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
    m.open_at_clamped(p, bounds);
    EXPECT_TRUE(m.is_open());
    EXPECT_TRUE(inside(m.rect(), bounds));
    // While the menu is open, menu_rect must report the same rect.
    EXPECT_EQ(m.menu_rect(), m.rect());
  }
  // Where it fits it opens at the point itself.
  m.open_at_clamped(Point{240, 230}, bounds);
  EXPECT_EQ(m.rect().x0, 240);
  EXPECT_EQ(m.rect().y0, 230);
  // Bounds smaller than the menu: its top-left corner stays inside.
  m.open_at_clamped(Point{50, 50}, Rect{10, 10, 100, 100});
  // The 90x90 bounds are smaller than the menu, so the top-left corner lands on the bounds' corner
  // at (10,10).
  EXPECT_EQ(m.rect().x0, 10);
  EXPECT_EQ(m.rect().y0, 10);
  // Unclamped opening keeps the point.
  m.open_at(Point{1270, 790});
  EXPECT_EQ(m.rect().x0, 1270);
}

TEST(ContextMenu, KeyboardAndPointerAtEveryScaleChooseTheSameItem) {
  for (f64 scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    ContextMenu by_keys = channel_menu();
    by_keys.open_at(Point{100, 100});
    // Three presses from no highlight reach index 2, so the first press highlights item 0.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(by_keys.handle_event(key(NamedKey::ArrowDown), scale).consumed);
    }
    EXPECT_EQ(by_keys.highlighted(), 2u);
    // Enter chooses the highlighted item and closes the menu.
    EXPECT_EQ(by_keys.handle_event(key(NamedKey::Enter), scale), (MenuEventResult{true, 2u}));
    EXPECT_FALSE(by_keys.is_open());

    ContextMenu by_pointer = channel_menu();
    by_pointer.open_at(Point{100, 100});
    // item_rect is in logical units, and pointer events carry physical pixels, so at scale 2 the
    // point is doubled and must map back to item 2.
    const Point c = by_pointer.item_rect(2).center();
    const Point phys{c.x * scale, c.y * scale};
    EXPECT_TRUE(by_pointer.handle_event(Event{PointerMoved{phys}}, scale).consumed);
    EXPECT_EQ(by_pointer.highlighted(), 2u);
    EXPECT_EQ(by_pointer.handle_event(Event{PointerButton{PointerButtonKind::left, true, phys, 1}},
                                      scale),
              (MenuEventResult{true, 2u}));
    EXPECT_FALSE(by_pointer.is_open());
  }
  // Up from nothing wraps to the last item; disabled items are passed over.
  ContextMenu m = channel_menu();
  m.push(MenuItem{"Unavailable", icon::kPin, false, false});
  m.open_at(Point{0, 0});
  // From no highlight, ArrowUp lands on item 4 and skips the disabled item at index 5.
  m.handle_event(key(NamedKey::ArrowUp), 1.0);
  EXPECT_EQ(m.highlighted(), 4u);
  const Point off = m.item_rect(5).center();
  m.handle_event(Event{PointerMoved{off}}, 1.0);
  // A click on the disabled item is consumed but chooses nothing and leaves the menu open.
  EXPECT_EQ(m.handle_event(Event{PointerButton{PointerButtonKind::left, true, off, 1}}, 1.0),
            (MenuEventResult{true, std::nullopt}));
  EXPECT_TRUE(m.is_open());
}

TEST(ContextMenu, EscapeAndAClickOutsideChooseNothing) {
  ContextMenu m = channel_menu();
  m.open_at(Point{100, 100});
  // Escape is consumed, closes the menu and chooses nothing.
  EXPECT_EQ(m.handle_event(key(NamedKey::Escape), 1.0), (MenuEventResult{true, std::nullopt}));
  EXPECT_FALSE(m.is_open());
  EXPECT_FALSE(m.menu_rect());

  m.open_at(Point{100, 100});
  const Point out{20, 20};
  // Moves outside the menu are not consumed, so whatever lies under the pointer can react.
  EXPECT_FALSE(m.handle_event(Event{PointerMoved{out}}, 1.0).consumed);
  // A click outside closes the menu without consuming the click.
  EXPECT_EQ(m.handle_event(Event{PointerButton{PointerButtonKind::left, true, out, 1}}, 1.0),
            (MenuEventResult{false, std::nullopt}));
  EXPECT_FALSE(m.is_open());
  // A closed menu takes nothing.
  EXPECT_EQ(m.handle_event(key(NamedKey::Enter), 1.0), MenuEventResult{});
  // Typing is left to the owner.
  m.open_at(Point{100, 100});
  EXPECT_FALSE(m.handle_event(Event{TextEvent{"x"}}, 1.0).consumed);
  EXPECT_TRUE(m.is_open());
}

TEST(ContextMenu, AccessibilityNodesAndSemanticActionsMatchTheItems) {
  ContextMenu m = channel_menu();
  // A closed menu has no accessibility tree and ignores semantic actions.
  EXPECT_FALSE(m.accessibility());
  EXPECT_EQ(m.perform_semantic_action("context-menu:item:0", SemanticAction{}), MenuActionResult{});
  m.open_at(Point{10, 10});
  const auto tree = m.accessibility();
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->children.size(), m.items().size());
  for (std::size_t i = 0; i < m.items().size(); ++i) {
    // Each child is named "context-menu:item:" plus its index, with the item's label and its
    // item_rect as bounds.
    EXPECT_EQ(tree->children[i].identifier, "context-menu:item:" + std::to_string(i));
    EXPECT_EQ(tree->children[i].label, m.items()[i].label);
    EXPECT_EQ(tree->children[i].bounds, m.item_rect(i));
  }
  // Rejected ids: missing index, non-digit, index 9 past the five items, trailing junk, negative,
  // and another prefix.
  for (std::string_view bad : {"context-menu:item:", "context-menu:item:x", "context-menu:item:9",
                               "context-menu:item:1x", "context-menu:item:-1", "other:1"}) {
    EXPECT_EQ(m.perform_semantic_action(bad, SemanticAction{}), MenuActionResult{}) << bad;
  }
  // Focus only moves the highlight; nothing is chosen and the menu stays open.
  EXPECT_EQ(m.perform_semantic_action("context-menu:item:3", SemanticAction{semantic::kFocus}),
            (MenuActionResult{true, std::nullopt}));
  EXPECT_EQ(m.highlighted(), 3u);
  // Press chooses the item and closes the menu.
  EXPECT_EQ(m.perform_semantic_action("context-menu:item:1", SemanticAction{semantic::kPress}),
            (MenuActionResult{true, 1u}));
  EXPECT_FALSE(m.is_open());
  m.open_at(Point{10, 10});
  // Dismiss is addressed to the menu's own identifier and closes it without a choice.
  EXPECT_EQ(m.perform_semantic_action("context-menu", SemanticAction{semantic::kDismiss}),
            (MenuActionResult{true, std::nullopt}));
  EXPECT_FALSE(m.is_open());
}

TEST(ContextMenu, DrawsLabelsIconsAndDestructiveItemsInBusy) {
  const Theme theme = Theme::dark();
  TextRenderer text;
  ContextMenu m = channel_menu();
  m.open_at_clamped(Point{360, 300}, Rect{0, 0, 1280, 800});
  Scene scene;
  FrameContext frame;
  m.draw(scene, Affine::identity(), text, theme, frame);
  const auto del = scene.find_text("Delete");
  ASSERT_TRUE(del);
  // The destructive item is drawn in the busy colour.
  EXPECT_EQ(del->color, theme.colors.busy);
  const auto rename = scene.find_text("Rename");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->color, theme.colors.text);
  // The label's origin must fall inside the menu rect.
  EXPECT_TRUE(m.rect().contains(rename->origin));
  std::size_t strokes = 0;
  for (const Command& c : scene.commands()) strokes += c.kind == CommandKind::stroke;
  EXPECT_GT(strokes, m.items().size());  // every item has its icon
  for (auto code : {icon::kArrowUp, icon::kArrowDown, icon::kAdd, icon::kArchive, icon::kEdit,
                    icon::kPin, icon::kTrash}) {
    EXPECT_TRUE(has_icon(code));
  }
  // An unknown icon code is reported as absent.
  EXPECT_FALSE(has_icon(999));
  // Drawn at a larger text scale the menu grows and stays in bounds.
  const Rect before = m.rect();
  // The scale is raised before reopening near the bottom-right corner, so the clamped placement
  // must allow for a larger menu; the size is read after drawing.
  text.set_text_scale(2.0f);
  m.open_at_clamped(Point{1200, 700}, Rect{0, 0, 1280, 800});
  scene.reset();
  m.draw(scene, Affine::identity(), text, theme, frame);
  EXPECT_GT(m.rect().width(), before.width());
  EXPECT_GT(m.rect().height(), before.height());
  EXPECT_TRUE(inside(m.rect(), Rect{0, 0, 1280, 800}));
}

}  // namespace
}  // namespace zarn_ui
