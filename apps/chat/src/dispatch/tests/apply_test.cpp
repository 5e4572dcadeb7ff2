// Every ChatAction dispatched to a real (demo-seeded) document changes exactly
// the entries listed for it; an invalid or repeated one writes nothing.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "dispatch/dispatch.hpp"
#include "dispatch/tests/doc_dump.hpp"
#include "doc/agent_work.hpp"
#include "doc/apply.hpp"
#include "doc/model_glue.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"

using namespace chat;
using chat::testing::diff;
using chat::testing::dump;

namespace {

using Changes = std::map<std::string, std::optional<std::string>>;
using A = ChatAction;

// One table row: the action, optional setup run on a freshly seeded document before it, the exact
// entries expected to change (a none means the entry vanishes), and path prefixes whose every
// pre-existing entry must vanish. When both lists are empty, the action must write nothing at all.
struct ApplyCase {
  std::string name;
  ChatAction action;
  Changes changes;                            // exactly these entries change
  std::vector<std::string> removed_prefixes;  // and these go ("x/": all under x)
  std::function<void(WorkspaceDoc&)> setup = {};
};

// A 64-character string used as a file attachment's blob; the reply case expects it stored
// verbatim after "s:".
const std::string kBlob(64, 'b');

// The entries of a new top-level message with no reactions or history.
Changes new_message(std::string_view conv, std::string_view id, std::string_view author,
                    std::int64_t ts, std::string_view text, std::string_view parent = "") {
  // Paths look like messages/<conv>/[<id>]/field, and each value carries a short tag prefix such
  // as s:, i:, b: or t:, while "[]" marks an empty list. Example: new_message("c_general",
  // "m_new", "u_me", 1700000000, "hello") expects .../[m_new]/ts = "i:1700000000" and parent =
  // "s:" for a top-level message.
  const std::string p = "messages/" + std::string(conv) + "/[" + std::string(id) + "]/";
  return {{p + "id", "s:" + std::string(id)},
          {p + "author", "s:" + std::string(author)},
          {p + "ts", "i:" + std::to_string(ts)},
          {p + "parent", "s:" + std::string(parent)},
          {p + "edited", "b:false"},
          {p + "text", "t:" + std::string(text)},
          {p + "reactions", "[]"},
          {p + "mentions", "[]"},
          {p + "history", "[]"}};
}

// `a` with the entries of `b` set over it; a none in `b` drops the entry
// from `a` (it was never there).
Changes merge(Changes a, const Changes& b) {
  // A none in b removes the key from a. This is used when a base helper lists an entry the action
  // does not produce, such as the "[]" mentions marker, which disappears once indexed mention
  // entries exist.
  for (const auto& [k, v] : b) {
    if (v) {
      a[k] = v;
    } else {
      a.erase(k);
    }
  }
  return a;
}

// One fixed work record with a single applied trace step. It is built afresh per call so the
// action and its expectation get equal but separate values.
AgentWork sample_work() {
  AgentWork w;
  w.state = AgentWorkState::Doing{"read", "the thread"};
  w.since = 100;
  w.reasoning = AgentReasoning{AgentRoute::Model, "asked to"};
  w.trace = {AgentStep{"s1", 1, "chat.message:m_me2", "Read", AgentStepOutcome::Applied{}}};
  return w;
}

// Expected entries for a work record: transition and reasoning serialised with the same helpers
// the writer uses, plus five entries per trace step keyed by the step's id. For sample_work that
// is 2 + 5 = 7 entries under messages/c_crit/[m_me2]/work/.
Changes work_entries(std::string_view conv, std::string_view id, const AgentWork& w) {
  const std::string p = "messages/" + std::string(conv) + "/[" + std::string(id) + "]/work/";
  Changes c = {{p + "transition", "s:" + transition_json(w.state, w.since)},
               {p + "reasoning", "s:" + reasoning_json(w.reasoning)}};
  for (const auto& s : w.trace) {
    const std::string sp = p + "trace/" + s.id + "/";
    c[sp + "present"] = "b:true";
    c[sp + "sequence"] = "i:" + std::to_string(s.sequence);
    c[sp + "resource"] = "s:" + s.resource;
    c[sp + "label"] = "s:" + s.label;
    c[sp + "outcome"] = "s:" + outcome_json(s.outcome);
  }
  return c;
}

// First message in c_crit that has a parent, or an empty string if the seed has none; the caller
// asserts non-empty before relying on it.
std::string first_reply_id(const WorkspaceDoc& doc) {
  for (const auto& m : read_messages(doc, "c_crit")) {
    if (m.parent) return m.id;
  }
  return {};
}

// Cases are grouped under the ChatAction variant index noted before each group. The main test
// checks that every variant index is dispatched at least once.
std::vector<ApplyCase> cases() {
  std::vector<ApplyCase> v;
  // 0 SendMessage
  v.push_back({"send",
               send_message_action("c_general", "m_new", "u_me", 1700000000, "hello", std::nullopt,
                                   std::nullopt, {}, std::nullopt),
               new_message("c_general", "m_new", "u_me", 1700000000, "hello")});
  // The mentions "[]" marker is dropped in favour of indexed entries, and attachment fields appear
  // only because a file was sent; all other fields match a plain new message with parent m_open.
  v.push_back({"send reply with mention and file",
               send_message_action("c_crit", "m_r", "u_me", 5, "@Lena ok", "m_open",
                                   make_file_attachment("notes.md", kBlob, 10),
                                   {make_mention("u_lena", 0, 5, false)}, std::nullopt),
               merge(new_message("c_crit", "m_r", "u_me", 5, "@Lena ok", "m_open"),
                     {{"messages/c_crit/[m_r]/mentions", std::nullopt},
                      {"messages/c_crit/[m_r]/mentions/0/user", "s:u_lena"},
                      {"messages/c_crit/[m_r]/mentions/0/start", "i:0"},
                      {"messages/c_crit/[m_r]/mentions/0/len", "i:5"},
                      {"messages/c_crit/[m_r]/mentions/0/agent", "b:false"},
                      {"messages/c_crit/[m_r]/attachment/kind", "s:file"},
                      {"messages/c_crit/[m_r]/attachment/name", "s:notes.md"},
                      {"messages/c_crit/[m_r]/attachment/blob", "s:" + kBlob},
                      {"messages/c_crit/[m_r]/attachment/size", "i:10"}})});
  // Invalid sends below each write nothing: a channel that does not exist, an id containing a dot,
  // an id already used by a seeded message, and an image attachment whose blob reference is
  // refused.
  v.push_back({"send to a missing channel",
               send_message_action("c_nope", "m_new", "u_me", 1, "x", std::nullopt, std::nullopt,
                                   {}, std::nullopt),
               {}});
  v.push_back({"send with a bad id",
               send_message_action("c_general", "m.new", "u_me", 1, "x", std::nullopt, std::nullopt,
                                   {}, std::nullopt),
               {}});
  v.push_back({"send with a taken id",
               send_message_action("c_general", "m_open", "u_me", 1, "x", std::nullopt,
                                   std::nullopt, {}, std::nullopt),
               {}});
  v.push_back({"send with a bad blob",
               send_message_action("c_general", "m_new", "u_me", 1, "x", std::nullopt,
                                   make_image_attachment("a.png", "zarn-demo://call-grid", 1, 1),
                                   {}, std::nullopt),
               {}});
  // 1 EditMessage
  v.push_back({"edit",
               edit_message_action("c_crit", "m_me2", "Edited.", 9),
               {{"messages/c_crit/[m_me2]/text", "t:Edited."},
                {"messages/c_crit/[m_me2]/edited", "b:true"},
                {"messages/c_crit/[m_me2]/history", std::nullopt},
                {"messages/c_crit/[m_me2]/history/0/ts", "i:9"},
                {"messages/c_crit/[m_me2]/history/0/text",
                 "s:That's the one. Starting a huddle to walk through the grid \u2014 jump in."}}});
  // Text identical to the seeded text, so there is no write and no history entry.
  v.push_back({"edit with the same text",
               edit_message_action("c_crit", "m_me1",
                                   "Love it. One ask: can the 'follow the host' affordance live on "
                                   "the host tile itself instead of the controls bar?",
                                   9),
               {}});
  // Setup deletes the message first, so the edit targets a message that is no longer present.
  v.push_back({"edit a deleted message",
               edit_message_action("c_crit", "m_me1", "x", 9),
               {},
               {},
               [](WorkspaceDoc& d) { delete_message(d, "c_crit", "m_me1"); }});
  // m_me1 lives in c_crit, so looking it up through c_general finds nothing.
  v.push_back({"edit in the wrong channel", edit_message_action("c_general", "m_me1", "x", 9), {}});
  // 2 DeleteMessage
  v.push_back({"delete",
               delete_message_action("c_crit", "m_concept"),
               {},
               {"messages/c_crit/[m_concept]/"}});
  v.push_back({"delete a missing message", delete_message_action("c_crit", "m_ghost"), {}});
  // 3 AddReaction
  v.push_back({"react",
               add_reaction_action("c_crit", "m_me1", "\U0001F389", "u_me"),
               {{"messages/c_crit/[m_me1]/reactions", std::nullopt},
                {"messages/c_crit/[m_me1]/reactions/0/emoji", "s:\U0001F389"},
                {"messages/c_crit/[m_me1]/reactions/0/user", "s:u_me"}}});
  // The seed already holds this emoji from u_me on m_open (the unreact case removes it from index
  // 0), so adding it again writes nothing.
  v.push_back({"react again", add_reaction_action("c_crit", "m_open", "\U0001F389", "u_me"), {}});
  v.push_back({"react to a missing message",
               add_reaction_action("c_crit", "m_ghost", "\U0001F389", "u_me"),
               {}});
  // 4 RemoveReaction
  v.push_back({"unreact",
               remove_reaction_action("c_crit", "m_open", "\U0001F389", "u_me"),
               {{"messages/c_crit/[m_open]/reactions/0/user", "s:u_otto"},
                {"messages/c_crit/[m_open]/reactions/1/emoji", std::nullopt},
                {"messages/c_crit/[m_open]/reactions/1/user", std::nullopt}}});
  // The unreact case above shows the reaction list is compacted: removing index 0 moves u_otto's
  // entry down to 0 and deletes index 1's entries. u_kira has no such reaction here, so nothing
  // moves.
  v.push_back({"unreact a pair that is not there",
               remove_reaction_action("c_crit", "m_open", "\U0001F389", "u_kira"),
               {}});
  // 5 PinMessage
  v.push_back({"pin",
               pin_message_action("c_crit", "m_open", true),
               {{"messages/c_crit/[m_open]/pinned", "b:true"}}});
  // The seeded m_open is unpinned, so unpinning writes nothing.
  v.push_back({"unpin an unpinned message", pin_message_action("c_crit", "m_open", false), {}});
  // 6 CreateChannel
  v.push_back({"create channel",
               create_channel_action("ws_acme", "cat_acme_main", "c_new", "new", ChannelKind::Text),
               {{"channels/c_new/workspace", "s:ws_acme"},
                {"channels/c_new/category", "s:cat_acme_main"},
                {"channels/c_new/name", "s:new"},
                {"channels/c_new/topic", "s:"},
                {"channels/c_new/kind", "s:text"},
                {"channels/c_new/order", "i:4"},
                {"messages/c_new", "[]"}}});
  // In a category with no channels the new channel gets order 0, and a voice channel also gets an
  // empty room marker "{}" under voice/.
  v.push_back({"create voice channel in an empty category",
               create_channel_action("ws_jam", "cat_none", "c_v", "v", ChannelKind::Voice),
               {{"channels/c_v/workspace", "s:ws_jam"},
                {"channels/c_v/category", "s:cat_none"},
                {"channels/c_v/name", "s:v"},
                {"channels/c_v/topic", "s:"},
                {"channels/c_v/kind", "s:voice"},
                {"channels/c_v/order", "i:0"},
                {"messages/c_v", "[]"},
                {"voice/c_v", "{}"}}});
  // Setup archives c_random. Recreating it writes workspace, category, name, topic and order only:
  // there is no archived or kind entry, so it stays archived and keeps its text kind, and its
  // messages are not reset.
  v.push_back({"create over an existing channel keeps archived",
               create_channel_action("ws_zarn", "cat_zarn_eng", "c_random", "r", ChannelKind::Text),
               {{"channels/c_random/workspace", "s:ws_zarn"},
                {"channels/c_random/category", "s:cat_zarn_eng"},
                {"channels/c_random/name", "s:r"},
                {"channels/c_random/topic", "s:"},
                {"channels/c_random/order", "i:4"}},
               {},
               [](WorkspaceDoc& d) { archive_channel(d, "c_random", true); }});
  // 7 CreateCategory
  v.push_back({"create category",
               create_category_action("ws_acme", "cat_new", "New"),
               {{"categories/cat_new/workspace", "s:ws_acme"},
                {"categories/cat_new/name", "s:New"},
                {"categories/cat_new/order", "i:2"},
                {"categories/cat_new/collapsed", "b:false"}}});
  // 8 RenameCategory
  v.push_back({"rename category",
               rename_category_action("cat_acme_main", "Text"),
               {{"categories/cat_acme_main/name", "s:Text"}}});
  v.push_back({"rename a missing category", rename_category_action("cat_ghost", "Text"), {}});
  // 9 DeleteCategory
  v.push_back({"delete category",
               delete_category_action("cat_acme_voice"),
               {{"channels/c_standup/category", "s:"},
                {"channels/c_standup/order", "i:5"},
                {"channels/c_huddle/category", "s:"},
                {"channels/c_huddle/order", "i:6"}},
               {"categories/cat_acme_voice/"},
               [](WorkspaceDoc& d) {
                 // Adds five channels c_u0 to c_u4 in ws_acme with orders 0 to 4. The two channels
                 // freed by deleting the category are then expected at orders 5 and 6, after them.
                 for (int i = 0; i < 5; ++i) {
                   put_channel(d, "c_u" + std::to_string(i), "ws_acme", "", "u", "",
                               ChannelKind::Text, static_cast<std::uint32_t>(i));
                 }
               }});
  v.push_back({"delete a missing category", delete_category_action("cat_ghost"), {}});
  // 10 SetCategoryCollapsed
  v.push_back({"collapse",
               collapse_category_action("cat_acme_main", true),
               {{"categories/cat_acme_main/collapsed", "b:true"}}});
  v.push_back({"collapse a missing category", collapse_category_action("cat_ghost", true), {}});
  // 11 ReorderChannel
  v.push_back({"move up",
               reorder_channel_action("c_crit", true),
               {{"channels/c_crit/order", "i:0"}, {"channels/c_general/order", "i:1"}}});
  // c_general already has order 0, and c_random is the last channel, so neither move changes
  // anything.
  v.push_back({"move the first up", reorder_channel_action("c_general", true), {}});
  v.push_back({"move the last down", reorder_channel_action("c_random", false), {}});
  v.push_back({"move a missing channel", reorder_channel_action("c_ghost", false), {}});
  // 12 RenameChannel
  v.push_back({"rename channel",
               rename_channel_action("c_random", "watercooler"),
               {{"channels/c_random/name", "s:watercooler"}}});
  v.push_back({"rename a missing channel", rename_channel_action("c_ghost", "x"), {}});
  // 13 DeleteChannel
  v.push_back({"delete channel",
               delete_channel_action("c_crit"),
               {},
               {"channels/c_crit/", "messages/c_crit/", "drafts/c_crit"},
               [](WorkspaceDoc& d) {
                 // Setup adds a read mark, a channel draft and a thread draft. The removed list
                 // names drafts/c_crit without a slash, an exact path, so the read mark and the
                 // thread draft keyed c_crit::t::m_concept must survive the delete.
                 mark_read(d, "c_crit", "u_me", 2);
                 set_draft(d, "c_crit", "draft");
                 set_draft(d, "c_crit::t::m_concept", "thread draft");
               }});
  // "messages/c_huddle" has no slash, so only that exact entry goes, while the slashed prefixes
  // remove the channel's and the voice room's entire subtrees.
  v.push_back({"delete a voice channel",
               delete_channel_action("c_huddle"),
               {},
               {"channels/c_huddle/", "messages/c_huddle", "voice/c_huddle/"}});
  v.push_back({"delete a missing channel", delete_channel_action("c_ghost"), {}});
  // 14 ArchiveChannel
  v.push_back({"archive",
               archive_channel_action("c_random", true),
               {{"channels/c_random/archived", "b:true"}}});
  // Writing the same false archived flag over the default writes nothing.
  v.push_back(
      {"unarchive a channel never archived", archive_channel_action("c_random", false), {}});
  v.push_back({"archive a missing channel", archive_channel_action("c_ghost", true), {}});
  // 15 MarkRead
  v.push_back({"mark read", mark_read_action("c_crit", "u_me", 3), {{"read/u_me/c_crit", "i:3"}}});
  // Setup marks read at 3; the action stores 1 anyway, so MarkRead takes the given value rather
  // than the larger one.
  v.push_back({"mark read lower",
               mark_read_action("c_crit", "u_me", 1),
               {{"read/u_me/c_crit", "i:1"}},
               {},
               [](WorkspaceDoc& d) { mark_read(d, "c_crit", "u_me", 3); }});
  // Setup already marks read at 3, so repeating 3 writes nothing.
  v.push_back(
      {"mark read again", mark_read_action("c_crit", "u_me", 3), {}, {}, [](WorkspaceDoc& d) {
         mark_read(d, "c_crit", "u_me", 3);
       }});
  // 16 SetAgentWork
  v.push_back({"agent work", A::SetAgentWork{"c_crit", "m_me2", sample_work(), "said"},
               work_entries("c_crit", "m_me2", sample_work())});
  // Setup sends a message with empty text from u_bot. The said text fills it, whereas in the m_me2
  // case, which already has text, the text entry stays and only work entries change.
  v.push_back({"agent work says into an empty message",
               A::SetAgentWork{"c_general", "m_empty", sample_work(), "said"},
               merge(work_entries("c_general", "m_empty", sample_work()),
                     {{"messages/c_general/[m_empty]/text", "t:said"}}),
               {},
               [](WorkspaceDoc& d) {
                 send_message(d, "c_general", "m_empty", "u_bot", 1, "", std::nullopt, std::nullopt,
                              {}, std::nullopt);
               }});
  // Setup stores the identical work first, so dispatching it again writes nothing.
  v.push_back({"agent work again",
               A::SetAgentWork{"c_crit", "m_me2", sample_work(), std::nullopt},
               {},
               {},
               [](WorkspaceDoc& d) {
                 (void)set_agent_work(d, "c_crit", "m_me2", sample_work(), std::nullopt);
               }});
  v.push_back({"agent work on a missing message",
               A::SetAgentWork{"c_crit", "m_ghost", sample_work(), "said"},
               {}});
  // 17 JoinCall
  v.push_back({"join",
               join_call_action("c_standup", "u_me"),
               {{"voice/c_standup", std::nullopt},
                {"voice/c_standup/u_me/talking", "b:false"},
                {"voice/c_standup/u_me/muted", "b:false"},
                {"voice/c_standup/u_me/deafened", "b:false"},
                {"voice/c_standup/u_me/audio_only", "b:false"},
                {"voice/c_standup/u_me/sharing", "b:false"}}});
  // u_otto is already in the seeded c_huddle call, so joining again leaves the existing flags
  // untouched.
  v.push_back({"join again keeps flags", join_call_action("c_huddle", "u_otto"), {}});
  // 18 LeaveCall
  v.push_back({"leave",
               leave_call_action("c_huddle", "u_kira"),
               {},
               {"voice/c_huddle/u_kira/"},
               [](WorkspaceDoc& d) { set_call_ticket(d, "c_huddle", "u_kira", "tk"); }});
  // u_me is not in the c_huddle call, so leaving writes nothing.
  v.push_back({"leave a call one is not in", leave_call_action("c_huddle", "u_me"), {}});
  v.push_back({"leave a missing room", leave_call_action("c_ghost", "u_me"), {}});
  // 19 SetCallState
  v.push_back({"call state",
               call_state_action("c_huddle", "u_otto", false, true, false),
               {{"voice/c_huddle/u_otto/talking", "b:true"},
                {"voice/c_huddle/u_otto/muted", "b:false"},
                {"voice/c_huddle/u_otto/deafened", "b:true"}}});
  // 20 SetScreenShare
  v.push_back({"share",
               A::SetScreenShare{"c_huddle", "u_lena", true},
               {{"voice/c_huddle/u_lena/sharing", "b:true"}}});
  // u_lena is not sharing in the seed, so clearing the flag writes nothing.
  v.push_back(
      {"stop sharing when not sharing", A::SetScreenShare{"c_huddle", "u_lena", false}, {}});
  // 21 SetCallTicket
  v.push_back({"ticket",
               A::SetCallTicket{"c_huddle", "u_lena", "{\"id\":\"x\"}"},
               {{"voice/c_huddle/u_lena/ticket", "s:{\"id\":\"x\"}"}}});
  // Setup stores the same ticket, so the action writes nothing.
  v.push_back(
      {"same ticket", A::SetCallTicket{"c_huddle", "u_lena", "tk"}, {}, {}, [](WorkspaceDoc& d) {
         set_call_ticket(d, "c_huddle", "u_lena", "tk");
       }});
  return v;
}

TEST(DispatchApply, EveryActionChangesExactlyItsEntries) {
  std::set<std::size_t> variants_seen;
  // Each case starts from its own freshly seeded document, so setup and dispatch effects never
  // leak between cases.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    WorkspaceDoc doc;
    seed_demo_content(doc);
    if (c.setup) c.setup(doc);
    const auto before = dump(doc);
    const auto ops = doc.op_count();
    zarn_actions::ActionHost host;
    dispatch_chat_action(host, doc, c.action);
    variants_seen.insert(c.action.index());

    Changes want = c.changes;
    // A prefix ending in '/' removes every pre-existing path that starts with it, while any other
    // prefix removes only that exact path. "messages/c_crit/" covers
    // messages/c_crit/[m_open]/text, but "drafts/c_crit" does not cover
    // drafts/c_crit::t::m_concept.
    for (const auto& prefix : c.removed_prefixes) {
      for (const auto& [path, value] : before) {
        const bool under = prefix.ends_with('/') ? path.starts_with(prefix) : path == prefix;
        if (under) want[path] = std::nullopt;
      }
    }
    EXPECT_EQ(diff(before, dump(doc)), want);
    // The op count is checked only when nothing should change, because a write that repeats a
    // stored value would leave the dump equal but still add operations.
    if (want.empty()) {
      EXPECT_EQ(doc.op_count(), ops) << "an invalid or repeated action writes nothing";
    }
    // Success is reported for every case, including the refused ones, so the document itself is
    // the only sign that an action was refused.
    EXPECT_TRUE(host.last_action()) << "dispatch reports success whatever the action did";
  }
  // The number of distinct variant indexes dispatched must equal kVariantCount, so a new
  // ChatAction variant without a case here makes this fail.
  EXPECT_EQ(variants_seen.size(), ChatAction::kVariantCount);
}

