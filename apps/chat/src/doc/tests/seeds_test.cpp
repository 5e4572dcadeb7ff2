#include "doc/seeds.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "doc/apply.hpp"
#include "doc/model_glue.hpp"
#include "doc/readers.hpp"
#include "doc/tests/doc_helpers.hpp"

using namespace chat;

namespace {

using chat::testing::kRoot;

using chat::testing::ids_of;

TEST(Seeds, SeededDocumentIsLeftAlone) {
  WorkspaceDoc doc;
  put_bool(doc, kRoot, kSeededKey, true);
  // The snapshot is taken after setting the flag, so both seeding calls must leave op_count
  // unchanged.
  const auto ops = doc.op_count();
  ensure_home_workspace(doc, "u_x", "X", "X");
  seed_demo_content(doc);
  EXPECT_EQ(doc.op_count(), ops);
}

TEST(Seeds, HomeWorkspace) {
  WorkspaceDoc doc;
  ensure_home_workspace(doc, "u_x", "Xavier", "XA");
  EXPECT_TRUE(is_seeded(doc));
  EXPECT_EQ(ids_of(read_workspaces(doc)), std::vector<std::string>{"ws_home"});
  EXPECT_EQ(ids_of(read_categories(doc)),
            (std::vector<std::string>{"cat_home_text", "cat_home_voice"}));
  const auto channels = read_channels(doc);
  ASSERT_EQ(ids_of(channels), (std::vector<std::string>{"c_general", "c_lounge"}));
  EXPECT_EQ(channels[1].kind, ChannelKind::Voice);
  // The voice channel gets an entry in the map under the voice key before anyone joins it.
  EXPECT_TRUE(get_object(doc, *get_object(doc, kRoot, kVoiceKey), "c_lounge"))
      << "the voice channel has its (empty) call room";
  const auto people = read_people(doc);
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0], (Person{"u_x", "Xavier", "XA", 0, false, PresenceStatus::Online}));

  // The per-frame upsert then writes only the colour.
  const auto ops = doc.op_count();
  // Only the colour differs (0 as seeded, 5 here), so upsert writes one op and returns true.
  // Repeating the same call changes nothing, returns false and writes no op.
  EXPECT_TRUE(upsert_person(doc, "u_x", "Xavier", "XA", 5, PresenceStatus::Online));
  EXPECT_EQ(doc.op_count(), ops + 1);
  EXPECT_FALSE(upsert_person(doc, "u_x", "Xavier", "XA", 5, PresenceStatus::Online));
  EXPECT_EQ(doc.op_count(), ops + 1);
}

TEST(Seeds, DemoContentReadsBack) {
  WorkspaceDoc doc;
  seed_demo_content(doc);
  EXPECT_EQ(ids_of(read_workspaces(doc)),
            (std::vector<std::string>{"ws_acme", "ws_zarn", "ws_jam"}));
  EXPECT_EQ(read_channels(doc).size(), 13u);
  EXPECT_EQ(read_people(doc).size(), 6u);

  // c_crit holds eight top-level messages in a fixed order, followed by three replies whose parent
  // is m_concept. The reply ids are checked only for the m_ prefix.
  const auto crit = read_messages(doc, "c_crit");
  ASSERT_EQ(crit.size(), 11u);
  const std::vector<std::string> first8 = {"m_open",  "m_concept", "m_me1",  "m_otto",
                                           "m_jonah", "m_clip",    "m_kira", "m_me2"};
  const auto crit_ids = ids_of(crit);
  EXPECT_EQ(std::vector<std::string>(crit_ids.begin(), crit_ids.begin() + 8), first8);
  for (std::size_t i = 8; i < 11; ++i) {
    EXPECT_EQ(crit[i].parent, std::optional<std::string>("m_concept"));
    EXPECT_TRUE(crit[i].id.starts_with("m_"));
  }
  EXPECT_EQ(crit[8].author, "u_otto");
  EXPECT_EQ(crit[9].reactions, (std::vector<ReactionGroup>{{"\U0001F44D", {"u_me"}}}));

  // Index 6 is m_kira in the order checked above. It is seeded as edited, with one earlier version
  // and four reacting users.
  const Message& kira = crit[6];
  EXPECT_TRUE(kira.edited);
  ASSERT_EQ(kira.history.size(), 1u);
  EXPECT_EQ(kira.history[0].ts, 1782471840 + 3180);
  EXPECT_EQ(kira.reactions[0].users.size(), 4u);

  ASSERT_TRUE(crit[1].attachment);
  EXPECT_EQ(attachment_fields(*crit[1].attachment).blob, "zarn-demo://call-grid");
  EXPECT_EQ(crit[1].reactions[0].emoji, "\u2764\uFE0F");

  const auto huddle = read_call_participants(doc, "c_huddle");
  ASSERT_EQ(huddle.size(), 3u);
  EXPECT_EQ(huddle[0].user, "u_lena");
  EXPECT_TRUE(huddle[0].talking);
  EXPECT_EQ(huddle[1].user, "u_kira");
  EXPECT_TRUE(huddle[1].audio_only);
  EXPECT_EQ(huddle[2].user, "u_otto");
  EXPECT_TRUE(huddle[2].muted);

  const auto general = read_messages(doc, "c_general");
  ASSERT_EQ(general.size(), 1u);
  EXPECT_EQ(general[0].author, "u_tess");
}

