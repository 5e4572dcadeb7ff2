// Lookups of messages by id through the index answer exactly what a scan of
// every message answers, over random sends, deletions, id rewrites,
// replaced conversations, merges and reloads.

#include "doc/message_index.hpp"

#include <gtest/gtest.h>

#include <random>

#include "doc/messages.hpp"
#include "doc/model_glue.hpp"
#include "doc/tests/doc_helpers.hpp"

using namespace chat;

namespace {

using chat::testing::kRoot;

// The plain answers: every visible message map of every conversation.
std::vector<MessageLocation> scan(const WorkspaceDoc& doc, std::string_view conversation,
                                  std::string_view id) {
  // Reference answer: walks every conversation key, or only the named one when conversation is
  // non-empty. It keeps each list element that is a map whose "id" equals id, in key order, then
  // in list order. Non-list values and non-map elements are skipped.
  std::vector<MessageLocation> out;
  auto messages = get_object(doc, kRoot, kMessagesKey);
  if (!messages) return out;
  const auto keys = doc.keys(*messages).value();
  for (const auto& key : keys) {
    if (!conversation.empty() && key != conversation) continue;
    auto list = get_list(doc, *messages, key);
    if (!list) continue;
    for (std::size_t i = 0; i < length_or_zero(doc, *list); ++i) {
      auto m = get_map_at(doc, *list, i);
      if (m && get_str(doc, *m, "id") == id) out.push_back(MessageLocation{*list, i, *m});
    }
  }
  return out;
}

// Agrees when both sides are empty, or when the index's single answer equals the scan's first hit
// in list, index and map. With a duplicated id, the index must return the earliest index in that
// conversation.
bool same(const std::optional<MessageLocation>& a, const std::vector<MessageLocation>& b) {
  if (!a || b.empty()) return !a && b.empty();
  return a->list == b[0].list && a->index == b[0].index && a->map == b[0].map;
}

// A pool of six ids and three conversations means id rewrites and merges often give one id to
// several messages.
constexpr const char* kIds[] = {"m0", "m1", "m2", "m3", "m4", "m5"};
constexpr const char* kConvs[] = {"c", "d", "e"};

// A seeded generator of random document edits, so a failing seed replays the same edits.
class Edits {
 public:
  explicit Edits(std::uint64_t seed) : rng_(seed) {}
  // Returns a value in [0, n). n must be non-zero, which edit guarantees by drawing from 1 when
  // the list is empty.
  std::size_t below(std::size_t n) { return rng_() % n; }

  void edit(WorkspaceDoc& doc) {
    const std::string conv = kConvs[below(3)];
    const ObjId messages = ensure_map(doc, kRoot, kMessagesKey);
    const ObjId list = ensure_list(doc, messages, conv);
    const std::size_t n = length_or_zero(doc, list);
    // An empty list allows only case 0, a send, since the other cases need an existing index.
    // Otherwise, of 12 draws: 5 send, 2 delete, 1 rewrites an id, 1 overwrites an element with an
    // integer, 1 replaces the list, 1 drops it, and the last removes the whole messages map one
    // time in four.
    switch (below(n == 0 ? 1 : 12)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        NewMessage m;
        m.text = "hello";
        // The id is drawn without checking, so it may already be taken.
        append_message(doc, conv, kIds[below(std::size(kIds))], m);
        break;
      }
      case 5:
      case 6:
        ASSERT_TRUE(doc.delete_at(list, below(n)));
        break;
      case 7:
        // The id changes in place, with no insert or delete for the index to notice.
        if (auto m = get_map_at(doc, list, below(n))) put_str(doc, *m, "id", kIds[below(6)]);
        break;
      case 8:
        // Turns a message into a non-map element, which lookups must skip.
        ASSERT_TRUE(doc.set_at(list, below(n), zarn::crdt::Scalar::i64(1)));
        break;
      case 9:
        // A new, empty list for the conversation.
        ASSERT_TRUE(doc.put_object(messages, conv, zarn::crdt::ObjKind::list));
        break;
      case 10:
        ASSERT_TRUE(doc.delete_key(messages, conv));
        break;
      default:
        if (below(4) == 0) {
          // Every lookup is then empty until a later edit recreates the map through ensure_map.
          ASSERT_TRUE(doc.delete_key(kRoot, kMessagesKey));
        }
        break;
    }
    // Only some edits are committed, so lookups are also checked against uncommitted changes.
    if (below(3) == 0) doc.commit();
  }

 private:
  std::mt19937_64 rng_;
};

// For each id, message_id_taken must agree with a workspace-wide scan and locate_message with a
// per-conversation scan. An ASSERT failure returns only from this helper, so callers test
// HasFatalFailure.
void check(const WorkspaceDoc& doc, const std::string& where) {
  for (const char* id : kIds) {
    ASSERT_EQ(message_id_taken(doc, id), !scan(doc, "", id).empty()) << where << " id " << id;
    for (const char* conv : kConvs) {
      ASSERT_TRUE(same(locate_message(doc, conv, id), scan(doc, conv, id)))
          << where << " id " << id << " in " << conv;
    }
  }
}

