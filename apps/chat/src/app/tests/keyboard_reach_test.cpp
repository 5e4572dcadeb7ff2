// Everything on the drawn chat screen can be reached from the keyboard and by
// assistive technology: message menus on every message, the menu key and
// Shift+F10, the keyboard focus rules of the composers, and the status line
// that says what an action could not do.

#include <gtest/gtest.h>

#include "app/access.hpp"
#include "app/context_menu.hpp"
#include "app/draw/tests/screen_fixture.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/readers.hpp"

namespace chat::testing {
namespace {

using zarn_ui::KeyEvent;
using zarn_ui::Modifiers;
using zarn_ui::NamedKey;

class KeyboardReach : public ::testing::Test, public ScreenFixture {
 protected:
  void SetUp() override { frame(); }

  bool key(NamedKey k, std::uint32_t mods = 0) {
    KeyEvent e;
    e.named = k;
    e.modifiers.bits = mods;
    zarn_ui::EventContext ctx;
    const bool handled = app->handle_event(e, ctx, 1.0, doc);
    e.released = true;
    (void)app->handle_event(e, ctx, 1.0, doc);
    return handled;
  }
  // Characters as the toolkit delivers typing: a key, then its text.
  void type(std::string_view typed) {
    for (char c : typed) {
      KeyEvent e;
      e.text = std::string(1, c);
      zarn_ui::EventContext ctx;
      (void)app->handle_event(e, ctx, 1.0, doc);
      (void)app->handle_event(zarn_ui::TextEvent{std::string(1, c)}, ctx, 1.0, doc);
    }
  }
  // Tabs until the control with this automation id has the focus.
  void tab_to(std::string_view id) {
    const std::size_t n = app->synthetic_access_nodes().size();
    for (std::size_t i = 0; i <= n; ++i) {
      ASSERT_TRUE(key(NamedKey::Tab));
      const auto c = app->keyboard_focused_control();
      if (c && control_id(*c) == id) return;
    }
    FAIL() << "Tab never reaches " << id;
  }
  std::vector<MenuItemKind> menu_kinds() const {
    return app->context_menu ? app->context_menu->kinds : std::vector<MenuItemKind>{};
  }
};

const zarn_ui::AccessNode* message_node(const zarn_ui::AccessNode& tree, std::string_view msg) {
  return tree.find(std::string(kMessageNodePrefix) + std::string(msg));
}

// Someone else's message without replies or reactions: a thread and a first
// reaction start from its menu, by pointer, keyboard or assistive
// technology alike.
TEST_F(KeyboardReach, EveryMessageOffersAThreadAndAReaction) {
  using K = MenuItemKind;
  // A drawn message of someone else, without replies or reactions, with no
  // thread open.
  app->open_thread.reset();
  frame();
  std::string msg;
  for (const HitRegion& r : regions<ctl::MessageMenu>()) {
    const Message* m = find_message(*app, std::get<ctl::MessageMenu>(r.control).msg);
    if (m != nullptr && !app->is_me(m->author) && m->reactions.empty() &&
        count_replies(app->messages, m->id) == 0) {
      msg = m->id;
    }
  }
  ASSERT_FALSE(msg.empty()) << "no plain message of someone else has a menu region";

  // The tree offers the menu's items as the message node's actions.
  auto tree = *app->accessibility();
  const zarn_ui::AccessNode* node = message_node(tree, msg);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->actions, (std::vector<std::string>{"Reply in thread", "Add reaction"}));
  const zarn_ui::AccessNode* own = message_node(tree, "m_me1");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->actions, (std::vector<std::string>{"Edit message", "Pin / unpin", "Delete message",
                                                    "Reply in thread", "Add reaction"}));
  const std::string node_id = node->identifier;
  using zarn_ui::SemanticAction;
  namespace semantic = zarn_ui::semantic;
  EXPECT_FALSE(app->perform_semantic_action(
      node_id, SemanticAction{semantic::kNamedAction, "Delete message"}, doc));
  ASSERT_TRUE(app->perform_semantic_action(
      node_id, SemanticAction{semantic::kNamedAction, "Reply in thread"}, doc));
  EXPECT_EQ(app->open_thread, msg);
  ASSERT_TRUE(app->perform_semantic_action(
      node_id, SemanticAction{semantic::kNamedAction, "Add reaction"}, doc));
  EXPECT_EQ(app->emoji_picker_target, msg);
  app->apply_ui_command(ctl::EmojiChoice{"🚀"}, doc);
  const auto reacted = [&] {
    for (const Message& m : read_messages(doc, "c_crit")) {
      if (m.id != msg) continue;
      for (const ReactionGroup& g : m.reactions) {
        if (g.emoji == "🚀") return g.users == std::vector<std::string>{"u_me"};
      }
    }
    return false;
  };
  EXPECT_TRUE(reacted());
  EXPECT_TRUE(app->perform_semantic_action(node_id, SemanticAction{semantic::kShowMenu, {}}, doc));
  EXPECT_EQ(menu_kinds(), (std::vector<K>{K::ReplyInThread, K::AddReaction}));

