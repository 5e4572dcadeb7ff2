// Reading "chat.operation" payloads and the checks and view-state changes of
// each operation, over a demo-seeded document.

#include "dispatch/operations.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "dispatch/resource_tree.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"

using namespace chat;
using namespace chat::operation;

namespace {

// Views the string's characters as unsigned bytes without copying; the span is only valid while
// `s` lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds a bare channel with just the fields that category selection looks at: workspace,
// category, order and kind.
Channel ordered_channel(std::string id, std::string ws, std::string cat, std::uint32_t order,
                        ChannelKind kind = ChannelKind::Text) {
  Channel c;
  c.id = std::move(id);
  c.workspace = std::move(ws);
  c.category = std::move(cat);
  c.order = order;
  c.kind = kind;
  return c;
}

// Fixture over a demo-seeded document, with the navigation lists read from it once per test; tests
// may overwrite a list to control what planning sees.
class Operations : public ::testing::Test {
 protected:
  // The state starts with a non-zero scroll, follow_latest off and inbox mode on, so a test can
  // tell when navigation resets them and when a refusal leaves them alone.
  void SetUp() override {
    seed_demo_content(doc);
    workspaces = read_workspaces(doc);
    channels = read_channels(doc);
    categories = read_categories(doc);
    people = read_people(doc);
    state.current_workspace = "ws_acme";
    state.current_channel = "c_crit";
    state.scroll_offset = 120;
    state.follow_latest = false;
    state.inbox_mode = true;
  }
  // Planning may change `state` in place; the lists are passed by reference, so later edits to
  // them are seen by later calls.
  OperationStep plan(std::uint8_t cls, const ChatOperation& op) {
    return plan_chat_operation(cls, op, NavigationLists{workspaces, channels, categories, people},
                               doc, state);
  }
  // A sentinel is returned for non-refusals, so a wrong outcome shows up as a readable mismatch
  // rather than a crash.
  static std::string refusal(const OperationStep& step) {
    const auto* r = std::get_if<OperationRefused>(&step);
    return r ? r->text : std::string("<not refused>");
  }