TEST(MessageIndex, AnswersWhatAScanAnswers) {
  // Each of 60 seeds forks a committed origin three times. For 12 rounds it makes 0 to 7 edits to
  // a random fork, commits, and merges a random fork (possibly itself) into it, checking after
  // every step. Finally the first fork is saved and reloaded.
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    Edits edits(seed);
    WorkspaceDoc origin;
    ensure_map(origin, kRoot, kMessagesKey);
    origin.commit();
    std::vector<WorkspaceDoc> docs;
    for (int i = 0; i < 3; ++i) docs.push_back(origin.fork());
    for (int round = 0; round < 12; ++round) {
      auto& d = docs[edits.below(docs.size())];
      for (std::size_t k = edits.below(8); k > 0; --k) {
        edits.edit(d);
        // An ASSERT inside a helper only leaves the helper, so the test stops here itself.
        if (::testing::Test::HasFatalFailure()) return;
        check(d, "seed " + std::to_string(seed) + " round " + std::to_string(round));
        if (::testing::Test::HasFatalFailure()) return;
      }
      d.commit();
      auto& other = docs[edits.below(docs.size())];
      ASSERT_TRUE(d.merge(other));
      check(d, "seed " + std::to_string(seed) + " merge " + std::to_string(round));
      if (::testing::Test::HasFatalFailure()) return;
    }
    auto loaded = WorkspaceDoc::load(docs[0].save());
    ASSERT_TRUE(loaded);
    check(*loaded, "seed " + std::to_string(seed) + " loaded");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A send into a long conversation is seen by the next lookup, and a deleted
// message's id is free again.
TEST(MessageIndex, FollowsSendsAndDeletes) {
  WorkspaceDoc doc;
  // Ids m0..m299 are appended in order, so m120 sits at index 120.
  for (int i = 0; i < 300; ++i) append_message(doc, "c", "m" + std::to_string(i), NewMessage{});
  EXPECT_TRUE(message_id_taken(doc, "m120"));
  EXPECT_FALSE(message_id_taken(doc, "m_new"));
  insert_message(doc, "c", "m_new", NewMessage{});
  EXPECT_TRUE(message_id_taken(doc, "m_new"));
  auto loc = locate_message(doc, "c", "m120");
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->index, 120u);
  ASSERT_TRUE(doc.delete_at(loc->list, loc->index));
  EXPECT_FALSE(message_id_taken(doc, "m120"));
  // Deleting index 120 shifts m121 down to 120, which the index must follow.
  EXPECT_EQ(locate_message(doc, "c", "m121")->index, 120u);
  // Lookups are scoped to the conversation asked for.
  EXPECT_FALSE(locate_message(doc, "d", "m121"));
}

// Only a stored message's attachment names a blob for another copy: not a
// deleted message, not a text that happens to hold the id, in either case.
TEST(MessageIndex, NamesOnlyTheBlobsOfStoredAttachments) {
  WorkspaceDoc doc;
  // Three distinct 64-character blob names: one stays attached, one is attached and then deleted,
  // one is only typed as text.
  const std::string shared(64, 'a');
  const std::string deleted(64, 'b');
  const std::string typed(64, 'c');
  for (int i = 0; i < 50; ++i) append_message(doc, "c", "m" + std::to_string(i), NewMessage{});
  // The sends below come after this first query, so they must reach the index as updates.
  EXPECT_FALSE(document_names_blob(doc, shared));  // the index is built now
  NewMessage with;
  // The image's blob is 64 'A's, yet the 'a' string is reported as named below, so blob names
  // match regardless of letter case.
  with.attachment = make_image_attachment("a.png", std::string(64, 'A'), 4, 3);
  append_message(doc, "c", "m_img", with);
  with.attachment = make_file_attachment("b.bin", deleted, 9);
  append_message(doc, "d", "m_file", with);
  NewMessage text;
  text.text = typed;
  // Text that merely equals a blob name does not name it.
  append_message(doc, "c", "m_text", text);
  doc.commit();

  EXPECT_TRUE(document_names_blob(doc, shared));
  EXPECT_TRUE(document_names_blob(doc, deleted));
  EXPECT_FALSE(document_names_blob(doc, typed));
  auto loc = locate_message(doc, "d", "m_file");
  ASSERT_TRUE(loc);
  // Deleting the only message naming the 'b' blob frees it, while the image's blob stays named.
  ASSERT_TRUE(doc.delete_at(loc->list, loc->index));
  doc.commit();
  EXPECT_FALSE(document_names_blob(doc, deleted));
  EXPECT_TRUE(document_names_blob(doc, shared));
}

}  // namespace
