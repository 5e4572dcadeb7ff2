/*
 * Tests for turning chat actions into toolkit actions and back. They cover the labels and
 * resources each action is described with, the compact JSON payload under kind "chat.action", and
 * a decode round trip along with its error report. They also cover registering the payload decoder
 * and dispatching through an ActionHost. The last test touches process-wide state (the
 * typed-action reports and the before hook), so it clears the reports first and resets the hook
 * after use to keep other tests unaffected.
 */
#include "dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include "doc/readers.hpp"
#include "doc/seeds.hpp"

using namespace chat;

namespace {

using A = ChatAction;

// Every constructor helper and raw action struct is listed once, including both values of each
// boolean flag, so a changed label or resource mapping shows up as a single failing row.
TEST(Describe, LabelsAndResources) {
  // One expected description: kind and uri name the resource the action touches; title is
  // "Message" for messages and the id for channels, categories and calls.
  struct Case {
    ChatAction action;
    const char* label;
    const char* kind;
    const char* uri;
    const char* title;
  };
  // Paired rows such as pin and unpin, or collapse and expand, differ only in one flag; that shows
  // the label is chosen from the flag while the resource stays the same.
  const Case cases[] = {
      {send_message_action("c", "m_1", "u", 1, "t", std::nullopt, std::nullopt, {}, std::nullopt),
       "Send message", "chat.message", "chat.message:m_1", "Message"},
      {edit_message_action("c", "m_1", "t", 1), "Edit message", "chat.message", "chat.message:m_1",
       "Message"},
      {delete_message_action("c", "m_1"), "Delete message", "chat.message", "chat.message:m_1",
       "Message"},
      {add_reaction_action("c", "m_2", "x", "u"), "Add reaction", "chat.message",
       "chat.message:m_2", "Message"},
      {remove_reaction_action("c", "m_2", "x", "u"), "Remove reaction", "chat.message",
       "chat.message:m_2", "Message"},
      {pin_message_action("c", "m_2", true), "Pin message", "chat.message", "chat.message:m_2",
       "Message"},
      {pin_message_action("c", "m_2", false), "Unpin message", "chat.message", "chat.message:m_2",
       "Message"},
      {create_channel_action("w", "cat", "c_n", "n", ChannelKind::Text), "Create channel",
       "chat.channel", "chat.channel:c_n", "c_n"},
      {create_category_action("w", "cat_n", "n"), "Create category", "chat.category",
       "chat.category:cat_n", "cat_n"},
      {rename_category_action("cat_n", "n"), "Rename category", "chat.category",
       "chat.category:cat_n", "cat_n"},
      {delete_category_action("cat_n"), "Delete category", "chat.category", "chat.category:cat_n",
       "cat_n"},
      {collapse_category_action("cat_n", true), "Collapse category", "chat.category",
       "chat.category:cat_n", "cat_n"},
      {collapse_category_action("cat_n", false), "Expand category", "chat.category",
       "chat.category:cat_n", "cat_n"},
      {reorder_channel_action("c_n", true), "Move channel up", "chat.channel", "chat.channel:c_n",
       "c_n"},
      {reorder_channel_action("c_n", false), "Move channel down", "chat.channel",
       "chat.channel:c_n", "c_n"},
      {rename_channel_action("c_n", "x"), "Rename channel", "chat.channel", "chat.channel:c_n",
       "c_n"},
      {delete_channel_action("c_n"), "Delete channel", "chat.channel", "chat.channel:c_n", "c_n"},
      {archive_channel_action("c_n", true), "Archive channel", "chat.channel", "chat.channel:c_n",
       "c_n"},
      {archive_channel_action("c_n", false), "Unarchive channel", "chat.channel",
       "chat.channel:c_n", "c_n"},
      {mark_read_action("c_general", "u_me", 3), "Mark channel read", "chat.channel",
       "chat.channel:c_general", "c_general"},
      {A::SetAgentWork{"c", "m_3", AgentWork{}, std::nullopt}, "Update agent work", "chat.message",
       "chat.message:m_3", "Message"},
      {join_call_action("c_huddle", "u"), "Join call", "chat.call", "chat.call:c_huddle",
       "c_huddle"},
      {leave_call_action("c_huddle", "u"), "Leave call", "chat.call", "chat.call:c_huddle",
       "c_huddle"},
      {call_state_action("c_huddle", "u", false, false, false), "Update call state", "chat.call",
       "chat.call:c_huddle", "c_huddle"},
      {A::SetScreenShare{"c_huddle", "u", true}, "Start presenting", "chat.call",
       "chat.call:c_huddle", "c_huddle"},
      {A::SetScreenShare{"c_huddle", "u", false}, "Stop presenting", "chat.call",
       "chat.call:c_huddle", "c_huddle"},
      {A::SetCallTicket{"c_huddle", "u", "t"}, "Update call connection", "chat.call",
       "chat.call:c_huddle", "c_huddle"},
  };
  // The label is streamed into each failure message so that a broken row can be named.
  for (const auto& c : cases) {
    const auto ctx = describe_chat_action(c.action);
    EXPECT_EQ(ctx.label, c.label);
    // The source is the same fixed pair for every action kind, so it is checked once per row
    // rather than kept in the table.
    EXPECT_EQ(ctx.source.provider_id, "org.zarn.Chat");
    EXPECT_EQ(ctx.source.app_name, "Chat");
    EXPECT_EQ(ctx.resource.kind, c.kind) << c.label;
    EXPECT_EQ(ctx.resource.uri, c.uri) << c.label;
    EXPECT_EQ(ctx.resource.title, c.title) << c.label;
    // None of these actions fills the description, origin or attribute fields, so all three must
    // stay empty.
    EXPECT_TRUE(ctx.description.empty() && ctx.origin.empty() && ctx.attributes.empty());
  }
}

// The expected text pins both the outer kind and the exact payload: no whitespace, the variant
// name as the single key, and fields in declaration order.
TEST(Encode, KindAndCompactJson) {
  const auto e = encode_chat_action(mark_read_action("c_general", "u_me", 3));
  EXPECT_EQ(e.kind, "chat.action");
  EXPECT_EQ(e.payload_text(), R"({"MarkRead":{"channel":"c_general","user":"u_me","count":3}})");
}

TEST(Decode, RoundTripAndErrors) {
  // The negative timestamp and the text holding a quote, a newline and a non-ASCII escape exercise
  // signed numbers and string escaping across encode and decode.
  const ChatAction a = send_message_action("c", "m", "u", -5, "a \"quote\"\n\u00e9", "p",
                                           std::nullopt, {}, std::nullopt);
  const auto e = encode_chat_action(a);
  auto typed = decode_chat_action("chat.action", e.bytes());
  ASSERT_TRUE(typed);
  // The decoded object must be the chat implementation so that the exact action can be compared
  // with the original.
  const auto* chat_typed = dynamic_cast<const ChatTypedAction*>(typed->get());
  ASSERT_NE(chat_typed, nullptr);
  EXPECT_EQ(chat_typed->action(), a);
  EXPECT_FALSE((*typed)->is_local_only());
  // Only the start of the debug text is checked; it names the variant and then the fields in
  // order.
  EXPECT_TRUE((*typed)->debug_text().starts_with("SendMessage { channel: \"c\""));

  // A bare JSON string names the variant but gives no fields, while MarkRead needs fields, so
  // decoding has to fail with a type mismatch rather than succeed.
  const auto bad = zarn_actions::EncodedAction::from_text("chat.action", R"("MarkRead")");
  auto err = decode_chat_action("chat.action", bad.bytes());
  ASSERT_FALSE(err);
  // The error has to be the Decode alternative, carrying the type id it was asked for and the
  // parser's message.
  const auto* decode = err.error().get_if<zarn_actions::ActionError::Decode>();
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->type_id, "chat.action");
  EXPECT_TRUE(
      decode->source.message.starts_with("invalid type: unit variant, expected struct variant"))
      << decode->source.message;
}

