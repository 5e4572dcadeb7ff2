/*
 * Tests the readers that turn loosely typed document data into app records. These cover channels,
 * categories and people, call participants, messages with reactions, attachments, mentions and
 * agent work, read marks and drafts. raw_message and add_reaction_entry write message maps key by
 * key, so readers face layouts insert_message would not produce. Each test fixes how a reader
 * treats missing, mistyped, out-of-range or older values.
 */
#include "doc/readers.hpp"

#include <gtest/gtest.h>

#include "doc/apply.hpp"
#include "doc/messages.hpp"
#include "doc/model_glue.hpp"
#include "doc/seeds.hpp"
#include "doc/tests/doc_helpers.hpp"

using namespace chat;
using zarn::crdt::ObjKind;
using zarn::crdt::Scalar;

namespace {

using chat::testing::kRoot;

using chat::testing::ids_of;

// Returns the map at root_key/id under the root, creating either level when missing.
ObjId entry(WorkspaceDoc& doc, std::string_view root_key, std::string_view id) {
  return ensure_map(doc, ensure_map(doc, kRoot, root_key), id);
}

// A missing root map reads as empty, and entries that are a string or a list instead of a map are
// skipped.
TEST(ListReaders, MissingRootAndNonMapEntries) {
  WorkspaceDoc doc;
  EXPECT_TRUE(read_channels(doc).empty());
  const ObjId channels = ensure_map(doc, kRoot, kChannelsKey);
  put_str(doc, channels, "c_text", "not a map");
  ensure_list(doc, channels, "c_list");
  entry(doc, kChannelsKey, "c_ok");
  EXPECT_EQ(ids_of(read_channels(doc)), std::vector<std::string>{"c_ok"});
}

// order keeps its low 32 bits: -1 reads as 4294967295 and 4294967296 as 0. Equal orders come out
// in id order, so c_a precedes c_b and cat_a precedes cat_b.
TEST(ListReaders, OrderIsUnsigned32AndStable) {
  WorkspaceDoc doc;
  put_int(doc, entry(doc, kChannelsKey, "c_b"), "order", 5);
  put_int(doc, entry(doc, kChannelsKey, "c_a"), "order", 5);
  put_int(doc, entry(doc, kChannelsKey, "c_neg"), "order", -1);
  put_int(doc, entry(doc, kChannelsKey, "c_0"), "order", 0);
  EXPECT_EQ(ids_of(read_channels(doc)), (std::vector<std::string>{"c_0", "c_a", "c_b", "c_neg"}));
  EXPECT_EQ(read_channels(doc).back().order, 4294967295u);

  put_int(doc, entry(doc, kCategoriesKey, "cat_b"), "order", 4294967296);
  put_int(doc, entry(doc, kCategoriesKey, "cat_a"), "order", 0);
  const auto cats = read_categories(doc);
  EXPECT_EQ(ids_of(cats), (std::vector<std::string>{"cat_a", "cat_b"}));
  EXPECT_EQ(cats[1].order, 0u);
}

// Status names match only in lower case: "Idle" reads as Online while "idle" parses as Idle, and
// an empty status is Online. People come back sorted by id.
TEST(ListReaders, PersonFieldsAndPresence) {
  WorkspaceDoc doc;
  const ObjId p = entry(doc, kUsersKey, "u_b");
  put_str(doc, p, "status", "Idle");
  put_bool(doc, p, "agent", true);
  put_str(doc, entry(doc, kUsersKey, "u_a"), "status", "dnd");
  const auto people = read_people(doc);
  ASSERT_EQ(ids_of(people), (std::vector<std::string>{"u_a", "u_b"}));
  EXPECT_EQ(people[0].status, PresenceStatus::Dnd);
  EXPECT_EQ(people[1].status, PresenceStatus::Online);
  EXPECT_TRUE(people[1].is_agent);
  EXPECT_EQ(parse_presence_status("idle"), PresenceStatus::Idle);
  EXPECT_EQ(parse_presence_status("offline"), PresenceStatus::Offline);
  EXPECT_EQ(parse_presence_status(""), PresenceStatus::Online);
}

// Only the exact string "voice" makes a voice channel. Ids sort by bytes, so c_V (0x56) precedes
// c_v.
TEST(ListReaders, ChannelKindIsExactlyVoice) {
  WorkspaceDoc doc;
  put_str(doc, entry(doc, kChannelsKey, "c_v"), "kind", "voice");
  put_str(doc, entry(doc, kChannelsKey, "c_V"), "kind", "Voice");
  const auto ch = read_channels(doc);
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].id, "c_V");
  EXPECT_EQ(ch[0].kind, ChannelKind::Text);
  EXPECT_EQ(ch[1].kind, ChannelKind::Voice);
}

