// The program's launch record on SDL's dummy video driver, against data
// folders that are not what it expects: anything but a regular file at the
// names it opens there, and a folder another running copy holds. It starts,
// draws, says in the log what it refused, and tells the application where its
// changes stand.

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "app/tests/live_driver.hpp"
#include "app/tests/whole_window.hpp"
#include "base/log.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "crdt/file.hpp"

namespace chat::testing {
namespace {

namespace fs = std::filesystem;
using zarn::testing::ScopedEnv;

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void keep_line(zarn::log::Level, std::string_view line) {
  std::lock_guard lock(g_log_mutex);
  g_log.emplace_back(line);
}

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(g_log_mutex);
    g_log.clear();
    zarn::log::set_sink(keep_line);
  }
  ~LogCapture() { zarn::log::set_sink(nullptr); }
  bool has(const std::string& text) const {
    std::lock_guard lock(g_log_mutex);
    for (const auto& l : g_log) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Runs the program's launch record on `dir` until it has drawn `frames`
// frames; the hook sees the application at each.
int run_on(const fs::path& dir, int frames, const std::function<void(ChatApp&)>& look) {
  ScopedEnv video("SDL_VIDEODRIVER", "dummy");
  ScopedEnv audio("SDL_AUDIODRIVER", "dummy");
  ScopedEnv data("ZARN_CHAT_DATA", dir.c_str());
  ScopedEnv peers("ZARN_CHAT_PEERS", nullptr);
  ScopedEnv bind("ZARN_CHAT_EXCHANGE_BIND", "127.0.0.1:0");
  ScopedEnv user("USER", "tester");
  // No host identity: the user id comes from the data folder's "peer-id".
  const std::string config = (dir / "no-config").string();
  ScopedEnv config_home("XDG_CONFIG_HOME", config.c_str());
  ScopedEnv dbus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  zarn_ui::LaunchConfig cfg = make_launch_config();
  auto factory = cfg.root_widget;
  cfg.root_widget = [factory, frames, look] {
    return std::make_unique<Driver>(factory(), [frames, look](ChatApp& app, int frame) {
      look(app);
      if (frame + 1 == frames) push_quit();
    });
  };
  cfg.idle_tick_ms = 10;
  cfg.max_frames = 300;
  return zarn_ui::launch::run_with_args(std::move(cfg), {});
}

// A FIFO at every name the program opens in its data folder: nothing waits
// on one, each is said in the log, and the program draws with a working
// document. (A FIFO at the exchange key keeps the exchange from starting, as
// a damaged key does, so it has a run of its own.)
TEST(DataFolderLive, FifosInPlaceOfItsFilesAreRefusedAndTheProgramDraws) {
  ::alarm(120);  // an open that blocks ends the test program instead of hanging it
  const std::vector<std::vector<std::string>> runs = {
      {"workspace.crdt", "workspace.crdt.lock", "peer-id", "exchange-ticket"},
      {"exchange-key"},
  };
  for (const auto& names : runs) {
    zarn::testing::TempDir temp("chat-fifo");
    const fs::path dir = temp.path();
    for (const auto& n : names) ASSERT_EQ(::mkfifo((dir / n).c_str(), 0644), 0) << n;
    LogCapture log;
    int drawn = 0;
    zarn_ui::SaveStatus status;
    ASSERT_EQ(run_on(dir, 3,
                     [&](ChatApp& app) {
                       ++drawn;
                       status = app.save_status;
                     }),
              0);
    EXPECT_EQ(drawn, 3);
    EXPECT_EQ(status.folder, zarn_ui::SaveStatus::Folder::owned);
    EXPECT_FALSE(save_warning(status));
    for (const auto& n : names) {
      EXPECT_TRUE(log.has((dir / n).string() + " is a FIFO, not a regular file")) << n;
    }
    // The document was made anew and saved.
    EXPECT_TRUE(fs::is_regular_file(dir / "workspace.crdt"));
  }
  ::alarm(0);
}

// A folder another running copy holds (here its document file held open):
// this copy draws, is told, and writes nothing there.
TEST(DataFolderLive, ACopyOnAFolderAnotherHoldsIsToldAndWritesNothing) {
  zarn::testing::TempDir temp("chat-held");
  const fs::path dir = temp.path();
  auto owner = zarn::crdt::DocumentFile::open(dir / "workspace.crdt");
  ASSERT_TRUE(owner);
  const auto size = fs::file_size(dir / "workspace.crdt");
  zarn_ui::SaveStatus status;
  ASSERT_EQ(run_on(dir, 3, [&](ChatApp& app) { status = app.save_status; }), 0);
  EXPECT_EQ(status.folder, zarn_ui::SaveStatus::Folder::in_use);
  EXPECT_TRUE(status.unsaved);
  EXPECT_EQ(save_warning(status), std::string(kFolderInUseWarning));
  EXPECT_EQ(fs::file_size(dir / "workspace.crdt"), size);
  EXPECT_FALSE(fs::exists(dir / "peer-id"));
  EXPECT_FALSE(fs::exists(dir / "exchange-key"));
  EXPECT_FALSE(fs::exists(dir / "exchange-ticket"));
}

// The warnings the status line shows, one per state of the data folder.
TEST(DataFolderLive, SaveWarnings) {
  using Folder = zarn_ui::SaveStatus::Folder;
  EXPECT_FALSE(save_warning({Folder::owned, false, "", true}));
  EXPECT_FALSE(save_warning({Folder::memory, false, "", true}));
  EXPECT_EQ(save_warning({Folder::in_use, false, "", true}),
            "This data folder is in use by another copy of zarn-chat: changes here are not saved");
  EXPECT_EQ(save_warning({Folder::unwritable, false, "", true}),
            "This data folder cannot be written: changes here are not saved");
  EXPECT_EQ(save_warning({Folder::owned, true, "cannot write x: No space left on device", true}),
            "Changes are not being saved: cannot write x: No space left on device");
}

// The app shows the save warning on its status line while it holds, beside
// whatever else the line says, and drops it when saving works again.
TEST(DataFolderLive, TheStatusLineShowsTheSaveWarningWhileItHolds) {
  using Folder = zarn_ui::SaveStatus::Folder;
  auto app = ChatApp::new_seeded();
  app->take_save_status({Folder::owned, true, "No space left on device", true});
  auto shown = app->shown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "Changes are not being saved: No space left on device");
  EXPECT_TRUE(shown->failure);
  app->take_save_status({Folder::owned, false, "", false});
  EXPECT_FALSE(app->shown());
  app->take_save_status({Folder::in_use, false, "", true});
  ASSERT_TRUE(app->shown());
  EXPECT_EQ(app->shown()->text, std::string(kFolderInUseWarning));
}

}  // namespace
}  // namespace chat::testing