TEST(DispatchApply, ReplyToAReplyIsRefused) {
  WorkspaceDoc doc;
  seed_demo_content(doc);
  // Picks an existing reply from the seed; sending with that reply as parent would nest two levels
  // deep, and the op count must stay unchanged.
  const std::string reply = first_reply_id(doc);
  ASSERT_FALSE(reply.empty());
  const auto ops = doc.op_count();
  zarn_actions::ActionHost host;
  dispatch_chat_action(host, doc,
                       send_message_action("c_crit", "m_deep", "u_me", 1, "x", reply, std::nullopt,
                                           {}, std::nullopt));
  EXPECT_EQ(doc.op_count(), ops);
}

TEST(DispatchApply, EditKeepsHistoryOldestFirst) {
  WorkspaceDoc doc;
  seed_demo_content(doc);
  zarn_actions::ActionHost host;
  // Each history entry pairs the replaced text with the timestamp of the edit that replaced it.
  // After editing to "two" at 10 and then to "three" at 20, the history holds the seeded text at
  // 10, then {"two", 20}, and the text is "three".
  dispatch_chat_action(host, doc, edit_message_action("c_crit", "m_me2", "two", 10));
  dispatch_chat_action(host, doc, edit_message_action("c_crit", "m_me2", "three", 20));
  const auto msgs = read_messages(doc, "c_crit");
  const auto it = std::find_if(msgs.begin(), msgs.end(), [](auto& m) { return m.id == "m_me2"; });
  ASSERT_NE(it, msgs.end());
  ASSERT_EQ(it->history.size(), 2u);
  EXPECT_EQ(it->history[0].ts, 10);
  EXPECT_EQ(it->history[1], (HistoryRecord{"two", 20}));
  EXPECT_EQ(it->text, "three");
}

TEST(DispatchApply, JoinAfterCallStateKeepsMuted) {
  WorkspaceDoc doc;
  zarn_actions::ActionHost host;
  // No seed and no channel c_v here, so join and call state run on a bare document. Rejoining
  // after muting leaves one participant, still muted.
  dispatch_chat_action(host, doc, join_call_action("c_v", "u_me"));
  dispatch_chat_action(host, doc, call_state_action("c_v", "u_me", true, false, false));
  dispatch_chat_action(host, doc, join_call_action("c_v", "u_me"));
  const auto ps = read_call_participants(doc, "c_v");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_TRUE(ps[0].muted);
  const auto ops = doc.op_count();
  // Unlike the repeated actions in the table, repeating an identical call state still adds four
  // operations.
  dispatch_chat_action(host, doc, call_state_action("c_v", "u_me", true, false, false));
  EXPECT_EQ(doc.op_count(), ops + 4) << "the call state is written whole every time";
}

}  // namespace