// Registering a second time must replace or skip the entry, not add a duplicate decoder for
// "chat.action".
TEST(Registry, RegisterTwiceLeavesOneDecoder) {
  zarn_actions::PayloadDecoderRegistry registry;
  register_chat_action_kind(registry);
  register_chat_action_kind(registry);
  EXPECT_EQ(registry.size(), 1u);
  WorkspaceDoc doc;
  // The registry picks the decoder from the encoded kind; applying the result to an empty document
  // must add the one participant.
  auto typed = registry.decode(encode_chat_action(join_call_action("c_v", "u_me")));
  ASSERT_TRUE(typed);
  ASSERT_TRUE((*typed)->apply(doc));
  EXPECT_EQ(read_call_participants(doc, "c_v").size(), 1u);
}

// Two dispatches in a row: the host keeps the heads taken before the first one and replaces the
// stored action with the second.
TEST(Dispatch, HostKeepsFirstHeadsAndLastAction) {
  WorkspaceDoc doc;
  seed_demo_content(doc);
  // The heads are captured before any dispatch, so they mark the state the pending change starts
  // from.
  const auto heads0 = doc.heads();
  zarn_actions::ActionHost host;
  dispatch_chat_action(host, doc, mark_read_action("c_crit", "u_me", 1));
  const auto second = mark_read_action("c_crit", "u_me", 2);
  dispatch_chat_action(host, doc, second);
  // The pending heads stay at the first capture even after the second dispatch changes the
  // document again.
  ASSERT_TRUE(host.pending_heads());
  EXPECT_EQ(*host.pending_heads(), heads0);
  ASSERT_TRUE(host.last_action());
  // The second action wins, and the document shows its effect: the mark is 2, not 1.
  EXPECT_EQ(*host.last_action(), encode_chat_action(second));
  EXPECT_EQ(read_mark(doc, "c_crit", "u_me"), 2);
}

// With no before hook installed, a dispatch records no report; one hook that returns the
// document's heads makes the next dispatch record exactly one.
TEST(Dispatch, ReportOnlyWhenTheToolkitGivesHeadsBefore) {
  WorkspaceDoc doc;
  zarn_actions::ActionHost host;
  // Reports are process-wide, so this clears any left over by earlier tests before counting.
  zarn_actions::clear_typed_action_reports();
  dispatch_chat_action(host, doc, join_call_action("c_v", "u_me"));
  EXPECT_TRUE(zarn_actions::typed_action_reports().empty());
  // The hook is given the document before the action applies, and its heads become the report's
  // starting point.
  zarn_actions::set_typed_action_before([](zarn::crdt::Document& d) { return d.heads(); });
  dispatch_chat_action(host, doc, join_call_action("c_v", "u_you"));
  // Resetting the hook before the check keeps it from reaching later tests; the count was already
  // recorded during the second dispatch.
  zarn_actions::set_typed_action_before({});
  EXPECT_EQ(zarn_actions::typed_action_reports().size(), 1u);
}

}  // namespace
