/*
 * Exercises the screenshot path. It reads the theme and reduced-motion settings from environment
 * variables and checks what render_scene draws for each scene name. It also checks that
 * floating-call collapse names freeze the controls' reveal, and that pictures in the attachment
 * scene are loaded before drawing. Last, render_screenshot must write whole, byte-identical PNG
 * files and report bad output paths as errors. Each ShotFiles test writes into its own temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/shots.hpp"
#include "app/startup.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "ui/offscreen.hpp"

using namespace chat;
using zarn::testing::ScopedEnv;

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a path that cannot be opened yields an empty vector, which
// the callers reject with ASSERT_FALSE(a.empty()).
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when at least one text run in the rendered scene contains the given text as a substring.
bool drew(const RenderedScene& r, std::string_view text) {
  return !r.scene.find_text_containing(text).empty();
}

TEST(Shots, ThemeAndMotionFromTheEnvironment) {
  struct ThemeCase {
    const char* value;
    zarn_ui::ThemeKind kind;
  };
  // Only the exact lowercase values pick a theme; "Light", a leading space and an unset variable
  // (nullptr, reported as "unset") all fall back to dark.
  const ThemeCase themes[] = {{"light", zarn_ui::ThemeKind::light},
                              {"high-contrast", zarn_ui::ThemeKind::high_contrast},
                              {"Light", zarn_ui::ThemeKind::dark},
                              {" light", zarn_ui::ThemeKind::dark},
                              {nullptr, zarn_ui::ThemeKind::dark}};
  for (const ThemeCase& c : themes) {
    // The ScopedEnv lives for one loop pass, so each case sees only its own value.
    ScopedEnv env("ZARN_SHOTS_THEME", c.value);
    EXPECT_EQ(shots_theme_from_env().kind, c.kind) << (c.value ? c.value : "unset");
  }
  struct MotionCase {
    const char* value;
    bool reduced;
  };
  // Only lowercase "1", "true" and "yes" turn reduced motion on; "TRUE", "on" and unset leave it
  // off.
  const MotionCase motions[] = {{"1", true},     {"true", true}, {"yes", true},
                                {"TRUE", false}, {"on", false},  {nullptr, false}};
  for (const MotionCase& c : motions) {
    ScopedEnv env("ZARN_SHOTS_REDUCE_MOTION", c.value);
    EXPECT_EQ(shots_reduce_motion_from_env(), c.reduced) << (c.value ? c.value : "unset");
  }
}

// Per scene, what the frame shows.
TEST(Shots, ScenesShowWhatTheyAreFor) {
  struct Case {
    const char* scene;
    std::vector<const char*> shown;
    std::vector<const char*> absent;
    // Optional check run on the app behind the rendered frame; empty for scenes judged only by
    // their text.
    std::function<void(const ChatApp&)> state;
  };
  // Each case lists the texts that must be drawn, those that must not be, and a state check;
  // "attach-loading" must not yet list a file that the ready "attach" scene shows.
  const Case cases[] = {
      {"context", {"Delete", "Archive / unarchive", "Rename", "Move up", "Move down"}, {}, {}},
      {"msgmenu",
       {"Edit message", "Pin / unpin", "Delete message", "Reply in thread", "Add reaction"},
       {},
       {}},
      {"attach",
       {"Share a file", "call-overlay-v3.png", "design-handoff.png", "83.0 KB", "129.4 KB"},
       {},
       {}},
      {"attach-loading", {"Loading attachments\xE2\x80\xA6"}, {"call-overlay-v3.png"}, {}},
      {"attach-error", {"Attachment import failed: file is unavailable"}, {}, {}},
      {"edit",
       {"Starting a huddle to walk through the grid", "Enter to save \xC2\xB7 Esc to cancel"},
       {},
       {}},
      {"composer", {"teh adress"}, {}, {}},
      {"history", {"\xE2\x86\x93 Jump to latest"}, {}, {}},
      {"starter",
       {},
       {},
       [](const ChatApp& a) {
         ASSERT_EQ(a.workspaces.size(), 1u);
         EXPECT_EQ(a.workspaces[0].id, "ws_home");
       }},
      {"people",
       {},
       {},
       [](const ChatApp& a) {
         EXPECT_FALSE(a.open_thread.has_value());
         EXPECT_EQ(a.right_flap.user_override, true);
       }},
      {"thread-narrow", {}, {}, [](const ChatApp& a) { EXPECT_EQ(a.open_thread, "m_concept"); }},
      {"narrow",
       {},
       {},
       [](const ChatApp& a) {
         EXPECT_FALSE(a.left_flap.effectively_open(a.left_compact));
         EXPECT_DOUBLE_EQ(main_column_left(a), a.own_rect.x0);
       }},
      {"call",
       {},
       {},
       [](const ChatApp& a) {
         EXPECT_TRUE(a.call.joined);
         EXPECT_TRUE(a.call.expanded);
         // A picture opens no device: what a camera delivers would make the
         // shot differ run to run.
         EXPECT_FALSE(a.call.camera);
         EXPECT_FALSE(a.call.microphone);
         EXPECT_FALSE(a.video_player.has_picture());
       }},
      {"no-such-scene", {}, {}, [](const ChatApp& a) { EXPECT_FALSE(a.call.joined); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    const RenderedScene r = render_scene(SceneRequest{c.scene});
    for (const char* t : c.shown) EXPECT_TRUE(drew(r, t)) << t;
    for (const char* t : c.absent) EXPECT_FALSE(drew(r, t)) << t;
    // The state check is only run when the case set one, because an empty std::function cannot be
    // called.
    if (c.state) c.state(*r.app);
  }
}

TEST(Shots, CollapseNamesFreezeTheReveal) {
  struct Case {
    const char* scene;
    float reveal;
    bool participants_open;
  };
  // The suffix decides the frozen reveal: 250 gives 0.75, 2000 gives 0 and "+0" gives 1; "x" and
  // "65536" leave the reveal at 1 with the participants still open.
  const Case cases[] = {{"floating-call-collapse-250", 0.75f, false},
                        {"floating-call-collapse-2000", 0.0f, false},
                        {"floating-call-collapse-+0", 1.0f, false},
                        {"floating-call-collapse-x", 1.0f, true},
                        {"floating-call-collapse-65536", 1.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    ChatApp app;
    // Each case starts from a fresh ChatApp, with the screenshot scene applied before the
    // floating-call scene.
    apply_screenshot_scene(app, c.scene);
    apply_floating_call_scene(app, c.scene);
    EXPECT_FLOAT_EQ(app.call.call_controls_reveal.value(), c.reveal);
    // A frozen reveal has no animation left, so the value checked above is what any later frame
    // would draw.
    EXPECT_FALSE(app.call.call_controls_reveal.is_animating());
    EXPECT_EQ(app.call.participants_open, c.participants_open);
    EXPECT_TRUE(app.call.placement.floats_outside_app()) << "every collapse name detaches";
  }
}

TEST(Shots, PreloadedPicturesAreDrawn) {
  const RenderedScene r = render_scene(SceneRequest{"attach"});
  // After an "attach" render the image loader is idle and each listed attachment is ready, so the
  // frame holds the pictures themselves.
  EXPECT_TRUE(r.app->images.is_idle());
  for (const PickerEntry& e : r.app->attachment_listing) {
    EXPECT_EQ(r.app->images.state(e.path), zarn_ui::ImageLoadState::ready) << e.path;
  }
}

// Each test gets a fresh temporary folder; dir is declared after temp, so it is initialised from
// an existing folder.
struct ShotFiles : ::testing::Test {
  zarn::testing::TempDir temp{"chat-shots"};
  const fs::path dir = temp.path();
};

TEST_F(ShotFiles, WrittenWholeAndTheSameEveryTime) {
  // The call scenes draw the call area (participants, the local tile, the
  // controls' reveal), where a clock or a device would show first.
  for (const char* scene : {"attach", "call", "collaboration", "floating-call-collapse-250"}) {
    SCOPED_TRACE(scene);
    const std::string file = std::string(scene) + ".png";
    // The "a" and "b" subfolders do not exist yet, so render_screenshot has to create the parent
    // folders; the two unset options are filled in by the small request below.
    zarn_ui::ShotRequest req{dir / "a" / file, scene, std::nullopt, std::nullopt};
    ASSERT_TRUE(render_screenshot(req).has_value());
    req.output = dir / "b" / file;
    ASSERT_TRUE(render_screenshot(req).has_value());
    const auto a = read_file(dir / "a" / file);
    const auto b = read_file(dir / "b" / file);
    ASSERT_FALSE(a.empty());
    // Two renders of the same scene must give identical bytes, including the call scenes noted
    // above.
    EXPECT_EQ(a, b) << "no clock or randomness in a shot";
    auto pixels = zarn_ui::decode_png_pixels(a);
    ASSERT_TRUE(pixels.has_value());
    // With no size given, the shot is 1280 by 800.
    EXPECT_EQ(pixels->width, 1280u);
    EXPECT_EQ(pixels->height, 800u);
  }
  // No file with ".partial-" in its name may be left anywhere under the folder once the shots are
  // written.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
  }

  // The last field sets the output size: 640 by 400 instead of the 1280 by 800 default, as the
  // decoded width and height show.
  zarn_ui::ShotRequest small{dir / "small.png", "people", 1.5f, std::pair{640u, 400u}};
  ASSERT_TRUE(render_screenshot(small).has_value());
  auto sp = zarn_ui::decode_png_pixels(read_file(dir / "small.png"));
  ASSERT_TRUE(sp.has_value());
  EXPECT_EQ(sp->width, 640u);
  EXPECT_EQ(sp->height, 400u);
}

TEST_F(ShotFiles, BadRequests) {
  // A default request has no output path and fails with exactly this message.
  EXPECT_EQ(render_screenshot(zarn_ui::ShotRequest{}).error().text(), "missing screenshot output");

  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  // The folder is left readable and enterable but not writable; root ignores these bits, so the
  // failure is only checked for other users.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = ::geteuid() == 0;
  auto r = render_screenshot(zarn_ui::ShotRequest{locked / "x.png", "compact", {}, {}});
  if (!root) {
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_FALSE(fs::exists(locked / "x.png"));
  }
  // Write access is restored so that the temporary folder can be removed afterwards.
  fs::permissions(locked, fs::perms::owner_all);
  // A path under a regular file cannot be made by anyone.
  std::ofstream(dir / "file") << "x";
  auto under_file =
      render_screenshot(zarn_ui::ShotRequest{dir / "file" / "x.png", "compact", {}, {}});
  ASSERT_FALSE(under_file.has_value());
  // A parent that is a regular file is reported with the io error code.
  EXPECT_EQ(under_file.error().code, zarn_ui::Errc::io);
  EXPECT_FALSE(under_file.error().text().empty());

  // No folder part: the current folder.
  const fs::path before = fs::current_path();
  // The working folder is restored before any ASSERT, because a failing ASSERT returns at once and
  // would leave the rest of the run in the temporary folder.
  fs::current_path(dir);
  auto here = render_screenshot(zarn_ui::ShotRequest{fs::path("here.png"), "compact", {}, {}});
  fs::current_path(before);
  ASSERT_TRUE(here.has_value());
  EXPECT_TRUE(fs::exists(dir / "here.png"));
}

}  // namespace
