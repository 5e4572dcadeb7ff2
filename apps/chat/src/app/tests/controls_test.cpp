/*
 * Tests for the chat controls: each variant's numeric code, automation id and debug text, the
 * accessible node that control_label builds from a ControlView, and hit testing over recorded
 * regions. A Fixture holds workspaces, channels, categories and one message, and builds a view
 * whose channel rows point into its own channel vector. The main table walks every variant in code
 * order, and CodeRanges checks fixed code numbers. Adding or reordering a variant therefore means
 * updating the table, kChatControlCount and the expected ranges together. Hit tests depend on push
 * order, because a region pushed later lies on top.
 */
#include "app/controls.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ui/access.hpp"

namespace chat {
namespace {

namespace role = zarn_ui::role;

struct Fixture {
  std::vector<Workspace> workspaces{{.id = "ws_acme", .name = "Acme"},
                                    {.id = "ws_core", .name = "Zarn Core"}};
  // c_lost names ws_gone, which is not among the workspaces, so its inbox label falls back to a
  // generic workspace name.
  std::vector<Channel> channels{
      {.id = "c_general", .workspace = "ws_core", .name = "general", .kind = ChannelKind::Text},
      {.id = "c_voice", .workspace = "ws_acme", .name = "lounge", .kind = ChannelKind::Voice},
      {.id = "c_lost", .workspace = "ws_gone", .name = "lost", .kind = ChannelKind::Text},
  };
  std::vector<Category> categories{{.id = "cat_main", .name = "Main", .collapsed = false},
                                   {.id = "cat_old", .name = "Old", .collapsed = true}};
  std::vector<Message> messages;

  // u_me is among the 👍 reactors, so that Reaction reads "Remove" with state 1. 🎉 has only another
  // user, so it reads "Add".
  Fixture() {
    Message m;
    m.id = "m_concept";
    m.reactions = {{"👍", {"u_other", "u_me"}}, {"🎉", {"u_other"}}};
    messages.push_back(m);
  }

