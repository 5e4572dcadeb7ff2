// The call scenes of screenshot mode, drawn as a screenshot frame draws them
// (sync, layout, the floating-call part, the widget, the floating surface)
// in the dark, light and high-contrast themes, with camera and screen
// pictures, and replayed by cairo.

#include <gtest/gtest.h>

#include <string>

#include "app/shots.hpp"
#include "app/tests/call/call_setup.hpp"
#include "app/tests/whole_window.hpp"
#include "call/call_layout.hpp"
#include "doc/seeds.hpp"
#include "ui/offscreen.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace chat {
namespace {

using testing::call_picture;

// Builds one screenshot frame for a scene name and theme. The constructor sets up the call state,
// then syncs, lays out and applies the named floating-call scene, and only then draws. The
// window's draw and the floating surface's content are recorded into the same scene, so checks on
// `scene` see both together.
struct Shot {
  WorkspaceDoc doc;
  std::unique_ptr<ChatApp> app = ChatApp::for_screenshot();
  zarn_ui::TextRenderer text;
  zarn_ui::Scene scene;

  Shot(std::string_view name, const zarn_ui::Theme& theme) {
    app->open_thread.reset();
    app->right_flap.user_override = false;
    app->call.enter_call("c_huddle");
    // Only "call" and "share" expand the call; every floating-call scene keeps it collapsed.
    app->call.expanded = name == "call" || name == "share";
    app->call.sharing_screen = name == "share";
    // Two remote camera pictures, which is why the expanded scenes must record at least two image
    // commands.
    for (const char* user : {"u_lena", "u_otto"}) {
      app->call.camera_frames[user] =
          std::make_shared<const CameraPicture>(call_picture(120, 64, 48));
    }
    // The local screen picture; in "share" it is drawn in place of the placeholder text, which is
    // why that text must be absent there.
    app->call.screen_frames[app->local_person.id] = call_picture(60, 320, 200);
    app->sync(doc);
    testing::lay_out(*app);
    apply_floating_call_scene(*app, name);
    text.set_text_scale(theme.text_scale);
    zarn_ui::FrameContext fc;
    fc.screenshot = true;
    app->draw(scene, zarn_ui::Affine{}, text, theme, fc);
    // The surface content goes into the same scene as the window's draw; its hit regions are
    // collected and then thrown away.
    zarn_ui::SurfaceDrawContext ctx{scene, zarn_ui::Affine{}, text, theme, fc};
    std::vector<zarn_ui::SurfaceHitRegion> hits;
    app->surface_content(ctx, hits);
  }
  // Counts the image commands in the recorded scene, whichever draw recorded them.
  std::size_t images() const {
    std::size_t n = 0;
    for (const auto& c : scene.commands()) n += c.kind == zarn_ui::CommandKind::image;
    return n;
  }
};

TEST(CallScenes, RenderInEveryTheme) {
  const zarn_ui::Theme themes[] = {zarn_ui::Theme::dark(), zarn_ui::Theme::light(),
                                   zarn_ui::Theme::high_contrast()};
  const char* scenes[] = {"call",
                          "share",
                          "floating-call-attached",
                          "floating-call",
                          "floating-call-hover",
                          "floating-call-returning",
                          "floating-call-returned",
                          "floating-call-collapse-250"};
  for (const zarn_ui::Theme& theme : themes) {
    for (const char* name : scenes) {
      SCOPED_TRACE(name);
      Shot shot(name, theme);
      const std::string scene = name;
      const bool floating = scene.starts_with("floating-call");
      if (floating) {
        EXPECT_TRUE(shot.scene.find_text("Leave").has_value());
        // find_text_containing returns every matching run, so a size of one demands a single "in
        // call" summary across the window and the surface together.
        EXPECT_TRUE(shot.scene.find_text_containing("in call").size() == 1u);
      } else {
        EXPECT_TRUE(shot.scene.find_text("Collapse").has_value());
        EXPECT_GE(shot.images(), 2u);  // the pictures of Lena and Otto
      }
      if (scene == "share") {
        EXPECT_TRUE(shot.scene.find_text("Live \xC2\xB7 Your screen").has_value());
        EXPECT_TRUE(shot.scene.find_text_containing("sharing your screen").empty());  // a picture
      }
      // The return value of render_resilient is not checked; the test only asks that no command
      // was skipped while replaying.
      zarn_ui::OffscreenRenderer renderer(1280, 800);
      (void)renderer.render_resilient(shot.scene);
      EXPECT_EQ(renderer.last_skipped(), 0u);
    }
  }
}

TEST(CallScenes, FloatingCallStates) {
  const zarn_ui::Theme theme = zarn_ui::Theme::dark();
  {
    Shot s("floating-call", theme);
    EXPECT_TRUE(s.app->call.placement.floats_outside_app());
    ASSERT_EQ(s.app->surfaces().size(), 1u);
    EXPECT_NEAR(floating_call_rect(*s.app).x0, 760.0, 1e-6);
  }
  {
    Shot s("floating-call-hover", theme);
    const auto leave = s.scene.find_text("Leave");
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->color, zarn_ui::kWhite);  // the hovered danger button
  }
  {
    Shot s("floating-call-attached", theme);
    EXPECT_FALSE(s.app->call.placement.floats_outside_app());
    EXPECT_TRUE(s.app->surfaces().empty());
  }
  {
    Shot s("floating-call-returned", theme);
    EXPECT_FALSE(s.app->call.placement.floats_outside_app());
  }
  {
    Shot s("floating-call-collapse-250", theme);
    EXPECT_FALSE(s.app->call.participants_open);
    // 250 ms into the collapse, the participant list is closed and the controls' reveal stands at
    // 0.75. At 2000 ms it has reached 0.
    EXPECT_FLOAT_EQ(s.app->call.call_controls_reveal.value(), 0.75f);
    EXPECT_TRUE(s.scene.find_text_containing("\xE2\x96\xB8 4 in call").size() == 1u);
  }
  struct Case {
    const char* name;
    std::optional<unsigned> millis;
  };
  // Pins how collapse_millis reads the suffix after "floating-call-collapse-". It takes decimal
  // digits, with at most one leading '+' and any number of leading zeros, up to 65535. So
  // "0000250" gives 250 and "65536" gives nothing. Empty, sign-only, negative, doubly signed,
  // non-digit and overlong suffixes give nothing.
  const Case cases[] = {{"floating-call-collapse-250", 250},
                        {"floating-call-collapse-+2000", 2000},
                        {"floating-call-collapse-65535", 65535},
                        {"floating-call-collapse-65536", std::nullopt},
                        {"floating-call-collapse-x", std::nullopt},
                        {"floating-call-collapse-", std::nullopt},
                        {"floating-call-collapse--5", std::nullopt},
                        {"floating-call-collapse-+", std::nullopt},
                        {"floating-call-collapse-++5", std::nullopt},
                        {"floating-call-collapse-0000250", 250},
                        {"floating-call-collapse-00000000065535", 65535},
                        {"floating-call-collapse-99999999999999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(collapse_millis(c.name), c.millis) << c.name;
  {
    Shot s("floating-call-collapse-2000", theme);
    EXPECT_FLOAT_EQ(s.app->call.call_controls_reveal.value(), 0.0f);
  }
  {
    // With an unreadable suffix the list stays open and the window still floats outside the app,
    // unlike the 250 ms collapse.
    Shot s("floating-call-collapse-x", theme);
    EXPECT_TRUE(s.app->call.participants_open);
    EXPECT_TRUE(s.app->call.placement.floats_outside_app());
  }
}

}  // namespace
}  // namespace chat
