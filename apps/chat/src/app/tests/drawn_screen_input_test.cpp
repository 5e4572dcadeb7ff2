// Input and accessibility over the regions the chat screen really draws for
// the demo workspace.

#include <gtest/gtest.h>

#include <set>

#include "app/draw/tests/screen_fixture.hpp"
#include "doc/readers.hpp"

namespace chat::testing {
namespace {

using zarn_ui::PointerButton;
using zarn_ui::PointerButtonKind;

// Moves the pointer to p first so that the press is judged at p, then sends press and release with
// the same button. Only the press's handled flag is returned; the release's answer is ignored.
// Scale 1.0 keeps p in the same units as the drawn rects.
bool click(ScreenFixture& f, Point p, PointerButtonKind b = PointerButtonKind::left) {
  zarn_ui::EventContext ctx;
  f.app->handle_event(zarn_ui::PointerMoved{p}, ctx, 1.0, f.doc);
  PointerButton press;
  press.button = b;
  const bool handled = f.app->handle_event(press, ctx, 1.0, f.doc);
  PointerButton release = press;
  release.pressed = false;
  f.app->handle_event(release, ctx, 1.0, f.doc);
  return handled;
}

// Walks the recorded regions from the back, so when a control was recorded more than once the one
// recorded last is returned. Gives nullptr when the control was not drawn at all.
const HitRegion* drawn(const ScreenFixture& f, const ChatControl& c) {
  for (auto it = f.app->hit_regions.rbegin(); it != f.app->hit_regions.rend(); ++it) {
    if (it->control == c) return &*it;
  }
  return nullptr;
}

TEST(DrawnScreen, EveryLabelledControlIsOneNodeAndTabVisitsEach) {
  ScreenFixture f;
  f.frame();
  const auto nodes = f.app->synthetic_access_nodes();
  ASSERT_GT(nodes.size(), 10u);
  std::set<std::string> ids;
  // insert(...).second is false for an id already in the set, so any two nodes sharing a control
  // id fail here.
  for (const auto& n : nodes) EXPECT_TRUE(ids.insert(control_id(n.control)).second);
  for (const char* id : {"chat.inbox", "chat.channel:c_crit", "chat.composer", "chat.send",
                         "chat.voice-channel:c_huddle"}) {
    EXPECT_TRUE(ids.contains(id)) << id;
  }
  const auto tree = *f.app->accessibility();
  // The tree's children start with one child per synthetic node. The test expects the child right
  // after them to be the channel heading, and the next one to hold 8 children.
  const auto* heading = &tree.children[nodes.size()];
  EXPECT_EQ(heading->label, "# design-crit");
  EXPECT_EQ(tree.children[nodes.size() + 1].children.size(), 8u);

  zarn_ui::EventContext ctx;
  zarn_ui::KeyEvent tab;
  tab.named = zarn_ui::NamedKey::Tab;
  // From no focus, the first Tab focuses node 0 and each later Tab moves to the next index in
  // order.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    f.app->handle_event(tab, ctx, 1.0, f.doc);
    EXPECT_EQ(f.app->focused_synthetic_node, i);
  }
  // One Tab past the last node wraps the focus back to index 0.
  f.app->handle_event(tab, ctx, 1.0, f.doc);
  EXPECT_EQ(f.app->focused_synthetic_node, 0u);
}

TEST(DrawnScreen, ClicksAndRightClicksOnDrawnRegions) {
  ScreenFixture f;
  f.frame();
  // My own message has a menu with "Edit message".
  const HitRegion* menu = drawn(f, ctl::MessageMenu{"m_me2"});
  ASSERT_NE(menu, nullptr);
  // A right click at the center of the message's menu region is handled. It opens a menu targeted
  // at that message, with EditMessage as its first item.
  EXPECT_TRUE(click(f, menu->rect.center(), PointerButtonKind::right));
  ASSERT_TRUE(f.app->context_menu);
  EXPECT_EQ(f.app->context_menu->target, MenuTarget{menu::Message{"m_me2"}});
  EXPECT_EQ(f.app->context_menu->kinds.front(), MenuItemKind::EditMessage);
  f.draw_only();  // the open menu draws
  zarn_ui::EventContext ctx;
  zarn_ui::KeyEvent escape;
  escape.named = zarn_ui::NamedKey::Escape;
  // With the menu open, Escape is handled and closes it.
  EXPECT_TRUE(f.app->handle_event(escape, ctx, 1.0, f.doc));
  EXPECT_FALSE(f.app->context_menu);

  const HitRegion* general = drawn(f, ctl::Channel{"c_general"});
  ASSERT_NE(general, nullptr);
  EXPECT_TRUE(click(f, general->rect.center()));
  // The fresh frame lets the selected channel show up in the accessibility tree checked below.
  f.frame();
  EXPECT_EQ(f.app->current_channel, "c_general");
  EXPECT_EQ(f.app->accessibility()->find("chat.channel:c_general")->selected, true);
}

// Activating every node of the drawn screen, each on a fresh screen, then
// drawing again: no command leaves a state the screen cannot draw, and the
// document stays readable.
TEST(DrawnScreen, EveryNodeActivatesAndTheScreenDrawsAgain) {
  ScreenFixture first;
  first.frame();
  const auto nodes = first.app->synthetic_access_nodes();
  for (const auto& node : nodes) {
    const std::string id = control_id(node.control);
    SCOPED_TRACE(id);
    ScreenFixture f;
    f.frame();
    // Text fields get the focus-and-activate action and every other control gets plain activate.
    // Each node runs on its own new fixture, so one activation cannot change what the next one
    // finds.
    const std::uint8_t code = is_text_field_control(node.control)
                                  ? zarn_ui::semantic::kFocusActivate
                                  : zarn_ui::semantic::kActivate;
    EXPECT_TRUE(f.app->perform_semantic_action(id, zarn_ui::SemanticAction{code, {}}, f.doc));
    f.frame();
    // Reading every channel's messages after the redraw checks that the document is still
    // readable; the results are thrown away.
    for (const Channel& c : read_channels(f.doc)) (void)read_messages(f.doc, c.id);
    ASSERT_TRUE(f.app->accessibility());
  }
}

}  // namespace
}  // namespace chat::testing