// Inserts a message by u_a into conversation conv. It finds the message as the last map in that
// conversation's list under the messages key and gives it an image attachment map. This relies on
// the new message being the list's last entry. The caller then sets the path or blob the test
// needs.
ObjId message_with_attachment(WorkspaceDoc& doc, std::string_view conv, std::string_view id) {
  NewMessage m;
  m.author = "u_a";
  insert_message(doc, conv, id, m);
  const ObjId list = *get_list(doc, *get_object(doc, kRoot, kMessagesKey), conv);
  const ObjId msg = *get_map_at(doc, list, length_or_zero(doc, list) - 1);
  const ObjId att = ensure_map(doc, msg, "attachment");
  put_str(doc, att, "kind", "image");
  return att;
}

// Five attachments cover the cases. A short demo path moves into blob and the path key is removed.
// A 257-byte demo path (12 bytes of scheme plus 245) gets no blob. A path outside the demo scheme
// is ignored. An existing blob string or blob object is not overwritten.
TEST(MigrateDemoPaths, RepairsOnlyDemoUrls) {
  WorkspaceDoc doc;
  const ObjId good = message_with_attachment(doc, "c", "m1");
  put_str(doc, good, "path", "zarn-demo://shared-shot");
  const ObjId long_path = message_with_attachment(doc, "c", "m2");
  put_str(doc, long_path, "path", "zarn-demo://" + std::string(245, 'x'));
  const ObjId other = message_with_attachment(doc, "c", "m3");
  put_str(doc, other, "path", "/etc/passwd");
  const ObjId has_blob = message_with_attachment(doc, "c", "m4");
  put_str(doc, has_blob, "path", "zarn-demo://call-grid");
  put_str(doc, has_blob, "blob", "something");
  const ObjId blob_obj = message_with_attachment(doc, "c", "m5");
  put_str(doc, blob_obj, "path", "zarn-demo://call-grid");
  ensure_map(doc, blob_obj, "blob");

  migrate_demo_attachment_paths(doc);
  EXPECT_EQ(get_str(doc, good, "blob"), "zarn-demo://shared-shot");
  EXPECT_FALSE(doc.get(good, "path")->has_value());
  EXPECT_EQ(get_str(doc, long_path, "blob"), "");
  EXPECT_EQ(get_str(doc, other, "blob"), "");
  EXPECT_EQ(get_str(doc, has_blob, "blob"), "something");
  EXPECT_TRUE(get_object(doc, blob_obj, "blob"));
}

// With 40 eligible attachments, one run migrates the first 32 in list order and leaves 8. The
// second run reaches the rest, shown through the last one.
TEST(MigrateDemoPaths, AtMost32PerRun) {
  WorkspaceDoc doc;
  std::vector<ObjId> atts;
  for (int i = 0; i < 40; ++i) {
    atts.push_back(message_with_attachment(doc, "c", "m" + std::to_string(i)));
    put_str(doc, atts.back(), "path", "zarn-demo://call-grid");
  }
  migrate_demo_attachment_paths(doc);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(get_str(doc, atts[i], "blob").empty(), i >= 32) << i;
  }
  migrate_demo_attachment_paths(doc);
  EXPECT_EQ(get_str(doc, atts[39], "blob"), "zarn-demo://call-grid");
}

}  // namespace

// Two copies started apart each seed their home workspace and write in it;
// once their changes meet, both hold one workspace with what each wrote.
TEST(Seeds, HomeWorkspacesSeededApartAreOne) {
  WorkspaceDoc a, b;
  ensure_home_workspace(a, "u_a", "Ann", "AN");
  ensure_home_workspace(b, "u_b", "Bo", "BO");
  insert_message(a, "c_general", "m_a", NewMessage{"u_a", 1, "from a"});
  insert_message(b, "c_general", "m_b", NewMessage{"u_b", 2, "from b"});
  a.commit();
  b.commit();
  // Merging in both directions gives both copies every change, which is why their heads compare
  // equal at the end.
  ASSERT_TRUE(a.merge(b));
  ASSERT_TRUE(b.merge(a));
  // Both copies seeded with the same ids, so after the merge there is still one workspace and one
  // pair of channels, while people holds both users. Both concurrent message inserts survive, but
  // their order is not asserted, hence the sort.
  for (WorkspaceDoc* d : {&a, &b}) {
    EXPECT_EQ(ids_of(read_workspaces(*d)), std::vector<std::string>{"ws_home"});
    EXPECT_EQ(ids_of(read_channels(*d)), (std::vector<std::string>{"c_general", "c_lounge"}));
    EXPECT_EQ(ids_of(read_people(*d)), (std::vector<std::string>{"u_a", "u_b"}));
    auto messages = ids_of(read_messages(*d, "c_general"));
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"m_a", "m_b"}));
  }
  EXPECT_EQ(a.heads(), b.heads());
}

// A channel made in one copy reaches another; both then post its first
// message before hearing from each other: both messages are kept.
TEST(Seeds, FirstMessagesPostedApartInANewChannelAreBothKept) {
  WorkspaceDoc a;
  ensure_home_workspace(a, "u_a", "Ann", "AN");
  put_channel(a, "c_new", "ws_home", "cat_home_text", "new", "", ChannelKind::Text, 1);
  a.commit();
  WorkspaceDoc b;
  // b starts empty and gets the home workspace and the new channel only through this merge.
  ASSERT_TRUE(b.merge(a));
  insert_message(a, "c_new", "m_a", NewMessage{"u_a", 1, "from a"});
  // b inserts into a conversation it has never written to, concurrently with a's insert. Sorting
  // makes the check independent of the order the two messages end up in after a merges b.
  insert_message(b, "c_new", "m_b", NewMessage{"u_b", 2, "from b"});
  b.commit();
  ASSERT_TRUE(a.merge(b));
  auto messages = ids_of(read_messages(a, "c_new"));
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"m_a", "m_b"}));
}
