// End to end in the test process: the program's own launch record runs the
// live loop on SDL's dummy video driver; synthetic SDL events type into the
// composer; the document file is read back after the loop ends.

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/startup.hpp"
#include "app/tests/live_driver.hpp"
#include "app/tests/whole_window.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "dispatch/persisted_state.hpp"
#include "doc/readers.hpp"

namespace chat::testing {
namespace {

using zarn::testing::ScopedEnv;

void push_text(const char* text) {
  SDL_Event ev{};
  ev.type = SDL_TEXTINPUT;
  std::strncpy(ev.text.text, text, sizeof(ev.text.text) - 1);
  ASSERT_EQ(SDL_PushEvent(&ev), 1);
}
void push_enter(bool shift) {
  SDL_Event ev{};
  ev.type = SDL_KEYDOWN;
  ev.key.state = SDL_PRESSED;
  ev.key.keysym.sym = SDLK_RETURN;
  ev.key.keysym.scancode = SDL_SCANCODE_RETURN;
  ev.key.keysym.mod = shift ? KMOD_LSHIFT : KMOD_NONE;
  ASSERT_EQ(SDL_PushEvent(&ev), 1);
}

class LiveTyping : public ::testing::Test {
 protected:
  // Runs the program's launch record until the hook pushes a quit (or 300
  // frames, should it never).
  int run(Driver::Hook hook) {
    ScopedEnv video("SDL_VIDEODRIVER", "dummy");
    ScopedEnv audio("SDL_AUDIODRIVER", "dummy");
    ScopedEnv data("ZARN_CHAT_DATA", dir_.c_str());
    ScopedEnv user("USER", "tester");
    ScopedEnv dbus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    zarn_ui::LaunchConfig cfg = make_launch_config();
    auto factory = cfg.root_widget;
    cfg.root_widget = [factory, hook] { return std::make_unique<Driver>(factory(), hook); };
    cfg.idle_tick_ms = 10;
    cfg.max_frames = 300;
    return zarn_ui::launch::run_with_args(std::move(cfg), {});
  }

  // The saved document, opened as the next start would open it.
  zarn_ui::State reopen() {
    ScopedEnv data("ZARN_CHAT_DATA", dir_.c_str());
    return open_persisted_state(std::string(kAppId), zarn_ui::persist::Options{});
  }

  zarn::testing::TempDir temp_{"chat-live"};
  const std::string dir_ = temp_.string();
};

TEST_F(LiveTyping, TypedMessageIsSentAndADraftSurvivesARestart) {
  std::string channel, me;
  ASSERT_EQ(run([&](ChatApp& app, int frame) {
              if (frame == 0) {
                channel = app.current_channel;
                me = app.local_person.id;
                push_text("hello @tester");
                push_enter(true);
                push_text("second line");
                push_enter(false);
              } else if (frame == 1) {
                push_quit();
              }
            }),
            0);
  {
    zarn_ui::State state = reopen();
    WorkspaceDoc& doc = state.doc();
    const auto workspaces = read_workspaces(doc);
    ASSERT_FALSE(workspaces.empty());
    std::string first_text;
    for (const Channel& c : read_channels(doc)) {
      if (c.workspace == workspaces.front().id && c.kind == ChannelKind::Text && !c.archived &&
          first_text.empty()) {
        first_text = c.id;
      }
    }
    EXPECT_EQ(channel, first_text);
    const auto messages = read_messages(doc, first_text);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "hello @tester\nsecond line");
    EXPECT_EQ(messages[0].author, me);
    ASSERT_EQ(messages[0].mentions.size(), 1u);
    EXPECT_EQ(messages[0].mentions[0].user, me);
    EXPECT_EQ(messages[0].mentions[0].start, 6u);
    EXPECT_EQ(messages[0].mentions[0].len, 7u);
    EXPECT_EQ(read_draft(doc, first_text), "");
  }

  // Text typed without Enter is the draft, there after a restart.
  ASSERT_EQ(run([&](ChatApp&, int frame) {
              if (frame == 0) push_text("not sent yet");
              if (frame == 1) push_quit();
            }),
            0);
  std::string shown;
  ASSERT_EQ(run([&](ChatApp& app, int frame) {
              if (frame == 0) {
                shown = app.composer.text();
                push_quit();
              }
            }),
            0);
  EXPECT_EQ(shown, "not sent yet");
  zarn_ui::State state = reopen();
  EXPECT_EQ(read_draft(state.doc(), channel), "not sent yet");
  EXPECT_EQ(read_messages(state.doc(), channel).size(), 1u);
}

}  // namespace
}  // namespace chat::testing
