/*
 * Tests the writing side of messages. Covers validate_send_message's rules for ids, conversations,
 * text size, reply depth and attachments, and is_valid_attachment_name's limits. Checks the layout
 * insert_message stores and what read_messages reads back, and that insert_message stops when the
 * document refuses one of its writes.
 */
#include "doc/messages.hpp"

#include <gtest/gtest.h>

#include "doc/model_glue.hpp"
#include "doc/readers.hpp"
#include "doc/tests/doc_helpers.hpp"

using namespace chat;

namespace {

using chat::testing::kRoot;
// 64 characters, the blob name length validation accepts (63 is refused below).
const std::string kBlob(64, 'a');

// Channels c and d exist. c holds root m_root and its reply m_reply, d holds m_other, and "orphan"
// has messages but no channel entry.
WorkspaceDoc doc_with_channels() {
  WorkspaceDoc doc;
  const ObjId channels = ensure_map(doc, kRoot, kChannelsKey);
  ensure_map(doc, channels, "c");
  ensure_map(doc, channels, "d");
  NewMessage root;
  root.author = "u_a";
  insert_message(doc, "c", "m_root", root);
  NewMessage reply;
  reply.parent = "m_root";
  insert_message(doc, "c", "m_reply", reply);
  insert_message(doc, "d", "m_other", root);
  // Messages of a conversation that has no channel entry.
  insert_message(doc, "orphan", "m_orphan", root);
  return doc;
}

TEST(ValidateSendMessage, Table) {
  const WorkspaceDoc doc = doc_with_channels();
  struct Case {
    const char* what;
    std::string conv;
    std::string id;
    std::size_t text_bytes;
    std::optional<std::string> parent;
    std::optional<Attachment> att;
    bool ok;
  };
  const std::string id128(128, 'a');
  // Ids allow up to 128 characters, with no '.' or space, and must be unused in every
  // conversation. The conversation needs a channel entry even if it already has messages. Text may
  // be 65536 bytes. A parent may be missing, empty or elsewhere, but a reply to a reply is
  // refused, so threads stay one level deep.
  const Case cases[] = {
      {"plain", "c", "m_new", 5, std::nullopt, std::nullopt, true},
      {"id of 128", "c", id128, 0, std::nullopt, std::nullopt, true},
      {"id of 129", "c", id128 + "a", 0, std::nullopt, std::nullopt, false},
      {"empty id", "c", "", 0, std::nullopt, std::nullopt, false},
      {"full stop", "c", "m.1", 0, std::nullopt, std::nullopt, false},
      {"space", "c", "m 1", 0, std::nullopt, std::nullopt, false},
      {"taken in another conversation", "c", "m_other", 0, std::nullopt, std::nullopt, false},
      {"no channel", "nowhere", "m_new", 0, std::nullopt, std::nullopt, false},
      {"messages but no channel entry", "orphan", "m_new", 0, std::nullopt, std::nullopt, false},
      {"text at limit", "c", "m_new", 65536, std::nullopt, std::nullopt, true},
      {"text over limit", "c", "m_new", 65537, std::nullopt, std::nullopt, false},
      {"reply to root", "c", "m_new", 1, "m_root", std::nullopt, true},
      {"reply to reply", "c", "m_new", 1, "m_reply", std::nullopt, false},
      {"parent nowhere", "c", "m_new", 1, "m_ghost", std::nullopt, true},
      {"parent in another conversation", "c", "m_new", 1, "m_other", std::nullopt, true},
      {"empty parent", "c", "m_new", 1, "", std::nullopt, true},
      {"image", "c", "m_new", 0, std::nullopt, make_image_attachment("a.png", kBlob, 1, 16384),
       true},
      {"image width 0", "c", "m_new", 0, std::nullopt, make_image_attachment("a.png", kBlob, 0, 1),
       false},
      {"video 0x0", "c", "m_new", 0, std::nullopt, make_video_attachment("v", kBlob, 0, 0, 1),
       true},
      {"video too wide", "c", "m_new", 0, std::nullopt,
       make_video_attachment("v", kBlob, 16385, 1, 1), false},
      {"video size 0", "c", "m_new", 0, std::nullopt, make_video_attachment("v", kBlob, 1, 1, 0),
       false},
      {"file size 0", "c", "m_new", 0, std::nullopt, make_file_attachment("f", kBlob, 0), false},
      {"file 32 MiB", "c", "m_new", 0, std::nullopt, make_file_attachment("f", kBlob, 33554432),
       true},
      {"file over 32 MiB", "c", "m_new", 0, std::nullopt,
       make_file_attachment("f", kBlob, 33554433), false},
      {"upper-case blob", "c", "m_new", 0, std::nullopt,
       make_file_attachment("f", std::string(64, 'F'), 1), true},
      {"blob of 63", "c", "m_new", 0, std::nullopt,
       make_file_attachment("f", std::string(63, 'a'), 1), false},
      {"blob url", "c", "m_new", 0, std::nullopt,
       make_file_attachment("f", "zarn-blob://" + kBlob, 1), false},
      {"name with tab", "c", "m_new", 0, std::nullopt, make_file_attachment("a\tb", kBlob, 1),
       false},
  };
  // Attachment rules: an image needs a non-zero width (height 16384 passes). A video may be 0x0
  // but not 16385 wide. Sizes must be non-zero and at most 33554432 bytes (32 MiB). A blob is 64
  // characters, upper case allowed, with no scheme prefix. Tabs in names are refused.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_send_message(doc, c.conv, c.id, c.text_bytes, c.parent, c.att), c.ok)
        << c.what;
  }
}

