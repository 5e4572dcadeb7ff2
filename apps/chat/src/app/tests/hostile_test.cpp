// Documents from other copies, or damaged on disk, may hold anything at any
// key. The widget's sync must go on, and the kept lists must still equal a
// plain refresh, whatever it finds.

#include <gtest/gtest.h>

#include <functional>

#include "app/tests/app_test_support.hpp"
#include "doc/readers.hpp"
#include "doc/tests/hostile_values.hpp"

using namespace chat;
using chat::testing::demo_doc;
using chat::testing::expect_same_views;
using chat::testing::kMessageKeys;
using chat::testing::kRootKeys;
using chat::testing::poisons;
using zarn::crdt::ObjKind;

namespace {

ObjId entry(const WorkspaceDoc& doc, std::string_view root_key, std::string_view id) {
  auto parent = get_object(doc, WorkspaceDoc::root(), root_key);
  EXPECT_TRUE(parent.has_value());
  auto e = get_object(doc, *parent, id);
  EXPECT_TRUE(e.has_value());
  return *e;
}

ObjId message_map(const WorkspaceDoc& doc, std::string_view conversation, std::size_t i) {
  auto messages = get_object(doc, WorkspaceDoc::root(), kMessagesKey);
  auto list = get_list(doc, *messages, conversation);
  auto m = get_map_at(doc, *list, i);
  EXPECT_TRUE(m.has_value());
  return *m;
}

// Where a wrong value goes: the object (found in the seeded document) and
// the keys the readers look at there.
struct Site {
  std::string name;
  std::function<ObjId(const WorkspaceDoc&)> object;
  std::vector<std::string_view> keys;
};

std::vector<Site> sites() {
  return {
      {"root", [](const WorkspaceDoc&) { return WorkspaceDoc::root(); }, kRootKeys},
      {"channel",
       [](const WorkspaceDoc& d) { return entry(d, kChannelsKey, "c_crit"); },
       {"name", "workspace", "category", "topic", "kind", "archived", "order"}},
      {"workspace",
       [](const WorkspaceDoc& d) { return entry(d, kWorkspacesKey, "ws_acme"); },
       {"name", "glyph", "color_idx", "order"}},
      {"person",
       [](const WorkspaceDoc& d) { return entry(d, kUsersKey, "u_lena"); },
       {"name", "initials", "color_idx", "status", "agent"}},
      {"message", [](const WorkspaceDoc& d) { return message_map(d, "c_crit", 1); }, kMessageKeys},
  };
}

// Every wrong value at every key: first read plainly, then reached by the
// kept lists through a change.
TEST(Hostile, WrongTypesAtEveryKey) {
  for (const Site& site : sites()) {
    for (std::string_view key : site.keys) {
      for (const auto& [pname, poison] : poisons()) {
        const std::string where = site.name + "." + std::string(key) + " = " + pname;
        WorkspaceDoc doc = demo_doc();
        ChatApp kept;
        kept.sync(doc);
        poison(doc, site.object(doc), key);
        kept.sync(doc);
        kept.sync(doc);
        ChatApp plain;
        plain.current_workspace = kept.current_workspace;
        plain.context_workspace = kept.context_workspace;
        plain.current_channel = kept.current_channel;
        plain.open_thread = kept.open_thread;
        plain.sync_composer_uncached(doc);
        expect_same_views(kept, plain, where);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(Hostile, HugeTextsAndManyChannels) {
  WorkspaceDoc doc = demo_doc();
  const std::string huge(2 * 1024 * 1024, 'x');
  send_message(doc, "c_crit", "m_huge", "u_lena", 1, huge, std::nullopt, std::nullopt, {},
               std::nullopt);
  rename_channel(doc, "c_general", std::string(100000, 'n'));
  set_draft(doc, "c_crit", huge);
  // Channel entries written directly (as another copy might have them).
  const ObjId channels = *get_object(doc, WorkspaceDoc::root(), kChannelsKey);
  for (int i = 0; i < 10000; ++i) {
    auto c = doc.put_object(channels, "c_many" + std::to_string(i), ObjKind::map);
    ASSERT_TRUE(c.has_value());
    put_str(doc, *c, "workspace", "ws_acme");
    put_str(doc, *c, "category", "cat_acme_main");
    put_str(doc, *c, "name", "many-" + std::to_string(i));
    put_str(doc, *c, "kind", i % 2 ? "voice" : "text");
    put_int(doc, *c, "order", 100 + i);
  }
  ChatApp kept;
  kept.sync(doc);
  EXPECT_GE(kept.channels.size(), 10000u);
  EXPECT_EQ(kept.composer.text().size(), huge.size());
  send_message(doc, "c_many8", "m_many", "u_lena", 2, "hello", std::nullopt, std::nullopt, {},
               std::nullopt);
  kept.sync(doc);
  ChatApp plain;
  plain.sync_composer_uncached(doc);
  expect_same_views(kept, plain, "huge");
}

}  // namespace
