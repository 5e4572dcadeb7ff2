#pragma once

// Screenshot mode: named scenes of the chat screen rendered offscreen into PNG
// files, and the same frame kept in process for tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/chat_app.hpp"
#include "ui/persist.hpp"
#include "ui/scene.hpp"
#include "ui/theme.hpp"

namespace chat {

// ZARN_SHOTS_THEME: exactly "light" or "high-contrast"; anything else dark.
zarn_ui::Theme shots_theme_from_env();
// ZARN_SHOTS_REDUCE_MOTION: exactly "1", "true" or "yes".
bool shots_reduce_motion_from_env();

// The view state of a scene, before the first frame. Unknown names get the
// default scene.
void apply_screenshot_scene(ChatApp& app, std::string_view scene);
// The call-window part of the floating-call scenes, after layout.
void apply_floating_call_scene(ChatApp& app, std::string_view scene);
// N of "floating-call-collapse-N": decimal digits (leading zeros allowed)
// with an optional leading "+", at most 65535; none for any other name.
std::optional<std::uint32_t> collapse_millis(std::string_view scene);
// Starts loading every image the first frame shows and waits (3 s at most).
void preload_screenshot_images(ChatApp& app);

// One scene drawn: the widget, its document and the display list.
struct RenderedScene {
  std::unique_ptr<ChatApp> app;
  zarn_ui::State state;
  zarn_ui::Scene scene;
  zarn_ui::u32 width = 1280;
  zarn_ui::u32 height = 800;
};

struct SceneRequest {
  std::string scene;
  zarn_ui::u32 width = 1280;
  zarn_ui::u32 height = 800;
  std::optional<float> text_scale;
  zarn_ui::Theme theme = zarn_ui::Theme::dark();
  bool reduced_motion = false;
};

// Builds the scene's widget and draws its one frame.
RenderedScene render_scene(const SceneRequest& request);

}  // namespace chat
