/*
 * Tests that the chat state opens backed by a workspace.crdt file in the directory named by
 * ZARN_CHAT_DATA, that saved changes survive a reopen, and that passing no data directory keeps
 * the document in memory only.
 */
#include "dispatch/persisted_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"

namespace fs = std::filesystem;

namespace {

using zarn::testing::ScopedEnv;

TEST(PersistedState, DocumentLivesInTheDataDirectory) {
  const zarn::testing::TempDir temp("zarn-state");
  const fs::path dir = temp.path();
  // The variable is set only within this test's scope and points the store at the temporary
  // directory.
  ScopedEnv data("ZARN_CHAT_DATA", dir.c_str());
  {
    // The inner scope closes the first state before the reopen below, so the second open reads
    // only what save_changes wrote.
    zarn_ui::State state = chat::open_persisted_state("so.zarn.chat", {});
    EXPECT_TRUE(state.is_persistent());
    EXPECT_EQ(state.file(), dir / "workspace.crdt");
    chat::ensure_home_workspace(state.doc(), "u_me", "Me", "ME");
    (void)state.doc().heads();
    ASSERT_TRUE(state.save_changes());
  }
  // A fresh open of the same file must see the seeded home workspace and its two channels.
  zarn_ui::State again = chat::open_persisted_state("so.zarn.chat", {});
  EXPECT_TRUE(chat::is_seeded(again.doc()));
  EXPECT_EQ(chat::read_channels(again.doc()).size(), 2u);
}

TEST(PersistedState, NoDataDirectoryKeepsTheDocumentInMemory) {
  // An explicit nullopt as the third argument means no data directory, so nothing is backed by a
  // file.
  zarn_ui::State state = chat::open_persisted_state("so.zarn.chat", {}, std::nullopt);
  EXPECT_FALSE(state.is_persistent());
}

}  // namespace
