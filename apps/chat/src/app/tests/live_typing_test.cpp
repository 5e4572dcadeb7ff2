// End to end in the test process: the program's own launch record runs the
// live loop on SDL's dummy video driver; synthetic SDL events type into the
// composer; the document file is read back after the loop ends.

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "actions/persisted_state.hpp"
#include "app/chat_app.hpp"
#include "app/startup.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "doc/readers.hpp"

namespace chat::testing {
namespace {

using zarn::testing::ScopedEnv;

// The program's root widget with a hook after each sync: the hook sees the
// application and pushes the next synthetic events.
class Driver final : public zarn_ui::Widget {
 public:
  using Hook = std::function<void(ChatApp&, int frame)>;
  Driver(std::unique_ptr<zarn_ui::Widget> inner, Hook hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  void sync(WorkspaceDoc& doc) override {
    inner_->sync(doc);
    if (auto* app = dynamic_cast<ChatApp*>(inner_.get())) hook_(*app, frame_++);
  }
  zarn_ui::HostBridge* as_host_bridge() override { return inner_->as_host_bridge(); }
  const zarn_ui::FloatingSurfaceHost* as_floating_surface_host() const override {
    return inner_->as_floating_surface_host();
  }
  zarn_ui::FloatingSurfaceHost* as_floating_surface_host_mut() override {
    return inner_->as_floating_surface_host_mut();
  }
  const zarn_ui::RealtimeMediaHost* as_realtime_media_host() const override {
    return inner_->as_realtime_media_host();
  }
  zarn_ui::RealtimeMediaHost* as_realtime_media_host_mut() override {
    return inner_->as_realtime_media_host_mut();
  }
  zarn_ui::NodeId build_layout(zarn_ui::LayoutTree& tree,
                               zarn_ui::WidgetRegistry& registry) override {
    return inner_->build_layout(tree, registry);
  }
  void apply_layout(const zarn_ui::LayoutTree& computed, zarn_ui::NodeId node,
                    Point origin) override {
    inner_->apply_layout(computed, node, origin);
  }
  void draw(zarn_ui::Scene& scene, const zarn_ui::Affine& transform, zarn_ui::TextRenderer& text,
            const zarn_ui::Theme& theme, zarn_ui::FrameContext& frame) override {
    inner_->draw(scene, transform, text, theme, frame);
  }
  void draw_with_host_context(zarn_ui::Scene& scene, const zarn_ui::HostContext& host) override {
    inner_->draw_with_host_context(scene, host);
  }
  bool handle_event(const zarn_ui::Event& event, zarn_ui::EventContext& ctx, double scale,
                    WorkspaceDoc& doc) override {
    return inner_->handle_event(event, ctx, scale, doc);
  }
  std::string_view type_name() const override { return "Driver"; }
  Rect rect() const override { return inner_->rect(); }
  bool is_menu_open() const override { return inner_->is_menu_open(); }
  std::optional<zarn_ui::Heads> take_pending_output() override {
    return inner_->take_pending_output();
  }
  bool needs_animation_frame() const override { return inner_->needs_animation_frame(); }
  bool take_relayout_request() override { return inner_->take_relayout_request(); }
  bool paints_own_tooltips() const override { return inner_->paints_own_tooltips(); }
  bool wants_text_input() const override { return inner_->wants_text_input(); }
  bool accepts_keyboard_focus() const override { return inner_->accepts_keyboard_focus(); }

 private:
  std::unique_ptr<zarn_ui::Widget> inner_;
  Hook hook_;
  int frame_ = 0;
};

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
void push_quit() {
  SDL_Event ev{};
  ev.type = SDL_QUIT;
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