  // Rows hold pointers into channels, so a view is only valid while this Fixture lives and its
  // channels vector keeps its storage. Unread counts 3 + 0 + 4 give "Inbox, 7 unread". With inbox
  // false, CurrentContext gets state 1. muted and participants_open give state 1 to CallMute and
  // the participants toggle.
  ControlView view(bool inbox = false) const {
    ControlView v;
    v.workspaces = workspaces;
    v.channels = {{&channels[0], 3}, {&channels[1], 0}, {&channels[2], 4}};
    v.categories = categories;
    v.messages = messages;
    v.context_workspace = "ws_acme";
    v.current_channel = "c_general";
    v.local_user = "u_me";
    v.inbox_mode = inbox;
    v.muted = true;
    v.participants_open = true;
    return v;
  }
};

// One expected outcome per variant. A nullopt label means control_label must return no node, and
// role and state are then not checked.
struct Row {
  ChatControl control;
  std::string id;
  std::optional<std::string> label;  // none: no accessible form
  std::uint8_t role = 0;
  std::uint8_t state = 0;
};

// Every variant, in code order, with its automation id and its labelled form
// over the fixture.
TEST(Controls, IdsLabelsRolesAndStatesOfEveryVariant) {
  // The anchor point appears in neither the id nor the label, so one value serves every positioned
  // variant.
  const Point a{12.0, 34.5};
  const std::vector<Row> rows = {
      {ctl::Inbox{}, "chat.inbox", "Inbox, 7 unread", role::kTab, 0},
      {ctl::CurrentContext{}, "chat.current-context", "Acme channels, current workspace",
       role::kTab, 1},
      {ctl::Channel{"c_general"}, "chat.channel:c_general", "# general, 3 unread", role::kListItem,
       1},
      {ctl::VoiceChannel{"c_voice"}, "chat.voice-channel:c_voice", "🔊 lounge", role::kListItem, 0},
      {ctl::CategoryToggle{"cat_main"}, "chat.category-toggle:cat_main", "Collapse Main",
       role::kToggleButton, 1},
      {ctl::AddChannel{"ws_acme", "cat_acme_main"}, "chat.add-channel:ws_acme:cat_acme_main",
       "Add channel", role::kButton, 0},
      {ctl::AddCategory{"ws_acme"}, "chat.add-category:ws_acme", "Add category", role::kButton, 0},
      {ctl::FocusRename{}, "chat.rename", "Rename field", role::kTextField, 0},
      {ctl::Reaction{"m_concept", "👍"}, "chat.reaction:m_concept:👍", "Remove 👍 reaction",
       role::kToggleButton, 1},
      {ctl::AddReaction{"m_concept", a}, "chat.add-reaction:m_concept", "Add reaction",
       role::kButton, 0},
      {ctl::OpenThread{"m_concept"}, "chat.open-thread:m_concept", "Open message thread",
       role::kButton, 0},
      {ctl::EditHistory{"m_concept", a}, "chat.edit-history:m_concept", "Show edit history",
       role::kButton, 0},
      // The message itself, so that keyboard focus reaches its menu.
      {ctl::MessageMenu{"m_concept"}, "chat.control:MessageMenu { msg: \"m_concept\" }",
       "Unknown person: ", role::kListItem, 0},
      {ctl::EditSave{}, "chat.edit-save", "Save message edit", role::kButton, 0},
      {ctl::EditCancel{}, "chat.edit-cancel", "Cancel message edit", role::kButton, 0},
      {ctl::FocusEdit{}, "chat.message-edit", "Edit message", role::kMultilineTextField, 0},
      {ctl::EmojiChoice{"🎉"}, "chat.emoji-choice:🎉", "Choose 🎉", role::kButton, 0},
      {ctl::FocusMain{}, "chat.composer", "Message composer", role::kMultilineTextField, 0},
      {ctl::FocusThread{}, "chat.thread-composer", "Thread reply composer",
       role::kMultilineTextField, 0},
      {ctl::Send{}, "chat.send", "Send message", role::kButton, 0},
      {ctl::JumpToLatest{}, "chat.jump-to-latest", "Jump to latest message", role::kButton, 0},
      {ctl::ComposerEmoji{a}, "chat.composer-emoji", "Insert emoji", role::kButton, 0},
      {ctl::Attach{}, "chat.attach", "Attach a workspace file", role::kButton, 0},
      {ctl::AttachPick{"docs/plan.pdf"}, "chat.attach-pick:docs/plan.pdf", "Attach plan.pdf",
       role::kButton, 0},
      {ctl::StartCall{}, "chat.start-call", "Start or open call", role::kButton, 0},
      {ctl::CloseThread{}, "chat.close-thread", "Close thread", role::kButton, 0},
      {ctl::CallDragHandle{}, "chat.control:CallDragHandle", std::nullopt},
      {ctl::CallParticipantsToggle{}, "chat.call-participants", "Show call participants",
       role::kToggleButton, 1},
      {ctl::CallMute{}, "chat.call-mute", "Mute microphone", role::kToggleButton, 1},
      {ctl::CallDeafen{}, "chat.call-deafen", "Deafen call audio", role::kToggleButton, 0},
      {ctl::CallAudioOnly{}, "chat.call-audio-only", "Turn camera off", role::kToggleButton, 0},
      {ctl::CallShareScreen{}, "chat.call-share-screen", "Share screen", role::kToggleButton, 0},
      {ctl::CallExpand{}, "chat.call-expand", "Expand or restore call", role::kButton, 0},
      {ctl::CallLeave{}, "chat.call-leave", "Leave call", role::kButton, 0},
      {ctl::ToggleLeftFlap{}, "chat.toggle-navigation", "Show conversation navigation",
       role::kButton, 0},
      {ctl::ToggleRightFlap{}, "chat.toggle-details", "Show people or thread", role::kButton, 0},
      {ctl::Dismiss{}, "chat.control:Dismiss", std::nullopt},
  };
  // A new variant missing from the table fails here, before the loop could misalign codes.
  ASSERT_EQ(rows.size(), kChatControlCount);
  Fixture f;
  const ControlView v = f.view();
  const Rect rect{1, 2, 3, 4};
  // The row index doubles as the expected control_code, so the rows must stay in code order.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // The debug text names the failing variant, since the loop itself reports only its index.
    SCOPED_TRACE(debug_text(row.control));
    EXPECT_EQ(control_code(row.control), i);
    EXPECT_EQ(control_id(row.control), row.id);
    // Passing a distinctive rect checks that the node copies the region's rect and control
    // unchanged.
    const auto node = control_label(v, HitRegion{rect, row.control});
    ASSERT_EQ(node.has_value(), row.label.has_value());
    // Only CallDragHandle and Dismiss yield no node; their remaining fields are never compared.
    if (!node) continue;
    EXPECT_EQ(node->label, *row.label);
    EXPECT_EQ(node->role, row.role);
    EXPECT_EQ(node->state, row.state);
    EXPECT_EQ(node->rect, rect);
    EXPECT_EQ(node->control, row.control);
  }
}

TEST(Controls, DebugTexts) {
  const std::vector<std::pair<ChatControl, std::string>> cases = {
      {ctl::Inbox{}, "Inbox"},
      {ctl::Channel{"c_x"}, "Channel(\"c_x\")"},
      {ctl::AddChannel{"ws", "cat"}, "AddChannel { workspace: \"ws\", category: \"cat\" }"},
      {ctl::AddReaction{"m", {1.0, 2.5}},
       "AddReaction { msg: \"m\", anchor: Point { x: 1.0, y: 2.5 } }"},
      {ctl::ComposerEmoji{{-3.0, 0.0}}, "ComposerEmoji(Point { x: -3.0, y: 0.0 })"},
      {ctl::Reaction{"m", "👍"}, "Reaction { msg: \"m\", emoji: \"👍\" }"},
      // Texts are escaped inside the quotes, also in the ids built from them.
      {ctl::MessageMenu{"a\"b\\c\nd\x01"}, "MessageMenu { msg: \"a\\\"b\\\\c\\nd\\u{1}\" }"},
  };
  for (const auto& [control, text] : cases) EXPECT_EQ(debug_text(control), text);
  // MessageMenu's id embeds its debug text, so it inherits the escaping. Channel ids splice the
  // payload in raw.
  EXPECT_EQ(control_id(ctl::MessageMenu{"x\"y"}), "chat.control:MessageMenu { msg: \"x\\\"y\" }");
  // Payload ids are not escaped.
  EXPECT_EQ(control_id(ctl::Channel{"a:b\"c"}), "chat.channel:a:b\"c");
}

// In inbox mode a channel label adds "from <workspace name>" and appends the unread count only
// when it is nonzero, as the voice channel with 0 shows.
TEST(Controls, ChannelLabelsInTheInboxAndForMissingChannels) {
  Fixture f;
  const ControlView inbox = f.view(true);
  const Rect r{0, 0, 1, 1};
  auto label = [&](const ControlView& v, ChatControl c) {
    auto n = control_label(v, HitRegion{r, std::move(c)});
    return n ? n->label : std::string("<none>");
  };
  EXPECT_EQ(label(inbox, ctl::Channel{"c_general"}), "# general, from Zarn Core, 3 unread");
  // A voice channel reached through a Channel control keeps its prefix.
  EXPECT_EQ(label(inbox, ctl::Channel{"c_voice"}), "🔊 lounge, from Acme");
  // The missing workspace ws_gone falls back to "Zarn workspace". The unread suffix still comes
  // from the row.
  EXPECT_EQ(label(inbox, ctl::Channel{"c_lost"}), "# lost, from Zarn workspace, 4 unread");
  // A channel that left the view list has no node, yet its id is still formed.
  EXPECT_EQ(label(inbox, ctl::Channel{"c_gone"}), "<none>");
  // control_id needs no view, so an id is formed even when the label lookup finds nothing.
  EXPECT_EQ(control_id(ctl::Channel{"c_gone"}), "chat.channel:c_gone");

  // Inbox mode flips the tab states: Inbox gets 1 and CurrentContext gets 0, the reverse of the
  // main table.
  auto inbox_tab = control_label(inbox, HitRegion{r, ctl::Inbox{}});
  EXPECT_EQ(inbox_tab->state, 1);
  EXPECT_EQ(control_label(inbox, HitRegion{r, ctl::CurrentContext{}})->state, 0);

  // The unread total wraps at 32 bits; without unread messages the label is bare.
  ControlView v = f.view();
  // 4294967295 + 0 + 2 = 4294967297, which wraps modulo 2^32 to 1, hence "1 unread".
  v.channels[0].unread = std::numeric_limits<std::uint32_t>::max();
  v.channels[2].unread = 2;
  EXPECT_EQ(label(v, ctl::Inbox{}), "Inbox, 1 unread");
  for (auto& row : v.channels) row.unread = 0;
  EXPECT_EQ(label(v, ctl::Inbox{}), "Inbox");

  v.context_workspace = "ws_missing";
  EXPECT_EQ(label(v, ctl::CurrentContext{}), "Current workspace channels, current workspace");
}

TEST(Controls, CategoryReactionAndAttachLabels) {
  Fixture f;
  const ControlView v = f.view();
  const Rect r{0, 0, 1, 1};
  // The optional is dereferenced without a check, so only variants that always yield a node may be
  // passed here.
  auto node = [&](ChatControl c) { return *control_label(v, HitRegion{r, std::move(c)}); };
  // A collapsed category offers "Expand" with state 0. An unknown id is treated as expanded,
  // giving "Collapse category" with state 1.
  EXPECT_EQ(node(ctl::CategoryToggle{"cat_old"}).label, "Expand Old");
  EXPECT_EQ(node(ctl::CategoryToggle{"cat_old"}).state, 0);
  EXPECT_EQ(node(ctl::CategoryToggle{"cat_none"}).label, "Collapse category");
  EXPECT_EQ(node(ctl::CategoryToggle{"cat_none"}).state, 1);
  // Someone else's reaction, an emoji nobody used, a message that is gone.
  for (const ChatControl& c :
       {ChatControl{ctl::Reaction{"m_concept", "🎉"}}, ChatControl{ctl::Reaction{"m_concept", "🚀"}},
        ChatControl{ctl::Reaction{"m_gone", "👍"}}}) {
    // State 1 needs the local user among the reactors on an existing message; every other case
    // reads "Add".
    EXPECT_EQ(node(c).state, 0);
    EXPECT_TRUE(node(c).label.starts_with("Add "));
  }
  EXPECT_EQ(node(ctl::AttachPick{"notes.txt"}).label, "Attach notes.txt");
  // The label takes the last path component and ignores a trailing slash. A ".." ending or bytes
  // that are not UTF-8 keep the whole path.
  EXPECT_EQ(node(ctl::AttachPick{"a/b/"}).label, "Attach b");
  EXPECT_EQ(node(ctl::AttachPick{"a/.."}).label, "Attach a/..");
  EXPECT_EQ(node(ctl::AttachPick{"dir/bad\xff"}).label, "Attach dir/bad\xff");
}

// Rects are read as left, top, right, bottom and are half-open. For example, {10,10,20,20}
// contains 10 and 19.999 but not 20.
TEST(Controls, HitTestEdgesOrderAndDismiss) {
  std::vector<HitRegion> regions;
  EXPECT_FALSE(hit_test(regions, {0, 0}));
  push_hit_region(regions, {10, 10, 20, 20}, ctl::Send{});
  // Left and top edges are inside, right and bottom edges outside.
  EXPECT_EQ(hit_test(regions, {10, 10}), ChatControl{ctl::Send{}});
  EXPECT_EQ(hit_test(regions, {19.999, 19.999}), ChatControl{ctl::Send{}});
  EXPECT_FALSE(hit_test(regions, {20, 15}));
  EXPECT_FALSE(hit_test(regions, {15, 20}));
  EXPECT_FALSE(hit_test(regions, {9.999, 15}));

  // The region recorded later lies on top.
  push_hit_region(regions, {15, 15, 30, 30}, ctl::Attach{});
  // (16,16) lies in both regions, and the later Attach wins. (12,12) lies only in Send.
  EXPECT_EQ(hit_test(regions, {16, 16}), ChatControl{ctl::Attach{}});
  EXPECT_EQ(hit_test(regions, {12, 12}), ChatControl{ctl::Send{}});

  // A popover's Dismiss over the whole window: the hit test finds it, while
  // any_control_at looks through it to the controls below.
  push_hit_region(regions, {0, 0, 100, 100}, ctl::Dismiss{});
  push_hit_region(regions, {50, 50, 60, 60}, ctl::EmojiChoice{"👍"});
  // Dismiss covers (12,12) and lies above Send, while EmojiChoice does not reach that point.
  EXPECT_EQ(hit_test(regions, {12, 12}), ChatControl{ctl::Dismiss{}});
  // any_control_at skips Dismiss. (12,12) finds Send and (55,55) finds EmojiChoice. (80,80) is
  // covered only by Dismiss, so it reports false, as does (200,200), which lies outside every
  // region.
  EXPECT_TRUE(any_control_at(regions, {12, 12}));
  EXPECT_TRUE(any_control_at(regions, {55, 55}));
  EXPECT_FALSE(any_control_at(regions, {80, 80}));
  EXPECT_FALSE(any_control_at(regions, {200, 200}));
}

TEST(Controls, CodeRanges) {
  std::vector<std::size_t> hover, fields;
  // One value of each variant, built from its code.
  auto make = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<ChatControl>{ChatControl{std::in_place_index<I>}...};
  };
  for (const ChatControl& c : make(std::make_index_sequence<kChatControlCount>{})) {
    if (is_call_hover_control(c)) hover.push_back(c.index());
    if (is_text_field_control(c)) fields.push_back(c.index());
  }
  // Codes 27 to 33 run from CallParticipantsToggle to CallLeave. The drag handle at 26 is
  // excluded. The field codes are FocusRename, FocusEdit, FocusMain and FocusThread.
  EXPECT_EQ(hover, (std::vector<std::size_t>{27, 28, 29, 30, 31, 32, 33}));
  EXPECT_EQ(fields, (std::vector<std::size_t>{7, 15, 17, 18}));
  // Dismiss is the last variant, with code 36, so it pins the top of the count.
  EXPECT_TRUE(holds<ctl::Dismiss>(ChatControl{std::in_place_index<36>}));
}

}  // namespace
}  // namespace chat