// Names run from 1 to 255 characters. DEL (0x7f), the C1 control U+0085 and the invalid byte 0xff
// are refused, while é and the no-break space U+00A0 pass.
TEST(AttachmentName, Limits) {
  EXPECT_TRUE(is_valid_attachment_name(std::string(255, 'n')));
  EXPECT_FALSE(is_valid_attachment_name(std::string(256, 'n')));
  EXPECT_FALSE(is_valid_attachment_name(""));
  EXPECT_FALSE(is_valid_attachment_name("a\x7f"));
  EXPECT_FALSE(is_valid_attachment_name("a\u0085"));
  EXPECT_FALSE(is_valid_attachment_name("a\xff"));
  EXPECT_TRUE(is_valid_attachment_name("caf\u00e9.png"));
  EXPECT_TRUE(is_valid_attachment_name("\u00a0"));
}

// Reactions given as emoji-to-users groups are stored flat, one emoji/user map per pair in the
// given order: 2 + 1 users make 3 entries. Unset pinned, reference and work keys are not written.
TEST(InsertMessage, LayoutAndRoundTrip) {
  WorkspaceDoc doc;
  NewMessage m;
  m.author = "u_a";
  m.ts = 1700000000;
  m.text = "hi @Lena";
  m.reactions = {{"\U0001F44D", {"u_a", "u_b"}}, {"\u2764\uFE0F", {"u_a"}}};
  m.mentions = {make_mention("u_lena", 3, 5, false)};
  m.history = {{"older", 1699999999}};
  m.attachment = make_video_attachment("clip.webm", kBlob, 1280, 720, 1000);
  insert_message(doc, "c", "m1", m);

  const ObjId msg = locate_message(doc, "c", "m1")->map;
  EXPECT_EQ(get_str(doc, msg, "parent"), "") << "top-level messages store an empty parent";
  EXPECT_FALSE(doc.get(msg, "pinned")->has_value());
  EXPECT_FALSE(doc.get(msg, "reference")->has_value());
  EXPECT_FALSE(doc.get(msg, "work")->has_value());

  const ObjId rx = *get_list(doc, msg, "reactions");
  ASSERT_EQ(length_or_zero(doc, rx), 3u);
  const std::pair<const char*, const char*> want_rx[] = {
      {"\U0001F44D", "u_a"}, {"\U0001F44D", "u_b"}, {"\u2764\uFE0F", "u_a"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const ObjId e = *get_map_at(doc, rx, i);
    EXPECT_EQ(get_str(doc, e, "emoji"), want_rx[i].first);
    EXPECT_EQ(get_str(doc, e, "user"), want_rx[i].second);
  }

  const auto read = read_messages(doc, "c");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, "m1");
  EXPECT_EQ(read[0].text, m.text);
  EXPECT_EQ(read[0].ts, m.ts);
  EXPECT_EQ(read[0].mentions, m.mentions);
  EXPECT_EQ(read[0].history, m.history);
  EXPECT_EQ(read[0].attachment, m.attachment);
  EXPECT_FALSE(read[0].parent);

  // The id is taken in "c", so inserting it into another conversation writes no operations.
  const auto ops = doc.op_count();
  insert_message(doc, "other", "m1", m);
  EXPECT_EQ(doc.op_count(), ops) << "a taken id is dropped";
}

// Each block must end the process, with death output matching "insert msg" or "att", when the
// write filter returns false for a write insert_message needs.
TEST(InsertMessage, RefusedObjectCreationStops) {
  EXPECT_DEATH(
      {
        WorkspaceDoc doc;
        ensure_list(doc, ensure_map(doc, kRoot, kMessagesKey), "c");
        doc.set_write_filter([](const zarn::crdt::WriteInfo& w) {
          // Installed after the messages map and list exist, so the first refused write is the
          // message map's own insertion.
          return w.op != zarn::crdt::WriteInfo::Op::insert_object;
        });
        insert_message(doc, "c", "m1", NewMessage{});
      },
      "insert msg");
  EXPECT_DEATH(
      {
        WorkspaceDoc doc;
        doc.set_write_filter([](const zarn::crdt::WriteInfo& w) { return w.key != "attachment"; });
        NewMessage m;
        m.attachment = make_file_attachment("f", kBlob, 1);
        insert_message(doc, "c", "m1", m);
      },
      "att");
}

}  // namespace
