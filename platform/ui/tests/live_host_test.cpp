// The live loop's side of the host interfaces under SDL's dummy video
// driver: outgoing host messages are taken after every frame, the window's
// rectangle is handed over, a detached-window request comes back as a return
// into the app; and input-method compositions reach widgets.

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "ui/host.hpp"
#include "ui/launch.hpp"
#include "ui/sdl_input.hpp"

namespace zarn_ui {
namespace {

namespace fs = std::filesystem;

// A widget with host interfaces: counts how often the loop polls them.
class HostProbe : public Widget, public HostBridge, public FloatingSurfaceHost {
 public:
  int frames = 0;
  int outgoing_polls = 0;
  std::vector<Rect> host_rects;
  std::vector<SurfaceEvent> events;

  HostBridge* as_host_bridge() override { return this; }
  FloatingSurfaceHost* as_floating_surface_host_mut() override { return this; }
  void draw(Scene&, const Affine&, TextRenderer&, const Theme&, FrameContext&) override {
    ++frames;
  }
  std::string_view type_name() const override { return "HostProbe"; }

  std::vector<HostMessage> take_outgoing() override {
    ++outgoing_polls;
    std::vector<HostMessage> out;
    out.push_back(make_media_message("test", static_cast<u64>(outgoing_polls), MediaDecline{"t"}));
    return out;
  }
  void handle_incoming(const HostMessage&) override {}

  std::optional<FloatingSurfaceState> take_surface_state() override {
    if (frames != 2) return std::nullopt;
    FloatingSurfaceState s;
    s.window.floating_surface_id = "chat-call:c1";
    return s;
  }
  void surface_content(SurfaceDrawContext&, std::vector<SurfaceHitRegion>&) override {}
  std::vector<FloatingSurfaceInfo> surfaces() const override { return {}; }
  std::optional<std::string> active_surface_id() const override { return std::nullopt; }
  void set_host_rect(Rect r) override { host_rects.push_back(r); }
  void handle_surface_event(const SurfaceEvent& e) override { events.push_back(e); }
};

TEST(LiveLoop, PollsTheHostInterfacesBetweenFrames) {
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  const fs::path dir = fs::temp_directory_path() / ("zarn_ui_host_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The loop destroys its widget at the end; it leaves its counts here.
  struct Counts {
    int frames = 0;
    int polls = 0;
    std::vector<Rect> rects;
    std::vector<SurfaceEvent> events;
  } counts;
  struct Recording : HostProbe {
    Counts* out = nullptr;
    ~Recording() override { *out = Counts{frames, outgoing_polls, host_rects, events}; }
  };
  LaunchConfig cfg;
  cfg.app_id = "test.host";
  cfg.idle_tick_ms = 10;
  cfg.max_frames = 5;
  cfg.save_on_exit = false;
  cfg.window_size = [] { return std::pair<u32, u32>{640, 400}; };
  cfg.open_state = [&dir](std::string_view app_id, const persist::Options& o) {
    return persist::open_migrating(app_id, o, dir / "workspace.crdt");
  };
  cfg.root_widget = [&counts]() -> std::unique_ptr<Widget> {
    auto w = std::make_unique<Recording>();
    w->out = &counts;
    return w;
  };
  ASSERT_EQ(launch::run_with_args(cfg, {}), 0);
  EXPECT_EQ(counts.frames, 5);
  EXPECT_EQ(counts.polls, counts.frames);  // once after every frame
  ASSERT_EQ(counts.rects.size(), 1u);      // told once while the window keeps its size
  EXPECT_EQ(counts.rects[0], (Rect{0, 0, 640, 400}));
  // The detached-window request came back as a return into the app.
  ASSERT_EQ(counts.events.size(), 1u);
  EXPECT_EQ(counts.events[0].kind, SurfaceEvent::Kind::return_requested);
  EXPECT_EQ(counts.events[0].surface_id, "chat-call:c1");
  fs::remove_all(dir);
}

TEST(SdlInput, CompositionEventsCarryTheirCaretAsAByteOffset) {
  SDL_Event e{};
  e.type = SDL_TEXTEDITING;
  std::snprintf(e.edit.text, sizeof e.edit.text, "%s", "日本x");
  e.edit.start = 2;
  InputTranslator input;
  std::vector<Event> out;
  input.translate(e, 1.0, out);
  ASSERT_EQ(out.size(), 1u);
  const auto* t = std::get_if<TextEvent>(&out[0]);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->composing);
  EXPECT_EQ(t->text, "日本x");
  EXPECT_EQ(t->composition_cursor, 6u);
}

}  // namespace
}  // namespace zarn_ui