  // From the keyboard: a message is a stop of Tab; Shift+F10 opens its menu
  // with the first item highlighted, Enter takes it.
  app->context_menu.reset();
  app->open_thread.reset();
  frame();
  std::string other;
  for (const HitRegion& r : regions<ctl::MessageMenu>()) {
    const Message* m = find_message(*app, std::get<ctl::MessageMenu>(r.control).msg);
    if (m != nullptr && !app->is_me(m->author)) other = m->id;
  }
  ASSERT_FALSE(other.empty());
  tab_to(control_id(ctl::MessageMenu{other}));
  ASSERT_TRUE(key(NamedKey::F10, Modifiers::kShift));
  ASSERT_TRUE(app->context_menu);
  EXPECT_EQ(app->context_menu->target, MenuTarget{menu::Message{other}});
  EXPECT_EQ(app->context_menu->menu.highlighted(), 0u);
  ASSERT_TRUE(key(NamedKey::Enter));
  EXPECT_FALSE(app->context_menu);
  EXPECT_EQ(app->open_thread, other);
  // Typing goes on in the thread's composer.
  frame();
  type("first reply");
  ASSERT_TRUE(key(NamedKey::Enter));
  const auto messages = read_messages(doc, "c_crit");
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const Message& m) {
    return m.parent == other && m.text == "first reply";
  }));
}

// The menu key and Shift+F10 open the focused control's menu at the control;
// arrows, Enter and Escape work in it; without a focused control they open
// nothing.
TEST_F(KeyboardReach, MenuKeyOpensTheFocusedControlsMenu) {
  using K = MenuItemKind;
  EXPECT_FALSE(key(NamedKey::ContextMenu));
  EXPECT_FALSE(app->context_menu);

  tab_to("chat.category-toggle:cat_acme_main");
  ASSERT_TRUE(key(NamedKey::ContextMenu));
  EXPECT_EQ(app->context_menu->target, MenuTarget{menu::Category{"cat_acme_main"}});
  ASSERT_TRUE(key(NamedKey::Escape));
  EXPECT_FALSE(app->context_menu);

  tab_to("chat.channel:c_general");
  const Rect row =
      *app->synthetic_accessibility_rect(std::vector<std::size_t>{*app->focused_synthetic_node});
  ASSERT_TRUE(key(NamedKey::F10, Modifiers::kShift));
  ASSERT_TRUE(app->context_menu);
  EXPECT_EQ(menu_kinds(),
            (std::vector<K>{K::Delete, K::ArchiveUnarchive, K::Rename, K::MoveUp, K::MoveDown}));
  const Rect first = app->context_menu->menu.item_rect(0);
  EXPECT_NEAR(first.y0, row.y1 + zarn_ui::ContextMenu::kPadding, 1.0) << "opens under the row";
  // Delete, Archive, Rename: two steps down.
  ASSERT_TRUE(key(NamedKey::ArrowDown));
  ASSERT_TRUE(key(NamedKey::ArrowDown));
  ASSERT_TRUE(key(NamedKey::Enter));
  ASSERT_EQ(app->rename_target, RenameTarget::channel("c_general"));
  EXPECT_EQ(app->rename_field.text(), "general");
  frame();
  KeyEvent all;
  all.text = "a";
  all.modifiers.bits = Modifiers::kControl;
  zarn_ui::EventContext ctx;
  (void)app->handle_event(all, ctx, 1.0, doc);
  type("town-square");
  ASSERT_TRUE(key(NamedKey::Enter));
  EXPECT_EQ(find_channel(*app, "c_general")->name, "town-square");
}

// Another control with the keyboard focus takes the typing away from the
// composers; a command of the composer row gives it back.
TEST_F(KeyboardReach, FocusedControlsTakeTypingAndTheComposerRowGivesItBack) {
  tab_to("chat.voice-channel:c_huddle");
  type("x");
  EXPECT_EQ(app->composer.text(), "");
  EXPECT_EQ(read_draft(doc, "c_crit"), "");
  ASSERT_TRUE(key(NamedKey::Enter));
  EXPECT_TRUE(app->call.joined) << "Enter activates the focused voice channel";

  app->apply_ui_command(ctl::CallLeave{}, doc);
  frame();
  tab_to("chat.composer");
  type("hello");
  EXPECT_EQ(app->composer.text(), "hello");
  tab_to("chat.send");
  ASSERT_TRUE(key(NamedKey::Enter));
  EXPECT_EQ(read_messages(doc, "c_crit").back().text, "hello");
  frame();
  EXPECT_EQ(app->keyboard_focused_control(), ChatControl{ctl::FocusMain{}});
  type("second word");
  EXPECT_EQ(app->composer.text(), "second word");

  // Enter in the composer sends and the focus stays there, however the
  // controls before it change.
  ASSERT_TRUE(key(NamedKey::Enter));
  frame();
  EXPECT_EQ(app->keyboard_focused_control(), ChatControl{ctl::FocusMain{}});
  type("third");
  EXPECT_EQ(app->composer.text(), "third");
}

