/*
 * Checks the launch record that startup builds and a first live run. The live run uses persisted
 * state in a temporary data folder, with no D-Bus or Wayland session. The first sync seeds the
 * document and picks the first workspace and its first text channel. A second sync writes nothing,
 * and a saved state reopens with the same workspaces.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/startup.hpp"
#include "app/tests/whole_window.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "dispatch/persisted_state.hpp"
#include "doc/readers.hpp"
#include "doc/schema.hpp"

using namespace chat;
using zarn::testing::ScopedEnv;

namespace {

TEST(Startup, LaunchRecord) {
  const zarn_ui::LaunchConfig cfg = make_launch_config();
  EXPECT_EQ(cfg.app_id, "so.zarn.chat");
  // There are 21 screenshot scene names, running from "narrow" to "floating-call-returned".
  ASSERT_EQ(cfg.screenshot_scenes.size(), 21u);
  EXPECT_EQ(cfg.screenshot_scenes.front(), "narrow");
  EXPECT_EQ(cfg.screenshot_scenes.back(), "floating-call-returned");
  EXPECT_TRUE(cfg.mime_types.empty() && cfg.url_schemes.empty() && cfg.search_keywords.empty() &&
              cfg.host_permissions.empty());
  EXPECT_FALSE(cfg.start_fullscreen);
  EXPECT_TRUE(cfg.save_on_exit);
  EXPECT_TRUE(cfg.idle_ticks);
  // window_size is a callable: it is checked for non-emptiness before it is called for the 1280 by
  // 800 size.
  ASSERT_TRUE(cfg.window_size);
  EXPECT_EQ(cfg.window_size(), (std::pair<zarn_ui::u32, zarn_ui::u32>{1280, 800}));

  zarn_ui::App app(cfg);
  // Registering the record's actions on an App adds "chat.action" to its registry.
  cfg.register_actions(app);
  EXPECT_TRUE(app.action_registry().contains("chat.action"));
}

// A first start without a desktop session: the loopback transport, the first
// workspace and its first text channel after one frame, the home workspace
// and the local person in the document; a second frame writes nothing.
TEST(Startup, FirstFrameOfALiveRun) {
  const zarn::testing::TempDir dir("chat-start");
  // ZARN_CHAT_DATA points the persisted state at the temporary folder, and clearing the two
  // session variables keeps the run off a desktop session.
  ScopedEnv data("ZARN_CHAT_DATA", dir.path().c_str());
  ScopedEnv dbus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);

  zarn_ui::State state = open_persisted_state("so.zarn.chat", zarn_ui::persist::Options{});
  ASSERT_TRUE(state.is_persistent());
  auto app = ChatApp::create();
  EXPECT_TRUE(app->live);
  EXPECT_FALSE(app->call.transport->is_networked());
  // Before the first sync nothing is selected; the selection comes from the document.
  EXPECT_TRUE(app->current_workspace.empty());
  EXPECT_TRUE(app->current_channel.empty());
  EXPECT_FALSE(app->open_thread.has_value());

  WorkspaceDoc& doc = state.doc();
  app->sync(doc);
  // The first sync seeds the document, then selects the first workspace and the first text channel
  // in sorted order.
  EXPECT_TRUE(is_seeded(doc));
  ASSERT_FALSE(app->workspaces.empty());
  EXPECT_EQ(app->current_workspace, app->workspaces.front().id);
  EXPECT_EQ(app->context_workspace, app->current_workspace);
  const auto open = app->sorted_workspace_channels();
  auto first_text = std::find_if(
      open.begin(), open.end(), [](const ChannelEntry* c) { return c->kind == ChannelKind::Text; });
  ASSERT_NE(first_text, open.end());
  EXPECT_EQ(app->current_channel, (*first_text)->id);
  const auto people = read_people(doc);
  EXPECT_TRUE(std::any_of(people.begin(), people.end(),
                          [&](const Person& p) { return p.id == app->local_person.id; }));

  // The operation count is a cheap test of whether a sync wrote anything.
  const auto ops = doc.op_count();
  app->sync(doc);
  EXPECT_EQ(doc.op_count(), ops) << "a second frame writes nothing";

  // The document reaches its file and opens again with the same content.
  ASSERT_TRUE(state.save_changes().has_value());
  const auto saved = read_workspaces(doc);
  { zarn_ui::State closing = std::move(state); }
  zarn_ui::State again = open_persisted_state("so.zarn.chat", zarn_ui::persist::Options{});
  EXPECT_EQ(read_workspaces(again.doc()), saved);
}

}  // namespace
