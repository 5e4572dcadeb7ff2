// Documents written by other copies or damaged on disk may hold anything at
// any key. Every reader must give its fallbacks and never fail or crash.

#include <gtest/gtest.h>

#include "doc/agent_work.hpp"
#include "doc/apply.hpp"
#include "doc/messages.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"
#include "doc/tests/doc_helpers.hpp"
#include "doc/tests/hostile_values.hpp"

using namespace chat;
using zarn::crdt::ObjKind;
using zarn::crdt::Scalar;
using namespace chat::testing;

namespace {

using chat::testing::kRoot;

// Calls every reader once and discards the results. With a poisoned document, the call can only
// fail by crashing or by an assertion inside a reader.
void read_everything(const WorkspaceDoc& doc) {
  (void)read_workspaces(doc);
  (void)read_categories(doc);
  (void)read_channels(doc);
  (void)read_people(doc);
  (void)read_call_participants(doc, "c");
  (void)read_messages(doc, "c");
  (void)root_message_count(doc, "c");
  (void)read_mark(doc, "c", "u");
  (void)unread_count(doc, "c", "u");
  (void)read_draft(doc, "c");
  (void)is_seeded(doc);
  (void)message_id_taken(doc, "m");
  (void)locate_message(doc, "c", "m");
}

// Each poison in turn is put at every root key, and then every collection reads as empty. The one
// exception is is_seeded, which is expected to be true only when "seeded" holds the boolean true.
TEST(Hostile, WrongTypesAtRootKeysGiveEmptyViews) {
  for (const auto& [what, poison] : poisons()) {
    WorkspaceDoc doc;
    for (auto key : kRootKeys) poison(doc, kRoot, key);
    read_everything(doc);
    EXPECT_TRUE(read_channels(doc).empty()) << what;
    EXPECT_TRUE(read_people(doc).empty()) << what;
    EXPECT_TRUE(read_messages(doc, "c").empty()) << what;
    EXPECT_EQ(read_draft(doc, "c"), "") << what;
    EXPECT_EQ(unread_count(doc, "c", "u"), 0u) << what;
    EXPECT_EQ(is_seeded(doc), what == "bool") << what;
  }
}

// Poisons each entry key of one entry "e" in every root collection, of one voice participant, of
// the read mark and of the draft. The entries must still be listed with defaults: channel kind
// Text and presence Online. The channel name is non-empty only for the text poison, is_agent is
// set only for bool, and a ticket exists only for text.
TEST(Hostile, WrongTypesInEveryEntryGiveDefaults) {
  for (const auto& [what, poison] : poisons()) {
    WorkspaceDoc doc;
    for (auto root_key : {"workspaces", "categories", "channels", "users"}) {
      const ObjId entry = ensure_map(doc, ensure_map(doc, kRoot, root_key), "e");
      for (auto key : kEntryKeys) poison(doc, entry, key);
    }
    const ObjId room = ensure_map(doc, ensure_map(doc, kRoot, "voice"), "c");
    const ObjId participant = ensure_map(doc, room, "u");
    for (auto key : kEntryKeys) poison(doc, participant, key);
    poison(doc, ensure_map(doc, ensure_map(doc, kRoot, "read"), "u"), "c");
    poison(doc, ensure_map(doc, kRoot, "drafts"), "c");
    read_everything(doc);

    const auto channels = read_channels(doc);
    ASSERT_EQ(channels.size(), 1u) << what;
    EXPECT_EQ(channels[0].kind, ChannelKind::Text) << what;
    const bool is_text = what == "text";
    EXPECT_EQ(channels[0].name.empty(), !is_text) << what;
    const auto people = read_people(doc);
    ASSERT_EQ(people.size(), 1u) << what;
    EXPECT_EQ(people[0].status, PresenceStatus::Online) << what;
    EXPECT_EQ(people[0].is_agent, what == "bool") << what;
    const auto parts = read_call_participants(doc, "c");
    ASSERT_EQ(parts.size(), 1u) << what;
    EXPECT_EQ(parts[0].ticket.has_value(), is_text) << what;
    EXPECT_EQ(read_draft(doc, "c"), "") << what;
  }
}

TEST(Hostile, WrongTypesInEveryMessageKey) {
  for (const auto& [what, poison] : poisons()) {
    WorkspaceDoc doc;
    ensure_map(doc, ensure_map(doc, kRoot, kChannelsKey), "c");
    const ObjId list = ensure_list(doc, ensure_map(doc, kRoot, kMessagesKey), "c");
    // Every message key holds the poison, except that id is then reset to "m" so the writers below
    // can find the message.
    const ObjId m = append_map_or_die(doc, list, "test");
    for (auto key : kMessageKeys) poison(doc, m, key);
    // And the same inside the nested records.
    put_str(doc, m, "id", "m");
    for (auto nested : {"reactions", "mentions", "history"}) {
      const ObjId l = ensure_list(doc, m, nested);
      const ObjId e = append_map_or_die(doc, l, "test");
      for (auto key : {"emoji", "user", "start", "len", "agent", "ts", "text"}) poison(doc, e, key);
      // Index 1 places a bare string after the poisoned map, so each nested list also holds an
      // element that is not a map.
      ASSERT_TRUE(doc.insert(l, 1, Scalar::str("junk")));
    }
    const ObjId att = ensure_map(doc, m, "attachment");
    for (auto key : {"kind", "name", "blob", "path", "w", "h", "size"}) poison(doc, att, key);
    const ObjId work = ensure_map(doc, m, "work");
    for (auto key : {"transition", "reasoning", "state", "since", "trace"}) poison(doc, work, key);

    read_everything(doc);
    const auto msgs = read_messages(doc, "c");
    ASSERT_EQ(msgs.size(), 1u) << what;
    // With every key poisoned, the message still reads, but without an attachment or work.
    EXPECT_FALSE(msgs[0].attachment) << what;
    EXPECT_FALSE(msgs[0].work) << what;

    // Writers that meet such a message must still behave.
    edit_message(doc, "c", "m", "new text", 5);
    EXPECT_EQ(read_messages(doc, "c")[0].text, "new text") << what;
    add_reaction(doc, "c", "m", "x", "u");
    remove_reaction(doc, "c", "m", "x", "u");
    pin_message(doc, "c", "m", true);
    (void)set_agent_work(doc, "c", "m", AgentWork{}, std::string("say"));
    read_everything(doc);
    EXPECT_FALSE(validate_send_message(doc, "c", "m", 0, std::nullopt, std::nullopt)) << what;
  }
}

// Strings of a megabyte must come back whole. Bracket text nested 100000 deep, put in reference,
// in work and in the fields of a second message's work, must give no reference and no work.
TEST(Hostile, HugeTextsAndDeepNesting) {
  WorkspaceDoc doc;
  ensure_map(doc, ensure_map(doc, kRoot, kChannelsKey), "c");
  const std::string huge(1 << 20, 'x');
  const std::string long_text(1 << 20, 'y');
  const std::string deep_json = std::string(100000, '[') + std::string(100000, ']');
  NewMessage nm;
  nm.author = huge;
  nm.text = long_text;
  insert_message(doc, "c", "m", nm);
  const ObjId msg = locate_message(doc, "c", "m")->map;
  put_str(doc, msg, "reference", deep_json);
  put_str(doc, msg, "work", deep_json);
  // Appends a second message "m2" to the same list. Its work map holds the deep text in
  // transition, in reasoning and in a step's outcome.
  const ObjId work_holder = append_map_or_die(doc, locate_message(doc, "c", "m")->list, "t");
  put_str(doc, work_holder, "id", "m2");
  const ObjId work = ensure_map(doc, work_holder, "work");
  put_str(doc, work, "transition", deep_json);
  put_str(doc, work, "reasoning", deep_json);
  const ObjId step = ensure_map(doc, ensure_map(doc, work, "trace"), "s");
  put_bool(doc, step, "present", true);
  put_str(doc, step, "outcome", deep_json);
  set_draft(doc, "c", long_text);

  // A list nested a thousand deep in place of a message.
  ObjId nested = ensure_list(doc, ensure_map(doc, kRoot, kMessagesKey), "deep");
  for (int i = 0; i < 1000; ++i) {
    auto next = doc.insert_object(nested, 0, ObjKind::list);
    ASSERT_TRUE(next);
    nested = *next;
  }

  read_everything(doc);
  const auto msgs = read_messages(doc, "c");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text.size(), long_text.size());
  EXPECT_EQ(msgs[0].author.size(), huge.size());
  EXPECT_FALSE(msgs[0].reference);
  EXPECT_FALSE(msgs[0].work);
  EXPECT_FALSE(msgs[1].work);
  EXPECT_EQ(read_draft(doc, "c").size(), long_text.size());
  EXPECT_TRUE(read_messages(doc, "deep").empty());
  // The test expects both messages of "c" to count as unread for "u", who has no read mark.
  EXPECT_EQ(unread_count(doc, "c", "u"), 2u);
}

}  // namespace
