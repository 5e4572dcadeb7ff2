// The accessibility tree of the demo workspace and the semantic actions.

#include <gtest/gtest.h>

#include "app/access.hpp"
#include "app/tests/app_fixture.hpp"
#include "ui/access.hpp"

namespace chat::testing {
namespace {

using zarn_ui::AccessNode;
using zarn_ui::SemanticAction;
namespace role = zarn_ui::role;

// FNV-1a 64 over raw bytes, written out here to pin the key format.
std::uint64_t fnv(std::string_view bytes) {
  // Each byte is xored in before the multiply, the FNV-1a order. The unsigned char cast keeps
  // bytes of 0x80 and above, such as the 0xff separator the keys use, from sign-extending before
  // the xor.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Regions of a drawn screen: labelled controls, duplicates and controls
// without an accessible form.
void add_regions(ChatApp& app) {
  // Each region is 100 wide and 10 tall with its top at y, so the row at y=10 spans {0, 10, 100,
  // 20}, the bounds the tree test expects for the general channel.
  auto r = [&](double y, ChatControl c) {
    push_hit_region(app.hit_regions, {0, y, 100, y + 10}, std::move(c));
  };
  r(0, ctl::Inbox{});
  r(10, ctl::Channel{"c_general"});
  r(20, ctl::Channel{"c_general"});   // drawn twice: one node
  r(30, ctl::MessageMenu{"m_gone"});  // a message no longer listed: no node
  r(40, ctl::Channel{"c_gone"});      // not listed: no node
  r(50, ctl::CategoryToggle{"cat_acme_main"});
  r(60, ctl::FocusMain{});
  r(70, ctl::CallMute{});
  r(80, ctl::Send{});
  r(90, ctl::FocusEdit{});
  r(100, ctl::FocusThread{});
  r(0, ctl::Dismiss{});  // no node
}

// Runs one semantic action against the given fixture's document and returns whether the app took
// it.
bool act(DemoApp& t, std::string_view id, std::uint8_t code, std::optional<std::string> text = {}) {
  return t.app->perform_semantic_action(id, SemanticAction{code, std::move(text)}, t.doc);
}

class Access : public AppTest {
 protected:
  void SetUp() override { add_regions(*app); }
  // Forwards to the free act with the fixture itself, since AppTest is also a DemoApp. The
  // testing:: qualification makes the call reach the free function rather than this member.
  bool act(std::string_view id, std::uint8_t code, std::optional<std::string> text = {}) {
    return testing::act(*this, id, code, std::move(text));
  }
};

// The draft gives the composer a value, and the sent message comes from u_ghost, who is not a
// listed person, so its node later reads "Unknown person: boo". Focusing synthetic node 1 should
// mark only the second child focused.
TEST_F(Access, TreeOfTheDemoWorkspace) {
  set_draft(doc, "c_crit", "draft text");
  dispatch_chat_action(*app, doc,
                       send_message_action("c_crit", "m_ghost", "u_ghost", 1, "boo", std::nullopt,
                                           std::nullopt, {}, std::nullopt));
  app->sync_composer(doc);
  app->call.muted = true;
  app->focused_synthetic_node = 1;
  const AccessNode root = *app->accessibility();
  EXPECT_EQ(root.role, role::kRoot);
  EXPECT_EQ(root.label, "Chat");
  EXPECT_EQ(root.description, "Channels in the current Zarn workspace");

  struct Row {
    std::string id;
    std::uint8_t role;
    std::string label;
  };
  // Rows follow the order the regions were drawn. The duplicate channel, the m_gone menu, c_gone
  // and Dismiss add no row. FocusMain, FocusEdit and FocusThread appear as the three text fields.
  const std::vector<Row> synthetic = {
      {"chat.inbox", role::kTab, "Inbox, 1 unread"},
      {"chat.channel:c_general", role::kListItem, "# general, 1 unread"},
      {"chat.category-toggle:cat_acme_main", role::kToggleButton, "Collapse Channels"},
      {"chat.composer", role::kMultilineTextField, "Message composer"},
      {"chat.call-mute", role::kToggleButton, "Mute microphone"},
      {"chat.send", role::kButton, "Send message"},
      {"chat.message-edit", role::kMultilineTextField, "Edit message"},
      {"chat.thread-composer", role::kMultilineTextField, "Thread reply composer"},
  };
  ASSERT_EQ(root.children.size(), synthetic.size() + 2);  // heading and messages, no menu
  for (std::size_t i = 0; i < synthetic.size(); ++i) {
    const AccessNode& n = root.children[i];
    SCOPED_TRACE(synthetic[i].id);
    EXPECT_EQ(n.identifier, synthetic[i].id);
    EXPECT_EQ(n.role, synthetic[i].role);
    EXPECT_EQ(n.label, synthetic[i].label);
    // Each key is the hash of the identifier followed by one 0xff byte. The heading and message
    // keys below join several parts, each ending in 0xff.
    EXPECT_EQ(n.key, fnv(synthetic[i].id + "\xff"));
    EXPECT_EQ(n.synthetic_index, i);
    EXPECT_EQ(n.focused, i == 1);
  }
  // c_general was drawn at y=10 and again at y=20, and its node keeps the first region.
  EXPECT_EQ(root.children[1].bounds, (Rect{0, 10, 100, 20}));  // the first drawn
  EXPECT_FALSE(root.children[1].selected);                     // not the current channel
  EXPECT_EQ(root.children[0].selected, false);
  EXPECT_EQ(root.children[2].toggled, true);
  EXPECT_EQ(root.children[4].toggled, true);
  EXPECT_FALSE(root.children[5].toggled);
  const AccessNode& composer = root.children[3];
  EXPECT_EQ(composer.value, "draft text");
  // {10, 10} is a caret placed after the ten characters of "draft text".
  EXPECT_EQ(composer.selection, (zarn_ui::TextSelection{10, 10}));

  const AccessNode& heading = root.children[synthetic.size()];
  EXPECT_EQ(heading.role, role::kHeading);
  EXPECT_EQ(heading.level, 1);
  EXPECT_EQ(heading.label, "# design-crit");
  EXPECT_EQ(heading.description, "Share work, get sharp feedback");
  EXPECT_EQ(heading.key, fnv("conversation-heading\xff"
                             "c_crit\xff"));

  const AccessNode& list = root.children.back();
  EXPECT_EQ(list.role, role::kList);
  EXPECT_EQ(list.label, "Messages");
  EXPECT_EQ(list.key, fnv("message-list\xff"));
  ASSERT_EQ(list.children.size(), 9u);  // eight top-level messages and m_ghost, no replies
  EXPECT_EQ(list.children[0].role, role::kListItem);
  EXPECT_TRUE(list.children[0].label.starts_with("Lena Brook: Morning! Pushed"));
  EXPECT_EQ(list.children[0].key, fnv("m_open\xff"
                                      "message\xff"));
  EXPECT_EQ(list.children.back().label, "Unknown person: boo");

  // In the inbox the root says so; without a listed channel there is no heading.
  app->inbox_mode = true;
  app->current_channel = "c_missing";
  const AccessNode inbox = *app->accessibility();
  EXPECT_EQ(inbox.description, "Inbox: conversations across Zarn workspaces");
  // There is one child fewer because the heading is gone, and the message list stays last.
  EXPECT_EQ(inbox.children.size(), synthetic.size() + 1);
  // In the inbox, a channel label also names its workspace.
  EXPECT_EQ(inbox.children[1].label, "# general, from Acme Design, 1 unread");
}

TEST_F(Access, SyntheticNodeQueries) {
  using Path = std::vector<std::size_t>;
  // A path indexes the synthetic children: {2} is the category toggle drawn at y=50. The empty
  // path, a nested path and {8}, one past the eight synthetic nodes, yield neither a rect nor
  // focus.
  EXPECT_EQ(app->synthetic_accessibility_rect(Path{0}), (Rect{0, 0, 100, 10}));
  EXPECT_EQ(app->synthetic_accessibility_rect(Path{2}), (Rect{0, 50, 100, 60}));
  for (const Path& p : {Path{}, Path{0, 0}, Path{8}}) {
    EXPECT_FALSE(app->synthetic_accessibility_rect(p));
    EXPECT_FALSE(app->focus_synthetic_accessibility(p));
  }
  EXPECT_TRUE(app->focus_synthetic_accessibility(Path{7}));
  EXPECT_EQ(app->focused_synthetic_node, 7u);
}

TEST_F(Access, SemanticActions) {
  struct Case {
    std::string name;
    std::string id;
    std::uint8_t code;
    std::optional<std::string> text;
    bool answer;
    std::function<void(DemoApp&)> check;
  };
  const std::vector<Case> cases = {
      {"menu item without a menu", "context-menu:item:0", 0, {}, false, nullptr},
      {"unknown id", "chat.nothing", 0, {}, false, nullptr},
      {"a control without a node",
       "chat.control:MessageMenu { msg: \"m_gone\" }",
       0,
       {},
       false,
       nullptr},
      {"press a button",
       "chat.inbox",
       1,
       {},
       true,
       [](DemoApp& t) { EXPECT_TRUE(t.app->inbox_mode); }},
      {"a button takes no text", "chat.inbox", 7, "x", false, nullptr},
      {"focusing is not an action of a button", "chat.send", 3, {}, false, nullptr},
      {"set the composer's text", "chat.composer", 7, "typed", true,
       [](DemoApp& t) {
         EXPECT_EQ(read_draft(t.doc, "c_crit"), "typed");
         EXPECT_EQ(t.app->composer.text(), "typed");
       }},
      {"replace in the thread composer", "chat.thread-composer", 8, "reply", true,
       [](DemoApp& t) {
         // The thread composer's draft is stored under the channel id, "::t::" and the open
         // thread's root message, m_concept. The action also moves the focus to the thread.
         EXPECT_EQ(read_draft(t.doc, "c_crit::t::m_concept"), "reply");
         EXPECT_TRUE(t.app->thread_focus);
       }},
      {"text into the edit field without an edit", "chat.message-edit", 7, "x", false, nullptr},
      {"activate the edit field", "chat.message-edit", 0, {}, true, nullptr},
      {"activate the composer",
       "chat.composer",
       2,
       {},
       true,
       [](DemoApp& t) { EXPECT_TRUE(t.app->composer.focused()); }},
      {"a press is not a field's action", "chat.composer", 1, {}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh DemoApp with its own regions, so a change one case makes, such as
    // inbox mode or a draft, cannot reach the next.
    DemoApp t;
    add_regions(*t.app);
    EXPECT_EQ(testing::act(t, c.id, c.code, c.text), c.answer);
    if (c.check) c.check(t);
  }
}

TEST_F(Access, ContextMenuItemsAndViewOnlyTyping) {
  // (50, 85) lies inside the Send region, which spans y 80 to 90. A right press there opens the
  // workspace menu rather than a control's own menu.
  app->pointer = {50, 85};
  zarn_ui::EventContext ctx;
  zarn_ui::PointerButton press;
  press.button = zarn_ui::PointerButtonKind::right;
  ASSERT_TRUE(app->handle_event(press, ctx, 1.0, doc));  // on Send: the workspace menu
  ASSERT_TRUE(app->context_menu);
  const AccessNode tree = *app->accessibility();
  EXPECT_EQ(tree.children.back().identifier, zarn_ui::kContextMenuId);
  // Item 0 of that menu creates "New Category" and closes the menu.
  EXPECT_TRUE(act("context-menu:item:0", 0));
  EXPECT_FALSE(app->context_menu);
  EXPECT_TRUE(category_named("New Category"));

  // A view-only workspace takes no typing through semantic actions either.
  app->permissions = zarn_ui::PermissionContext::view_only();
  // Comparing the op count shows that the refused typing wrote nothing to the document, beyond the
  // call returning false.
  const auto ops = doc.op_count();
  EXPECT_FALSE(act("chat.composer", 7, "sneaky"));
  EXPECT_EQ(doc.op_count(), ops);
  EXPECT_EQ(read_draft(doc, "c_crit"), "");
}

}  // namespace
}  // namespace chat::testing