// u_b joins through set_call_state alone and, with its first flag set, comes first; the rest
// follow by id. An empty ticket reads as none.
TEST(CallParticipants, TalkingFirstThenById) {
  WorkspaceDoc doc;
  join_call(doc, "c_v", "u_c");
  join_call(doc, "c_v", "u_a");
  set_call_state(doc, "c_v", "u_b", true, false, false, false);
  set_call_ticket(doc, "c_v", "u_a", "ticket-a");
  set_call_ticket(doc, "c_v", "u_c", "");
  const auto ps = read_call_participants(doc, "c_v");
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].user, "u_b");
  EXPECT_EQ(ps[1].user, "u_a");
  EXPECT_EQ(ps[1].ticket, std::optional<std::string>("ticket-a"));
  EXPECT_EQ(ps[2].user, "u_c");
  EXPECT_FALSE(ps[2].ticket) << "an empty ticket reads as absent";
  EXPECT_TRUE(read_call_participants(doc, "c_none").empty());
}

// A message map written key by key, the way older or foreign copies may hold it.
ObjId raw_message(WorkspaceDoc& doc, std::string_view conv, std::string_view id) {
  // Creates the messages map and the conversation list as needed, then appends a map holding only
  // an id.
  const ObjId list = ensure_list(doc, ensure_map(doc, kRoot, kMessagesKey), conv);
  const ObjId m = append_map_or_die(doc, list, "test");
  put_str(doc, m, "id", id);
  return m;
}

// Appends one flat emoji/user entry, the form in which insert_message stores reactions.
void add_reaction_entry(WorkspaceDoc& doc, ObjId msg, std::string_view emoji,
                        std::string_view user) {
  const ObjId e = append_map_or_die(doc, ensure_list(doc, msg, "reactions"), "test");
  put_str(doc, e, "emoji", emoji);
  put_str(doc, e, "user", user);
}

// Duplicate users within an emoji are dropped, an empty emoji is dropped, but an empty user is
// kept. Groups sort by descending count, then by emoji bytes: 👍 with 2 users first, then "z"
// (0x7a) before ❤️ (leading byte 0xe2).
TEST(Messages, ReactionsGroupAndSort) {
  WorkspaceDoc doc;
  const ObjId m = raw_message(doc, "c", "m1");
  add_reaction_entry(doc, m, "\U0001F44D", "u_a");
  add_reaction_entry(doc, m, "\u2764\uFE0F", "u_b");
  add_reaction_entry(doc, m, "\U0001F44D", "u_b");
  add_reaction_entry(doc, m, "\U0001F44D", "u_a");
  add_reaction_entry(doc, m, "", "u_c");
  add_reaction_entry(doc, m, "z", "");
  const auto msgs = read_messages(doc, "c");
  ASSERT_EQ(msgs.size(), 1u);
  const std::vector<ReactionGroup> want = {
      {"\U0001F44D", {"u_a", "u_b"}}, {"z", {""}}, {"\u2764\uFE0F", {"u_b"}}};
  EXPECT_EQ(msgs[0].reactions, want);

  // Equal counts sort by emoji bytes.
  EXPECT_EQ(group_reactions({{"b", "u"}, {"a", "u"}}),
            (std::vector<ReactionGroup>{{"a", {"u"}}, {"b", {"u"}}}));
}

