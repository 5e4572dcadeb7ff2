/*
 * Tests ChatApp's small widget operations against a synced demo document: one-shot requests, menu
 * state, synthetic accessibility paths, resources and search, chat operations, and attachment
 * imports. The Ops fixture gives each test a fresh demo document and a ChatApp synced to it, so
 * the view starts at workspace ws_acme and channel c_crit. AttachmentFlow adds a temporary
 * directory holding a blob store and a files folder, and points ZARN_CHAT_ATTACH_DIR at that
 * folder before the first sync. An import is started through perform_operation or
 * start_attachment_import. The test then syncs repeatedly until pending_import clears and reads
 * the result from attachment_status.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/tests/app_test_support.hpp"
#include "attachments/blob_services.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "blobstore/blobstore.hpp"
#include "dispatch/dispatch.hpp"
#include "dispatch/operations.hpp"
#include "dispatch/resource_tree.hpp"
#include "doc/readers.hpp"
#include "model/chat_operation.hpp"

using namespace chat;
using chat::testing::demo_doc;
using zarn::testing::ScopedEnv;
using zarn_ui::EffectClass;

namespace {

// Views the string's bytes, embedded NULs included, as the payload span perform_operation takes;
// the span borrows s, so the string must outlive every use of it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Serializes an operation into the JSON payload carried by the "chat.operation" kind, appending
// through write_json to an empty string.
std::string json_of(const ChatOperation& op) {
  std::string out;
  op.write_json(out);
  return out;
}

// Each test builds its own document and app, so state one test sets never reaches another.
struct Ops : ::testing::Test {
  WorkspaceDoc doc = demo_doc();
  ChatApp app;
  void SetUp() override { app.sync(doc); }
};

TEST_F(Ops, SmallAnswers) {
  EXPECT_EQ(app.type_name(), "ChatApp");
  ASSERT_EQ(app.accepted_operation_kinds().size(), 1u);
  EXPECT_EQ(app.accepted_operation_kinds()[0], "chat.operation");
  // as_host_bridge must return the app itself through its HostBridge base, checked by pointer
  // identity.
  EXPECT_EQ(app.as_host_bridge(), static_cast<zarn_ui::HostBridge*>(&app));
  EXPECT_NE(app.as_floating_surface_host_mut(), nullptr);
  EXPECT_NE(app.as_realtime_media_host(), nullptr);
  EXPECT_TRUE(app.accepts_keyboard_focus());
  EXPECT_EQ(app.rect(), app.own_rect);
  EXPECT_FALSE(app.has_embedded_video());

  // Consumed answers: once, then nothing.
  app.relayout_requested = true;
  EXPECT_TRUE(app.take_relayout_request());
  EXPECT_FALSE(app.take_relayout_request());
  app.take_pending_output();  // the first frame marked the channel read
  EXPECT_FALSE(app.take_pending_output().has_value());
  // Pinning a message queues output; one take hands it over and the next finds nothing.
  dispatch_chat_action(app, doc, pin_message_action("c_crit", "m_open", true));
  EXPECT_TRUE(app.take_pending_output().has_value());
  EXPECT_FALSE(app.take_pending_output().has_value());
}

TEST_F(Ops, MenuOpenOnlyWhileTheMenuSaysSo) {
  EXPECT_FALSE(app.is_menu_open());
  // A menu record with no items that was never opened must not count as open: is_menu_open asks
  // the menu itself, not only whether the record exists.
  app.context_menu = ContextMenuState{zarn_ui::ContextMenu{}, menu::Channel{"c_crit"}, {}};
  EXPECT_FALSE(app.is_menu_open()) << "a closed menu record is not an open menu";
  EXPECT_FALSE(app.menu_rect().has_value());
  // With an item pushed and the menu opened at (40, 40), both the open state and the menu's rect
  // appear.
  app.context_menu->menu.push(zarn_ui::MenuItem{});
  app.context_menu->menu.open_at(Point{40, 40});
  EXPECT_TRUE(app.is_menu_open());
  EXPECT_TRUE(app.menu_rect().has_value());
}

// Only a path of exactly one index below the node count is accepted. With n nodes, {n} is one past
// the end, {0, 0} has two levels and {} has none, so all three are refused and no node gets focus.
TEST_F(Ops, SyntheticPathsOutOfRange) {
  const std::size_t n = app.synthetic_access_nodes().size();
  const std::size_t at_end[] = {n};
  const std::size_t two[] = {0, 0};
  app.focused_synthetic_node = std::nullopt;
  EXPECT_FALSE(app.focus_synthetic_accessibility(at_end));
  EXPECT_FALSE(app.focus_synthetic_accessibility(two));
  EXPECT_FALSE(app.focus_synthetic_accessibility({}));
  EXPECT_FALSE(app.focused_synthetic_node.has_value());
  EXPECT_FALSE(app.synthetic_accessibility_rect(at_end).has_value());
}

TEST_F(Ops, ResourcesFromTheLastDocument) {
  // Roots and lookups come from the last document the app saw, here the demo document it was
  // synced to.
  const auto roots = app.resource_roots();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.front().uri, "chat.workspace:ws_acme") << "the current workspace first";
  EXPECT_EQ(roots.back().uri, "chat.people");
  ASSERT_TRUE(app.lookup_resource("chat.channel:c_general").has_value());
  // An unknown URI yields no resource rather than an error.
  EXPECT_FALSE(app.lookup_resource("chat.nothing:1").has_value());
  const ResourceSnapshot snap = app.resource_snapshot();
  EXPECT_EQ(snap.current_workspace_name, "Acme Design");
  EXPECT_EQ(snap.current_conversation, "c_crit");
  EXPECT_EQ(snap.messages, app.messages);
}

// A search hit resolves to a resource whose "open", performed, moves the view.
TEST_F(Ops, SearchHitOpensWhereItPoints) {
  // The app offers one search provider; the "compositor" query must have a hit in the
  // "Conversations" group whose action address names a resource URI and an action id.
  auto providers = app.search_providers();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]->name(), "Chat");
  const auto hits = providers[0]->query("compositor");
  const auto hit = std::find_if(hits.begin(), hits.end(), [](const zarn::search::SearchResult& r) {
    return r.group == "Conversations";
  });
  ASSERT_NE(hit, hits.end());
  const auto address = hit->action_address();
  ASSERT_TRUE(address.has_value());
  const auto resource = providers[0]->resolve(address->resource_uri);
  ASSERT_TRUE(resource.has_value());
  const auto open = std::find_if(resource->actions.begin(), resource->actions.end(),
                                 [&](const auto& a) { return a.id() == address->action_id; });
  ASSERT_NE(open, resource->actions.end());
  // Encoding with no arguments gives the kind and payload that perform_operation takes as a view
  // operation.
  const zarn_actions::EncodedAction encoded = open->encoded({});
  // Scrolled away first, so the reset to 0 after opening can be seen.
  app.scroll_offset = 300;
  const auto outcome = app.perform_operation(EffectClass::view, encoded.kind, encoded.payload, doc);
  EXPECT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_EQ(app.current_workspace, "ws_zarn");
  EXPECT_EQ(app.current_channel, "c_compositor");
  EXPECT_EQ(app.scroll_offset, 0.0);
  EXPECT_FALSE(app.open_thread.has_value());
  // A new sync keeps the opened channel and loads its messages, so the navigation outlives the
  // sync.
  app.sync(doc);
  EXPECT_EQ(app.current_channel, "c_compositor");
  EXPECT_EQ(app.messages, read_messages(doc, "c_compositor"));
}

TEST_F(Ops, OperationRefusalsLeaveTheViewAlone) {
  struct Case {
    EffectClass effect;
    std::string kind;
    std::string payload;
    zarn_ui::OperationOutcome::Kind result;
    const char* error;
  };
  // A valid navigation payload, so the first two cases fail only on their kind and their effect
  // class.
  const std::string open_zarn = json_of(ChatOperation{operation::OpenWorkspace{"ws_zarn"}});
  // Wrong kind gives not_handled with an empty error; the wrong effect class, a missing workspace,
  // or an import sent as a view each give an error with its text.
  const Case cases[] = {
      {EffectClass::view, "chat.action", open_zarn, zarn_ui::OperationOutcome::Kind::not_handled,
       ""},
      {EffectClass::effect, "chat.operation", open_zarn, zarn_ui::OperationOutcome::Kind::error,
       "Chat navigation requires a View operation"},
      {EffectClass::view, "chat.operation",
       json_of(ChatOperation{operation::OpenWorkspace{"ws_gone"}}),
       zarn_ui::OperationOutcome::Kind::error, "workspace no longer exists"},
      {EffectClass::view, "chat.operation",
       json_of(ChatOperation{operation::ImportAttachment{"c_crit", "/tmp/x"}}),
       zarn_ui::OperationOutcome::Kind::error, "attachment import requires an Effect operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto outcome = app.perform_operation(c.effect, c.kind, bytes_of(c.payload), doc);
    EXPECT_EQ(outcome.kind, c.result);
    EXPECT_EQ(outcome.error, c.error);
    // Every refusal leaves the view on the workspace and channel it was synced to.
    EXPECT_EQ(app.current_workspace, "ws_acme");
    EXPECT_EQ(app.current_channel, "c_crit");
  }
}

TEST_F(Ops, RevealingAReplyOpensItsThreadAndTheDetails) {
  const auto replies = read_messages(doc, "c_crit");
  // The first message with a parent is a reply in a thread.
  const auto reply = std::find_if(replies.begin(), replies.end(),
                                  [](const Message& m) { return m.parent.has_value(); });
  ASSERT_NE(reply, replies.end());
  // The thread is closed first, so opening it by the reveal can be seen.
  app.open_thread.reset();
  const std::string payload = json_of(
      ChatOperation{operation::RevealMessage{"ws_acme", "c_crit", reply->id, reply->parent}});
  ASSERT_TRUE(
      app.perform_operation(EffectClass::view, "chat.operation", bytes_of(payload), doc).ok());
  // The reveal opens the parent's thread, marks the reply as revealed and pending, and forces the
  // details flap open through its user override.
  EXPECT_EQ(app.open_thread, reply->parent);
  EXPECT_EQ(app.revealed_message, reply->id);
  EXPECT_TRUE(app.reveal_pending);
  EXPECT_EQ(app.right_flap.user_override, true);
}

// Attachments through the widget: a picked file ends as a message whose blob
// gives back the file's exact bytes; the answers that come too late, or after
// the permission went, say so.
struct AttachmentFlow : Ops {
  // dir is initialized from temp, so temp must stay declared above it.
  zarn::testing::TempDir temp{"chat-app-attach"};
  const std::filesystem::path dir = temp.path();
  // Held by pointer so it is made in SetUp, after the files folder exists, instead of when the
  // fixture is constructed.
  std::unique_ptr<ScopedEnv> attach_env;
  // The folder, blob store and variable are set up before Ops::SetUp, so they are in place for the
  // app's first sync.
  void SetUp() override {
    std::filesystem::create_directories(dir / "files");
    install_blob_store(dir / "blobs");
    attach_env = std::make_unique<ScopedEnv>("ZARN_CHAT_ATTACH_DIR", (dir / "files").c_str());
    Ops::SetUp();
  }
  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    const auto p = dir / "files" / name;
    // Written in binary so the bytes land unchanged; the temporary stream is closed at the end of
    // the statement.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Frames until the pending import is answered (bounded).
  void run_until_answered() {
    // Polls up to 500 times, 10 ms apart (about five seconds), syncing each time so the app can
    // collect the worker's answer; it stops as soon as pending_import clears.
    for (int i = 0; i < 500 && app.pending_import; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      app.sync(doc);
    }
    ASSERT_FALSE(app.pending_import.has_value()) << "the import did not answer";
  }
};

TEST_F(AttachmentFlow, PickedFileBecomesAMessageWithItsBytes) {
  std::string content = "report\0bytes\xff\x01 exact";
  content.push_back('\0');
  const auto path = write_file("report.bin", content);
  const std::string payload =
      json_of(ChatOperation{operation::ImportAttachment{"c_crit", path.string()}});
  ASSERT_TRUE(
      app.perform_operation(EffectClass::effect, "chat.operation", bytes_of(payload), doc).ok());
  EXPECT_EQ(app.attachment_status, "Preparing attachment\xE2\x80\xA6");
  // A second import while one is pending is not accepted.
  const auto second =
      app.perform_operation(EffectClass::effect, "chat.operation", bytes_of(payload), doc);
  // While one import is pending, a second identical request is refused with this error.
  EXPECT_EQ(second.error, "attachment import was not accepted");
  run_until_answered();
  EXPECT_EQ(app.attachment_status, "Attachment shared");
  ASSERT_FALSE(app.messages.empty());
  const Message& last = app.messages.back();
  ASSERT_TRUE(last.attachment.has_value());
  // get_if gives null unless the attachment holds the File alternative.
  const auto* file = std::get_if<Attachment::File>(&last.attachment->value);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name, "report.bin");
  // The blob is read back from the store and must equal the written content byte for byte.
  const auto stored = zdoc::blobstore::get(file->blob);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), content);
}

TEST_F(AttachmentFlow, LateAndRefusedAnswers) {
  const auto path = write_file("a.txt", "a");
  ASSERT_TRUE(start_attachment_import(app, "c_crit", path.string()));
  // Write permission is withdrawn before the answer is collected, so the finished import ends as
  // cancelled.
  app.permissions = zarn_ui::PermissionContext::view_only();
  run_until_answered();
  EXPECT_EQ(app.attachment_status, "Attachment import cancelled: permission changed");
  EXPECT_FALSE(start_attachment_import(app, "c_crit", path.string()))
      << "no import starts without write permission";

  app.permissions = zarn_ui::PermissionContext::permissive();
  // With permission restored, an import of a missing file is still accepted; the failure arrives
  // later as the status.
  const auto missing =
      json_of(ChatOperation{operation::ImportAttachment{"c_crit", (dir / "files/none").string()}});
  ASSERT_TRUE(
      app.perform_operation(EffectClass::effect, "chat.operation", bytes_of(missing), doc).ok());
  run_until_answered();
  EXPECT_EQ(app.attachment_status, "Attachment import failed: file is unavailable");
}

}  // namespace