  WorkspaceDoc doc;
  std::vector<Workspace> workspaces;
  std::vector<Channel> channels;
  std::vector<Category> categories;
  std::vector<Person> people;
  NavigationState state;
};

// "chat.operation" is the only kind accepted; the same bytes under "chat.action" are reported as
// foreign, and a cut-off payload yields a non-empty error string.
TEST(OperationPayloads, ParseKindsAndErrors) {
  EXPECT_EQ(accepted_operation_kinds(), std::vector<std::string>{"chat.operation"});
  const auto op = encode_chat_operation(OpenWorkspace{"ws_acme"});
  const auto parsed = parse_chat_operation("chat.operation", op.bytes());
  ASSERT_TRUE(std::holds_alternative<ChatOperation>(parsed));
  EXPECT_EQ(std::get<ChatOperation>(parsed), ChatOperation(OpenWorkspace{"ws_acme"}));
  EXPECT_TRUE(std::holds_alternative<ForeignKind>(parse_chat_operation("chat.action", op.bytes())));
  const auto bad = parse_chat_operation("chat.operation", bytes_of("{\"OpenWorkspace\":"));
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_FALSE(std::get<std::string>(bad).empty());
  // Class byte 0 is View and 1 is Effect; any other value, such as 9, is Other.
  EXPECT_EQ(operation_class(0), OperationClass::View);
  EXPECT_EQ(operation_class(1), OperationClass::Effect);
  EXPECT_EQ(operation_class(9), OperationClass::Other);
}

// Navigation wants the View class and attachment import wants Effect; a wrong class, or a class
// outside both, never touches the navigation state.
TEST_F(Operations, ClassesAndImports) {
  const NavigationState before = state;
  // Checks the fields that navigation would reset, to prove a refusal or a pass had no side
  // effect.
  auto unchanged = [&] {
    EXPECT_EQ(state.current_channel, before.current_channel);
    EXPECT_EQ(state.scroll_offset, before.scroll_offset);
    EXPECT_EQ(state.inbox_mode, before.inbox_mode);
  };
  // Class 1 is Effect, which navigation refuses with a message rather than ignoring.
  EXPECT_EQ(refusal(plan(1, OpenWorkspace{"ws_zarn"})),
            "Chat navigation requires a View operation");
  unchanged();
  // Class 2 is Other: the operation is passed over as not handled instead of being refused.
  EXPECT_TRUE(std::holds_alternative<NotHandled>(plan(2, OpenWorkspace{"ws_zarn"})));
  unchanged();
  EXPECT_EQ(refusal(plan(0, ImportAttachment{"c_general", "/w/a.png"})),
            "attachment import requires an Effect operation");
  // Class 5 is also Other, yet import is refused with the same text as for View rather than passed
  // over.
  EXPECT_EQ(refusal(plan(5, ImportAttachment{"c_general", "/w/a.png"})),
            "attachment import requires an Effect operation");
  EXPECT_EQ(refusal(plan(1, ImportAttachment{"c_general", ""})), "attachment path is empty");
  EXPECT_EQ(refusal(plan(1, ImportAttachment{"c_gone", "/w/a.png"})),
            "conversation no longer exists");
  // A valid import does not run itself; planning returns a StartImport step with the channel and
  // path for the caller to carry out.
  const auto start = plan(1, ImportAttachment{"c_general", "/w/a.png"});
  ASSERT_TRUE(std::holds_alternative<StartImport>(start));
  EXPECT_EQ(std::get<StartImport>(start).channel, "c_general");
  EXPECT_EQ(std::get<StartImport>(start).path, "/w/a.png");
  unchanged();
}

// Open operations refuse unknown ids and ids from the wrong workspace; on success they move the
// workspace and channel and reset the view state.
TEST_F(Operations, WorkspacesChannelsAndCategories) {
  // None of these three refusals changes the current channel, which is checked after them.
  EXPECT_EQ(refusal(plan(0, OpenWorkspace{"ws_gone"})), "workspace no longer exists");
  EXPECT_EQ(refusal(plan(0, OpenChannel{"ws_zarn", "c_general"})), "conversation no longer exists");
  EXPECT_EQ(refusal(plan(0, OpenCategory{"ws_zarn", "cat_acme_main"})),
            "category no longer exists");
  EXPECT_EQ(state.current_channel, "c_crit");

  // Opening a channel leaves inbox mode, follows the latest message, scrolls to 0 and closes the
  // details pane.
  ASSERT_TRUE(std::holds_alternative<Navigated>(plan(0, OpenChannel{"ws_zarn", "c_kernel"})));
  EXPECT_EQ(state.current_workspace, "ws_zarn");
  EXPECT_EQ(state.current_channel, "c_kernel");
  EXPECT_FALSE(state.inbox_mode);
  EXPECT_TRUE(state.follow_latest);
  EXPECT_EQ(state.scroll_offset, 0);
  EXPECT_FALSE(state.open_details);

  // The current channel ends up empty after opening this demo workspace.
  ASSERT_TRUE(std::holds_alternative<Navigated>(plan(0, OpenWorkspace{"ws_jam"})));
  EXPECT_EQ(state.current_workspace, "ws_jam");
  EXPECT_EQ(state.current_channel, "");

  // Only voice channels: no channel.
  ASSERT_TRUE(
      std::holds_alternative<Navigated>(plan(0, OpenCategory{"ws_acme", "cat_acme_voice"})));
  EXPECT_EQ(state.current_workspace, "ws_acme");
  EXPECT_EQ(state.current_channel, "");

  // Orders 3, 1 and 1: the first of the two with order 1.
  channels = {ordered_channel("c_three", "ws_acme", "cat_acme_main", 3),
              ordered_channel("c_voice", "ws_acme", "cat_acme_main", 0, ChannelKind::Voice),
              ordered_channel("c_one_a", "ws_acme", "cat_acme_main", 1),
              ordered_channel("c_one_b", "ws_acme", "cat_acme_main", 1),
              ordered_channel("c_other", "ws_zarn", "cat_acme_main", 0)};
  // The voice channel is skipped despite order 0, c_other belongs to another workspace, and the
  // lowest remaining order is 1, where the tie goes to the earlier entry in the list.
  ASSERT_TRUE(std::holds_alternative<Navigated>(plan(0, OpenCategory{"ws_acme", "cat_acme_main"})));
  EXPECT_EQ(state.current_channel, "c_one_a");
}

// Revealing a reply opens its thread and details and marks the reveal as pending; revealing a
// top-level message opens no thread.
TEST_F(Operations, RevealMessageAndOpenPerson) {
  const auto crit = read_messages(doc, "c_crit");
  // The reply is taken from the demo data rather than named, so the test does not depend on any
  // particular reply id.
  const auto reply =
      std::ranges::find_if(crit, [](const Message& m) { return m.parent.has_value(); });
  ASSERT_NE(reply, crit.end());

  // An unknown message is refused as a message even though its channel exists.
  EXPECT_EQ(refusal(plan(0, RevealMessage{"ws_acme", "c_crit", "m_none", std::nullopt})),
            "message no longer exists");
  // A real channel under the wrong workspace is refused as a missing conversation.
  EXPECT_EQ(refusal(plan(0, RevealMessage{"ws_zarn", "c_crit", reply->id, reply->parent})),
            "conversation no longer exists");

  // The test starts from another channel so that the switch to c_crit can be seen.
  state.current_channel = "c_general";
  ASSERT_TRUE(std::holds_alternative<Navigated>(
      plan(0, RevealMessage{"ws_acme", "c_crit", reply->id, reply->parent})));
  EXPECT_EQ(state.current_channel, "c_crit");
  EXPECT_EQ(state.open_thread, reply->parent);
  EXPECT_EQ(state.revealed_message, reply->id);
  EXPECT_TRUE(state.reveal_pending);
  EXPECT_TRUE(state.thread_focus);
  EXPECT_TRUE(state.open_details);
  EXPECT_FALSE(state.follow_latest);
  EXPECT_FALSE(state.inbox_mode);

  // Cleared first so the next reveal can show that a top-level message does not reopen the
  // details.
  state.open_details = false;
  ASSERT_TRUE(std::holds_alternative<Navigated>(
      plan(0, RevealMessage{"ws_acme", "c_crit", "m_open", std::nullopt})));
  EXPECT_FALSE(state.open_thread);
  EXPECT_FALSE(state.thread_focus);
  EXPECT_FALSE(state.open_details);

  // An unknown person is refused; the two following cases depend on whether the person is in the
  // people list.
  EXPECT_EQ(refusal(plan(0, OpenPerson{"u_none"})), "person no longer exists");
  // Shown people: stay where we are.
  state.current_workspace = "ws_jam";
  state.current_channel = "c_ideas";
  // This person is in the people list, so the channel stays put and only the details pane opens on
  // the person.
  ASSERT_TRUE(std::holds_alternative<Navigated>(plan(0, OpenPerson{"u_jonah"})));
  EXPECT_EQ(state.current_channel, "c_ideas");
  EXPECT_EQ(state.revealed_person, "u_jonah");
  EXPECT_TRUE(state.open_details);
  // Not shown: the first channel with a message the person wrote or reacted to.
  people.clear();
  // With the people list empty, the person is looked up through messages: the test expects the
  // demo's c_crit in ws_acme and no revealed message.
  ASSERT_TRUE(std::holds_alternative<Navigated>(plan(0, OpenPerson{"u_jonah"})));
  EXPECT_EQ(state.current_workspace, "ws_acme");
  EXPECT_EQ(state.current_channel, "c_crit");
  EXPECT_FALSE(state.revealed_message);
}

// perform_chat_operation parses, plans and carries out the step, returning Performed, Failed with
// a text, or NotHandled.
TEST_F(Operations, PerformReportsToTheToolkit) {
  using Kind = OperationResult::Kind;
  std::vector<std::string> imports;
  bool accept = true;
  // Records every import request and answers with `accept`, so the test can make the import be
  // refused.
  auto start = [&](std::string_view ch, std::string_view path) {
    imports.push_back(std::string(ch) + " " + std::string(path));
    return accept;
  };
  auto perform = [&](std::uint8_t cls, std::string_view kind, std::string_view payload) {
    return perform_chat_operation(cls, kind, bytes_of(payload),
                                  NavigationLists{workspaces, channels, categories, people}, doc,
                                  state, start);
  };
  const auto open = encode_chat_operation(OpenChannel{"ws_zarn", "c_kernel"});
  // A foreign kind is not handled and the state is not changed, even though the payload is a valid
  // operation.
  EXPECT_EQ(perform(0, "chat.action", open.payload_text()),
            (OperationResult{Kind::NotHandled, ""}));
  EXPECT_EQ(state.current_channel, "c_crit");
  // A JSON array parses as no operation, so the result is Failed with a non-empty parser error.
  const auto bad = perform(0, "chat.operation", "[1]");
  EXPECT_EQ(bad.kind, Kind::Failed);
  EXPECT_FALSE(bad.error.empty());
  // A class refusal is passed on as Failed, carrying the planner's text word for word.
  EXPECT_EQ(perform(1, "chat.operation", open.payload_text()),
            (OperationResult{Kind::Failed, "Chat navigation requires a View operation"}));
  EXPECT_EQ(perform(0, "chat.operation", open.payload_text()),
            (OperationResult{Kind::Performed, ""}));
  EXPECT_EQ(state.current_channel, "c_kernel");

  const auto import = encode_chat_operation(ImportAttachment{"c_general", "/w/a.png"});
  EXPECT_EQ(perform(1, "chat.operation", import.payload_text()),
            (OperationResult{Kind::Performed, ""}));
  // When the callback returns false, the import fails with a fixed text.
  accept = false;
  EXPECT_EQ(perform(1, "chat.operation", import.payload_text()),
            (OperationResult{Kind::Failed, "attachment import was not accepted"}));
  // The callback is called both times, so the refusal comes from its answer rather than from
  // skipping the call.
  EXPECT_EQ(imports, (std::vector<std::string>{"c_general /w/a.png", "c_general /w/a.png"}));
}

}  // namespace