// The legacy "path" value becomes the blob when "blob" is empty. w keeps its low 32 bits
// (4294967296 + 640 reads 640). An attachment holding only kind "Image" reads as none, and size -1
// reads as 18446744073709551615.
TEST(Messages, AttachmentLegacyPathAndKinds) {
  WorkspaceDoc doc;
  const ObjId a = raw_message(doc, "c", "m_path");
  const ObjId att = ensure_map(doc, a, "attachment");
  put_str(doc, att, "kind", "image");
  put_str(doc, att, "name", "x.png");
  put_str(doc, att, "blob", "");
  put_str(doc, att, "path", "zarn-demo://shared-shot");
  put_int(doc, att, "w", 4294967296 + 640);
  put_int(doc, att, "h", 360);

  const ObjId b = raw_message(doc, "c", "m_caps");
  put_str(doc, ensure_map(doc, b, "attachment"), "kind", "Image");

  const ObjId c = raw_message(doc, "c", "m_file");
  const ObjId fatt = ensure_map(doc, c, "attachment");
  put_str(doc, fatt, "kind", "file");
  put_int(doc, fatt, "size", -1);

  const auto msgs = read_messages(doc, "c");
  ASSERT_EQ(msgs.size(), 3u);
  ASSERT_TRUE(msgs[0].attachment);
  const auto f = attachment_fields(*msgs[0].attachment);
  EXPECT_EQ(f.kind, AttachmentKind::Image);
  EXPECT_EQ(f.blob, "zarn-demo://shared-shot");
  EXPECT_EQ(f.w, 640u) << "low 32 bits";
  EXPECT_FALSE(msgs[1].attachment);
  ASSERT_TRUE(msgs[2].attachment);
  EXPECT_EQ(attachment_fields(*msgs[2].attachment).size, 18446744073709551615ULL);
}

// A negative start reads as 0, and a mention with no user is dropped. A reference string that does
// not parse reads as none, an empty parent reads as no parent, and channel is the conversation
// key.
TEST(Messages, MentionsReferenceAndParent) {
  WorkspaceDoc doc;
  const ObjId m = raw_message(doc, "c", "m1");
  const ObjId mentions = ensure_list(doc, m, "mentions");
  const ObjId good = append_map_or_die(doc, mentions, "t");
  put_str(doc, good, "user", "u_a");
  put_int(doc, good, "start", -5);
  put_int(doc, good, "len", 3);
  put_bool(doc, good, "agent", true);
  const ObjId empty_user = append_map_or_die(doc, mentions, "t");
  put_int(doc, empty_user, "start", 1);
  put_str(doc, m, "reference", "not json");
  put_str(doc, m, "parent", "");

  const auto msgs = read_messages(doc, "c");
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].mentions.size(), 1u);
  EXPECT_EQ(msgs[0].mentions[0], make_mention("u_a", 0, 3, true));
  EXPECT_FALSE(msgs[0].reference);
  EXPECT_FALSE(msgs[0].parent);
  EXPECT_EQ(msgs[0].channel, "c");
}

// A string and a list sitting between m1 and m2 are skipped without disturbing the order.
TEST(Messages, ElementsThatAreNotMapsAreSkipped) {
  WorkspaceDoc doc;
  raw_message(doc, "c", "m1");
  const ObjId list = *get_list(doc, *get_object(doc, kRoot, kMessagesKey), "c");
  ASSERT_TRUE(doc.insert(list, 1, Scalar::str("junk")));
  ASSERT_TRUE(doc.insert_object(list, 2, ObjKind::list));
  raw_message(doc, "c", "m2");
  EXPECT_EQ(ids_of(read_messages(doc, "c")), (std::vector<std::string>{"m1", "m2"}));
}

// Unread is the count of top-level messages minus the mark, floored at zero: 3 - 7 gives 0 and 3 -
// 1 gives 2. mark_read may lower a mark, and a user with no mark reads 0.
TEST(ReadMarks, UnreadCountsTopLevelOnly) {
  WorkspaceDoc doc;
  put_str(doc, entry(doc, kChannelsKey, "c"), "kind", "text");
  for (const char* id : {"m1", "m2", "m3"}) {
    NewMessage m;
    m.author = "u_a";
    insert_message(doc, "c", id, m);
  }
  NewMessage reply;
  reply.parent = "m1";
  insert_message(doc, "c", "r1", reply);
  EXPECT_EQ(root_message_count(doc, "c"), 3u);
  EXPECT_EQ(unread_count(doc, "c", "u_me"), 3u);
  mark_read(doc, "c", "u_me", 7);
  EXPECT_EQ(unread_count(doc, "c", "u_me"), 0u);
  mark_read(doc, "c", "u_me", 1);
  EXPECT_EQ(read_mark(doc, "c", "u_me"), 1);
  EXPECT_EQ(unread_count(doc, "c", "u_me"), 2u);
  EXPECT_EQ(read_mark(doc, "c", "u_other"), 0);
}

