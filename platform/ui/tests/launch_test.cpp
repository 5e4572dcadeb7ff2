/*
 * Tests command-line parsing and usage text, screenshot runs, atomic PNG writing, startup without
 * a display, the action-registry hook and SDL event translation. ShotTest installs test_shot_hook,
 * which lays out a PanelWidget, renders it offscreen to a PNG and records each request and the
 * display list in the global probe. SetUp points g_probe at the fixture's probe and TearDown
 * clears it, so the hook may only run inside those tests. The SDL tests feed hand-built events
 * through InputTranslator and check the events that come out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "test_widget.hpp"
#include "ui/launch.hpp"
#include "ui/offscreen.hpp"
#include "ui/sdl_input.hpp"
#include "ui/shot.hpp"

namespace zarn_ui {
namespace {

namespace fs = std::filesystem;
using launch::parse_command_line;

TEST(CommandLine, ParsesTheForms) {
  // No arguments means a live run.
  auto live = parse_command_line({});
  ASSERT_TRUE(live);
  EXPECT_EQ(live->kind, launch::Command::Kind::live);

  // Both "--size 640x480" and "--text-scale=1.5" are accepted.
  auto one = parse_command_line(
      {"--screenshot", "context", "--out", "shots/a.png", "--size", "640x480", "--text-scale=1.5"});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->kind, launch::Command::Kind::shot);
  EXPECT_EQ(*one->scene, "context");
  EXPECT_EQ(*one->out, fs::path("shots/a.png"));
  EXPECT_EQ(*one->size, (std::pair<u32, u32>{640, 480}));
  EXPECT_FLOAT_EQ(*one->text_scale, 1.5f);

  auto all = parse_command_line({"--screenshots", "out"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, launch::Command::Kind::shots);

  // --help wins even after other options.
  EXPECT_EQ(parse_command_line({"--out", "x", "--help"})->kind, launch::Command::Kind::help);
}

TEST(CommandLine, RefusesBadInput) {
  // Each case must fail with the usage error code.
  const std::vector<std::vector<std::string>> bad = {
      {"--screenshot", "a"},                                  // no --out
      {"--screenshot"},                                       // no value
      {"--screenshot", "a", "--out", "x", "--size", "0x10"},  // empty side
      {"--screenshot", "a", "--out", "x", "--size", "10"},    // no x
      {"--screenshot", "a", "--out", "x", "--size", "99999x10"},
      {"--screenshot", "a", "--out", "x", "--text-scale", "nan"},
      {"--screenshot", "a", "--out", "x", "--text-scale", "-1"},
      {"--screenshot", "a", "--out", "x", "--screenshots", "d"},
      {"--screenshots", "d", "--out", "x"},
      {"--size", "10x10"},  // without a screenshot
      {"--frobnicate"},
  };
  for (const auto& args : bad) {
    auto r = parse_command_line(args);
    // The first two arguments are printed to show which case failed.
    ASSERT_FALSE(r) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(r.error().code, Errc::usage) << r.error().text();
  }
}

TEST(CommandLine, HelpNamesOptionsScenesAndEnvironment) {
  LaunchConfig cfg;
  cfg.screenshot_scenes = {"narrow", "history"};
  cfg.environment_help = {{"ZARN_CHAT_DATA", "the data directory"}};
  // The text must list the options, the application's scenes separated by spaces, its environment
  // variables and SDL_VIDEODRIVER.
  const std::string u = launch::usage(cfg);
  for (const char* want :
       {"--screenshot SCENE --out FILE", "--screenshots DIR", "--size WxH", "--text-scale F",
        "--help", "narrow history", "ZARN_CHAT_DATA", "SDL_VIDEODRIVER"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
  // Without a list of the application's only the toolkit's own are named.
  const std::string d = launch::usage(LaunchConfig{});
  // The toolkit's own variable ZARN_THEME is listed even with an empty config.
  EXPECT_NE(d.find("ZARN_THEME"), std::string::npos);
  EXPECT_EQ(d.find("ZARN_CHAT_DATA"), std::string::npos);
}

// A screenshot hook like the application's: one frame of a widget into a PNG
// written through a temporary file and a rename.
struct ShotProbe {
  // scene holds the last rendered display list, and requests holds every request the hook
  // received, failing ones included.
  Scene scene;
  std::vector<ShotRequest> requests;
};
// The hook is a plain function, so it reaches the fixture's probe through this global.
ShotProbe* g_probe = nullptr;

Result<void> test_shot_hook(const ShotRequest& req) {
  // A request without an output fails before it is recorded.
  if (!req.output) return fail(Errc::usage, "missing screenshot output");
  g_probe->requests.push_back(req);
  // The "broken" scene is recorded and then fails, so a run of all scenes can go on to the next
  // one.
  if (req.scene.value_or("") == "broken") return fail(Errc::encode, "this scene is broken");
  // Without --size the hook uses 1280x800.
  auto [w, h] = req.size.value_or(std::pair<u32, u32>{1280, 800});
  Theme theme = Theme::light();
  // The text scale reaches the theme and then the text renderer.
  if (req.text_scale) theme = theme.with_text_scale(*req.text_scale);
  testing::PanelWidget widget;
  State state;
  TextRenderer text;
  text.set_text_scale(theme.text_scale);
  PresenceCtx presence = PresenceCtx::empty();
  PermissionContext perms = PermissionContext::permissive();
  FrameContext fc;
  fc.screenshot = true;
  HostContext host{presence, perms, text, theme, false, Affine::identity(), fc};
  FrameRunner runner;
  // Lays out and draws one frame at the requested size into the probe's scene.
  runner.run(widget, state.doc(), Size{static_cast<f64>(w), static_cast<f64>(h)}, g_probe->scene,
             host);
  OffscreenRenderer r(w, h);
  std::vector<std::uint8_t> png = encode_png(r.render_resilient(g_probe->scene));
  // The PNG is written to a partial file and renamed into place.
  return shot::write_atomically(*req.output, png);
}

class ShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe = &probe_;
    cfg_.app_id = "test.app";
    // A failing scene sits between two good ones.
    cfg_.screenshot_scenes = {"one", "broken", "two"};
    cfg_.screenshot = test_shot_hook;
  }
  void TearDown() override { g_probe = nullptr; }
  zarn::testing::TempDir temp_{"zarn-ui-shot"};
  const fs::path dir_ = temp_ / "shots";  // made by the code under test
  ShotProbe probe_;
  LaunchConfig cfg_;
};

TEST_F(ShotTest, WritesThePngOfTheRequestedSizeThroughARename) {
  const fs::path out = dir_ / "nested" / "a.png";
  // The partial name is a dot, the file name, ".partial-" and the process id, placed in the
  // target's directory.
  EXPECT_EQ(shot::partial_path(out).filename().string(),
            ".a.png.partial-" + std::to_string(::getpid()));
  // A bare file name gets "." as its directory.
  EXPECT_EQ(shot::partial_path("b.png").parent_path(), fs::path("."));
  // The nested directory does not exist beforehand, so the run must create it.
  const int rc = launch::run_with_args(
      cfg_, {"--screenshot", "one", "--out", out.string(), "--size", "320x200"});
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(fs::exists(out));
  // Nothing is left beside it.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(out.parent_path())) {
    (void)e;
    ++entries;
  }
  // Only the PNG remains; the partial file was renamed away.
  EXPECT_EQ(entries, 1);
  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto px = decode_png_pixels(bytes);
  ASSERT_TRUE(px) << px.error().text();
  EXPECT_EQ(px->width, 320u);
  EXPECT_EQ(px->height, 200u);
  const Theme light = Theme::light();
  // Pixel probes: the header band and the background.
  EXPECT_EQ(ColorCompat::r(px->at(5, 5)), ColorCompat::r(light.colors.surface));
  EXPECT_EQ(ColorCompat::b(px->at(300, 150)), ColorCompat::b(light.colors.background));
  // The display list: which text, where, in which colour.
  auto run = probe_.scene.find_text("Inbox");
  ASSERT_TRUE(run);
  // The label is drawn at (20,30) at size 15.
  EXPECT_EQ(run->origin, (Point{20, 30}));
  EXPECT_EQ(run->color, light.colors.text);
  EXPECT_FLOAT_EQ(run->size, 15.0f);
  // Text pixels are inked in the text colour (dark on light).
  bool inked = false;
  // Searches a 40x18 box from the text origin for any pixel with red below 0.3.
  for (u32 x = 20; x < 60 && !inked; ++x) {
    for (u32 y = 30; y < 48; ++y) inked = inked || px->at(x, y).r < 0.3f;
  }
  EXPECT_TRUE(inked);
}

TEST_F(ShotTest, AllScenesGoToTheDirectoryAndAFailureIsReported) {
  ::testing::internal::CaptureStderr();
  // --text-scale applies to every scene in the run.
  const int rc = launch::run_with_args(cfg_, {"--screenshots", dir_.string(), "--text-scale", "2"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One failed scene makes the exit code 1, while the other scenes are still written.
  EXPECT_EQ(rc, 1);
  // The error names the failed scene in quotes, followed by the hook's message.
  EXPECT_NE(err.find("\"broken\" failed: this scene is broken"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(dir_ / "one.png"));
  EXPECT_TRUE(fs::exists(dir_ / "two.png"));
  ASSERT_EQ(probe_.requests.size(), 3u);
  EXPECT_EQ(*probe_.requests[2].scene, "two");
  EXPECT_FALSE(probe_.requests[2].size);  // the hook's default size applies
  EXPECT_FLOAT_EQ(*probe_.requests[2].text_scale, 2.0f);
}

TEST_F(ShotTest, FailedRenameKeepsTheTemporaryFileAndSaysWhy) {
  // The output path is a directory that is not empty: the rename fails.
  const fs::path out = dir_ / "taken";
  // A non-empty directory already occupies the target path.
  fs::create_directories(out / "inside");
  auto r = shot::write_atomically(out, std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::io);
  EXPECT_FALSE(r.error().text().empty());
  // The partial file is left behind after the failed rename.
  EXPECT_TRUE(fs::exists(shot::partial_path(out)));
}

TEST(Launch, NoDisplayNamesTheScreenshotOptions) {
  // With these unset, no display is found.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) ::unsetenv(v);
  LaunchConfig cfg;
  cfg.app_id = "test.app";
  bool built = false;
  cfg.root_widget = [&built]() -> std::unique_ptr<Widget> {
    built = true;
    return std::make_unique<testing::PanelWidget>();
  };
  ::testing::internal::CaptureStderr();
  const int rc = launch::run_with_args(cfg, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The run fails without a display, and its message also names the screenshot options.
  EXPECT_NE(rc, 0);
  EXPECT_NE(err.find("no display"), std::string::npos) << err;
  EXPECT_NE(err.find("--screenshot SCENE --out FILE"), std::string::npos) << err;
  EXPECT_NE(err.find("--screenshots DIR"), std::string::npos) << err;
  // The root widget factory is never called.
  EXPECT_FALSE(built);
}

TEST(Launch, RegistryHookRunsFirstAndReplacesDecoders) {
  LaunchConfig cfg;
  int calls = 0;
  cfg.register_actions = [&calls](App& app) {
    ++calls;
    auto dec = [](std::string_view, std::span<const std::uint8_t>) -> zarn_actions::DecodeResult {
      return std::unexpected(zarn_actions::ActionError(zarn_actions::ActionError::Refused{"test"}));
    };
    app.action_registry_mut().insert("chat.action", dec);
    // Inserting the same name twice keeps one entry.
    app.action_registry_mut().insert("chat.action", dec);
    EXPECT_EQ(app.action_registry().size(), 1u);
  };
  cfg.screenshot = [](const ShotRequest&) -> Result<void> { return {}; };
  // The hook ignores the unwritable output path and succeeds, so the exit code follows the hook's
  // result.
  EXPECT_EQ(launch::run_with_args(cfg, {"--screenshot", "x", "--out", "/dev/null/x.png"}), 0);
  // The registry hook ran exactly once.
  EXPECT_EQ(calls, 1);
}

TEST(SdlInput, PhysicalPixelsAndMotionBeforeButtons) {
  InputTranslator tr;
  std::vector<Event> out;
  SDL_Event ev{};
  ev.type = SDL_MOUSEMOTION;
  ev.motion.x = 10;
  ev.motion.y = 20;
  // Scale 2 doubles coordinates: (10,20) becomes (20,40).
  tr.translate(ev, 2.0, out);
  ev = SDL_Event{};
  ev.type = SDL_MOUSEBUTTONDOWN;
  ev.button.button = SDL_BUTTON_RIGHT;
  ev.button.x = 15;
  ev.button.y = 20;
  // The press at (15,20) differs from the last motion, so a move to (30,40) is emitted before it.
  tr.translate(ev, 2.0, out);
  ev.type = SDL_MOUSEBUTTONUP;
  // Two moves, the press and the release.
  tr.translate(ev, 2.0, out);  // same place: no motion first
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::get<PointerMoved>(out[0]).position, (Point{20, 40}));
  EXPECT_EQ(std::get<PointerMoved>(out[1]).position, (Point{30, 40}));
  EXPECT_EQ(std::get<PointerButton>(out[2]).button, PointerButtonKind::right);
  EXPECT_TRUE(std::get<PointerButton>(out[2]).pressed);
  EXPECT_FALSE(std::get<PointerButton>(out[3]).pressed);
}

TEST(SdlInput, KeysCarryNamedCodesTextAndModifiers) {
  InputTranslator tr;
  std::vector<Event> out;
  const auto key = [&](SDL_Keycode k, Uint16 mod, Uint32 type = SDL_KEYDOWN) {
    SDL_Event ev{};
    ev.type = type;
    ev.key.keysym.sym = k;
    ev.key.keysym.mod = mod;
    tr.translate(ev, 1.0, out);
  };
  key(SDLK_RETURN, KMOD_LSHIFT);
  key(SDLK_END, KMOD_RCTRL);
  key(SDLK_a, KMOD_LSHIFT);
  key(SDLK_SPACE, 0, SDL_KEYUP);
  key(SDLK_LSHIFT, KMOD_LSHIFT);  // modifier keys alone deliver nothing
  ASSERT_EQ(out.size(), 4u);
  const auto& enter = std::get<KeyEvent>(out[0]);
  // The numeric NamedKey values and modifier bits are fixed by these checks, so renumbering either
  // breaks them.
  EXPECT_EQ(static_cast<int>(*enter.named), 14);
  EXPECT_EQ(enter.modifiers.bits, 4u);
  const auto& end = std::get<KeyEvent>(out[1]);
  EXPECT_EQ(static_cast<int>(*end.named), 21);
  EXPECT_EQ(end.modifiers.bits, 0x20u);
  // Shift+a yields "A", and a space key-up still carries its text with released set.
  EXPECT_EQ(std::get<KeyEvent>(out[2]).text, "A");
  EXPECT_EQ(std::get<KeyEvent>(out[3]).text, " ");
  EXPECT_TRUE(std::get<KeyEvent>(out[3]).released);
  EXPECT_EQ(static_cast<int>(*named_key_for(SDLK_TAB)), 15);
  EXPECT_EQ(static_cast<int>(*named_key_for(SDLK_UP)), 20);
  EXPECT_EQ(static_cast<int>(*named_key_for(SDLK_ESCAPE)), 42);
  // The menu key, as keyboards name it either way, and F10 for Shift+F10.
  EXPECT_EQ(named_key_for(SDLK_APPLICATION), NamedKey::ContextMenu);
  EXPECT_EQ(named_key_for(SDLK_MENU), NamedKey::ContextMenu);
  EXPECT_EQ(named_key_for(SDLK_F10), NamedKey::F10);
  // Wheel up is positive (away from the newest message).
  SDL_Event w{};
  w.type = SDL_MOUSEWHEEL;
  w.wheel.y = 1;
  w.wheel.preciseY = 1.0f;
  out.clear();
  tr.translate(w, 1.0, out);
  // Wheel up gives a positive dy.
  EXPECT_GT(std::get<WheelEvent>(out.at(0)).dy, 0.0);
}

}  // namespace
}  // namespace zarn_ui