// A key for a rename or edit field the last frame did not draw goes nowhere
// and ends that rename or edit.
TEST_F(KeyboardReach, KeysForAFieldNotDrawnEndItsEdit) {
  app->begin_edit_message("m_me2");
  app->edit_field.set_text("careful rewrite");
  type("!");  // the field is not known to be hidden before a frame
  EXPECT_EQ(app->edit_field.text(), "careful rewrite!");
  dispatch_chat_action(*app, doc, delete_message_action("c_crit", "m_me2"));
  frame();
  type("x");
  EXPECT_FALSE(app->edit_target);
  EXPECT_EQ(app->composer.text(), "") << "the key went nowhere";

  // A rename of a channel in a collapsed category: its row is not drawn.
  app->begin_rename(RenameTarget::channel("c_general"));
  frame();
  type("y");
  EXPECT_EQ(app->rename_field.text(), "generaly");
  dispatch_chat_action(*app, doc, collapse_category_action("cat_acme_main", true));
  frame();
  type("z");
  EXPECT_FALSE(app->rename_target);
  EXPECT_EQ(find_channel(*app, "c_general")->name, "general");
}

// The status line: a refusal until the next action, standing warnings while
// they hold; drawn above the composer and read as its description.
TEST_F(KeyboardReach, StatusLineShowsRefusalsAndStandingWarnings) {
  const auto description = [&] { return app->accessibility()->find("chat.composer")->description; };
  EXPECT_FALSE(app->shown());
  set_draft(doc, "c_crit", std::string(65537, 'x'));
  app->apply_ui_command(ctl::Send{}, doc);
  frame();
  const std::string refusal = "Message not sent: it is longer than 65,536 bytes";
  const auto drawn = run(refusal);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->color, theme.colors.busy);
  const Rect composer = composer_rect(*app, text);
  EXPECT_LT(drawn->origin.y, composer.y0);
  EXPECT_EQ(description(), refusal);

  const std::string warning = "This data folder cannot be written: changes here are not saved";
  app->set_standing("data-folder", warning);
  app->apply_ui_command(ctl::JumpToLatest{}, doc);  // the next action
  frame();
  EXPECT_FALSE(has_text(refusal));
  ASSERT_TRUE(has_text(warning));
  EXPECT_EQ(description(), warning);
  app->set_standing("data-folder", "Changes were not saved", false);
  frame();
  EXPECT_EQ(run("Changes were not saved")->color, theme.colors.text_muted);
  app->clear_standing("data-folder");
  frame();
  EXPECT_FALSE(has_text("Changes were not saved"));
  EXPECT_EQ(description(), "");
}

// Share screen is a toggle button of every call view, beside the others;
// without a camera the own tile says "No camera".
TEST_F(KeyboardReach, ShareScreenInEveryCallView) {
  app->call_media = false;  // no devices in this test
  app->apply_ui_command(ctl::VoiceChannel{"c_huddle"}, doc);
  ASSERT_TRUE(app->call.joined);
  app->call.camera_missing = true;
  frame();
  EXPECT_TRUE(has_text("No camera"));
  EXPECT_EQ(regions<ctl::CallShareScreen>().size(), 1u) << "floating window";
  // The tree is a value: the node points into it, so it is kept.
  const auto tree = app->accessibility();
  const auto* node = tree->find("chat.call-share-screen");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->label, "Share screen");
  EXPECT_EQ(node->role, zarn_ui::role::kToggleButton);
  EXPECT_EQ(node->toggled, false);
  app->call.sharing_screen = true;
  frame();
  EXPECT_EQ(app->accessibility()->find("chat.call-share-screen")->toggled, true);
  app->call.sharing_screen = false;

  app->apply_ui_command(ctl::CallExpand{}, doc);
  frame();
  EXPECT_EQ(regions<ctl::CallShareScreen>().size(), 1u) << "expanded view";
  EXPECT_TRUE(has_text("Share screen"));
  // It sits between Audio only and Collapse.
  const auto buttons = app->hit_regions;
  std::vector<std::size_t> codes;
  for (const HitRegion& r : buttons) {
    const std::size_t code = control_code(r.control);
    if (code >= control_code(ctl::CallMute{}) && code <= control_code(ctl::CallLeave{})) {
      codes.push_back(code);
    }
  }
  // The panel's buttons come last (the sidebar's own mute and deafen before).
  ASSERT_GE(codes.size(), 6u);
  EXPECT_EQ(std::vector<std::size_t>(codes.end() - 6, codes.end()),
            (std::vector<std::size_t>{28, 29, 30, 31, 32, 33}));
}

}  // namespace
}  // namespace chat::testing