// A draft never set reads as an empty string, and keys such as "c::t::m1" are used as they stand.
TEST(Drafts, SetClearAndRead) {
  WorkspaceDoc doc;
  EXPECT_EQ(read_draft(doc, "c"), "");
  clear_draft(doc, "never");
  ASSERT_TRUE(get_object(doc, kRoot, kDraftsKey));
  EXPECT_TRUE(get_text_object(doc, *get_object(doc, kRoot, kDraftsKey), "never"))
      << "clearing makes an empty text object";
  set_draft(doc, "c::t::m1", "hello w\u00f6rld");
  EXPECT_EQ(read_draft(doc, "c::t::m1"), "hello w\u00f6rld");
  const auto ops = doc.op_count();
  set_draft(doc, "c::t::m1", "hello w\u00f6rld");
  EXPECT_EQ(doc.op_count(), ops) << "an unchanged draft writes nothing";
  clear_draft(doc, "c::t::m1");
  EXPECT_EQ(read_draft(doc, "c::t::m1"), "");
}

}  // namespace

namespace {

// Two older forms of agent work: a JSON string in "work", and a map with a "state" map, a
// reasoning map and a trace keyed by eight-digit step numbers. Both forms, and the legacy "path"
// attachment, must read as current values.
TEST(Messages, OlderLayoutsReadThroughTheMessageReader) {
  WorkspaceDoc doc;
  // Work as one JSON text, attachment under "path".
  const ObjId a = raw_message(doc, "c", "m_a");
  AgentWork w;
  w.state = AgentWorkState::Done{"filed it"};
  w.since = 42;
  std::string json;
  // The reader must rebuild an AgentWork equal to w from this text.
  w.write_json(json);
  put_str(doc, a, "work", json);
  const ObjId att = ensure_map(doc, a, "attachment");
  put_str(doc, att, "kind", "file");
  put_str(doc, att, "name", "notes.md");
  put_str(doc, att, "path", "zarn-demo://notes");
  put_int(doc, att, "size", 12);

  // Work as a map with a "state" map, a reasoning map and an eight-digit step.
  const ObjId b = raw_message(doc, "c", "m_b");
  const ObjId work = ensure_map(doc, b, "work");
  put_str(doc, ensure_map(doc, work, "state"), "kind", "taken");
  put_int(doc, work, "since", 7);
  const ObjId r = ensure_map(doc, work, "reasoning");
  put_bool(doc, r, "present", true);
  put_str(doc, r, "route", "floor");
  // The step key "00000001" becomes the trace id "legacy_step_00000001".
  const ObjId s = ensure_map(doc, ensure_map(doc, work, "trace"), "00000001");
  put_bool(doc, s, "present", true);
  put_str(doc, s, "outcome", "applied");
  put_str(doc, s, "label", "Filed");

  const auto msgs = read_messages(doc, "c");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].work, w);
  EXPECT_EQ(msgs[0].attachment, make_file_attachment("notes.md", "zarn-demo://notes", 12));
  ASSERT_TRUE(msgs[1].work);
  EXPECT_EQ(msgs[1].work->state, AgentWorkState(AgentWorkState::Taken{}));
  EXPECT_EQ(msgs[1].work->since, 7);
  EXPECT_EQ(msgs[1].work->reasoning, (AgentReasoning{AgentRoute::Floor, ""}));
  ASSERT_EQ(msgs[1].work->trace.size(), 1u);
  EXPECT_EQ(msgs[1].work->trace[0].id, "legacy_step_00000001");
  EXPECT_EQ(msgs[1].work->trace[0].label, "Filed");
}

}  // namespace
