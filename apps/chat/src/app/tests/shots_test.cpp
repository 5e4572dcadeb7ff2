// Screenshot mode in process: what each scene's display list holds, the
// environment switches, and the hook's request errors.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/shots.hpp"
#include "app/startup.hpp"
#include "ui/format.hpp"

namespace chat {
namespace {

namespace fs = std::filesystem;

bool has_text(const zarn_ui::Scene& scene, std::string_view part) {
  return !scene.find_text_containing(part).empty();
}

template <class T>
bool has_region(const ChatApp& app) {
  for (const HitRegion& r : app.hit_regions) {
    if (holds<T>(r.control)) return true;
  }
  return false;
}

RenderedScene render(std::string_view name) {
  SceneRequest req;
  req.scene = std::string(name);
  return render_scene(req);
}

struct SceneCase {
  std::string_view scene;
  std::function<void(const RenderedScene&)> check;
};

TEST(ShotScenes, EachSceneDrawsWhatItIsFor) {
  const std::vector<SceneCase> cases = {
      {"context",
       [](const RenderedScene& s) {
         for (std::string_view item :
              {"Delete", "Archive / unarchive", "Rename", "Move up", "Move down"}) {
           EXPECT_TRUE(s.scene.find_text(item)) << item;
         }
       }},
      {"msgmenu",
       [](const RenderedScene& s) {
         for (std::string_view item : {"Edit message", "Pin / unpin", "Delete message"}) {
           EXPECT_TRUE(s.scene.find_text(item)) << item;
         }
       }},
      {"attach",
       [](const RenderedScene& s) {
         EXPECT_TRUE(s.scene.find_text("Share a file"));
         EXPECT_TRUE(has_text(s.scene, "call-overlay-v3.png"));
         EXPECT_TRUE(has_text(s.scene, "design-handoff.png"));
         EXPECT_TRUE(s.scene.find_text(zarn_ui::format::bytes(84992)));
         EXPECT_TRUE(s.scene.find_text(zarn_ui::format::bytes(132480)));
         EXPECT_TRUE(has_region<ctl::AttachPick>(*s.app));
       }},
      {"attach-loading",
       [](const RenderedScene& s) {
         EXPECT_TRUE(has_text(s.scene, "Loading attachments\xE2\x80\xA6"));
         EXPECT_FALSE(has_text(s.scene, "No attachments"));
         EXPECT_FALSE(has_region<ctl::AttachPick>(*s.app));
       }},
      {"attach-error",
       [](const RenderedScene& s) {
         const auto runs = s.scene.find_text_containing("Attachment import failed");
         ASSERT_EQ(runs.size(), 1u);
         EXPECT_EQ(runs[0].color, zarn_ui::Theme::dark().colors.busy);
       }},
      {"edit",
       [](const RenderedScene& s) {
         EXPECT_TRUE(has_text(s.scene, "That's the one."));
         EXPECT_TRUE(s.scene.find_text("Enter to save \xC2\xB7 Esc to cancel"));
       }},
      {"composer", [](const RenderedScene& s) { EXPECT_TRUE(has_text(s.scene, "teh adress")); }},
      {"history",
       [](const RenderedScene& s) {
         EXPECT_TRUE(s.scene.find_text("\xE2\x86\x93 Jump to latest"));
         EXPECT_TRUE(has_region<ctl::JumpToLatest>(*s.app));
       }},
      {"starter", [](const RenderedScene& s) { EXPECT_EQ(s.app->workspaces.size(), 1u); }},
      {"people",
       [](const RenderedScene& s) {
         EXPECT_TRUE(s.scene.find_text("People") || s.scene.find_text("Collaborators"));
         EXPECT_FALSE(s.scene.find_text("Thread"));
       }},
      {"thread-narrow",
       [](const RenderedScene& s) {
         EXPECT_TRUE(s.scene.find_text("Thread"));
         EXPECT_TRUE(has_region<ctl::CloseThread>(*s.app));
       }},
      {"narrow", [](const RenderedScene& s) { EXPECT_FALSE(has_region<ctl::Channel>(*s.app)); }},
      {"compact", [](const RenderedScene& s) { EXPECT_TRUE(has_region<ctl::Channel>(*s.app)); }},
      {"floating-call-collapse-250",
       [](const RenderedScene& s) {
         EXPECT_TRUE(s.app->call.joined);
         EXPECT_FLOAT_EQ(s.app->call_controls_reveal.value(), 0.75f);
       }},
      {"floating-call-collapse-2000",
       [](const RenderedScene& s) {
         EXPECT_TRUE(s.app->call.joined);
         EXPECT_FLOAT_EQ(s.app->call_controls_reveal.value(), 0.0f);
       }},
  };
  for (const SceneCase& c : cases) {
    SCOPED_TRACE(c.scene);
    const RenderedScene s = render(c.scene);
    EXPECT_FALSE(s.scene.empty());
    c.check(s);
  }
}

// Every named scene draws a frame that closes all its layers.
TEST(ShotScenes, EveryNamedSceneDraws) {
  for (std::string_view name : kScreenshotScenes) {
    SCOPED_TRACE(name);
    const RenderedScene s = render(name);
    EXPECT_FALSE(s.scene.empty());
    EXPECT_EQ(s.scene.open_layers(), 0);
  }
}

// Images the attachment picker lists are loaded before the frame, so their
// thumbnails show the picture rather than the placeholder glyph.
TEST(ShotScenes, PreloadedPickerImagesAreDrawn) {
  const RenderedScene s = render("attach");
  int images = 0;
  for (const zarn_ui::Command& c : s.scene.commands()) {
    if (c.kind == zarn_ui::CommandKind::image && c.image) ++images;
  }
  EXPECT_GE(images, 2);
  EXPECT_FALSE(s.scene.find_text("\xF0\x9F\x96\xBC"));  // the placeholder glyph
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ShotEnvironment, ThemeIsReadExactly) {
  const struct {
    const char* value;
    zarn_ui::Theme expected;
  } cases[] = {
      {"light", zarn_ui::Theme::light()}, {"high-contrast", zarn_ui::Theme::high_contrast()},
      {"Light", zarn_ui::Theme::dark()},  {" light", zarn_ui::Theme::dark()},
      {"", zarn_ui::Theme::dark()},       {nullptr, zarn_ui::Theme::dark()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("ZARN_SHOTS_THEME", c.value);
    EXPECT_EQ(shots_theme_from_env().colors.background, c.expected.colors.background);
    EXPECT_EQ(shots_theme_from_env().colors.text, c.expected.colors.text);
  }
}

TEST(ShotEnvironment, ReducedMotionIsReadExactly) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {
      {"1", true},   {"true", true}, {"yes", true}, {"TRUE", false},
      {"on", false}, {"0", false},   {"", false},   {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("ZARN_SHOTS_REDUCE_MOTION", c.value);
    EXPECT_EQ(shots_reduce_motion_from_env(), c.expected);
  }
}

TEST(ShotRequests, MissingOutputIsAnError) {
  zarn_ui::ShotRequest request;
  request.scene = "narrow";
  const auto r = render_screenshot(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "missing screenshot output");
}

}  // namespace
}  // namespace chat
