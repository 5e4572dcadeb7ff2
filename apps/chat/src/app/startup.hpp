#pragma once

// The program's entry: the launch record with its hooks.

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ui/launch.hpp"

namespace chat {

inline constexpr std::string_view kAppId = "so.zarn.chat";

// The named screenshot scenes, in order.
inline constexpr std::array<std::string_view, 21> kScreenshotScenes{
    "narrow",
    "history",
    "compact",
    "starter",
    "people",
    "thread-narrow",
    "collaboration",
    "context",
    "msgmenu",
    "attach",
    "attach-loading",
    "attach-error",
    "edit",
    "composer",
    "call",
    "share",
    "floating-call-attached",
    "floating-call",
    "floating-call-hover",
    "floating-call-returning",
    "floating-call-returned",
};

// The root-widget factory: the live ChatApp (of a document opened as
// `saving` says, see ChatApp::create).
std::unique_ptr<zarn_ui::Widget> build_root_widget();
std::unique_ptr<zarn_ui::Widget> build_root_widget(const zarn_ui::SaveStatus& saving);
// Registers the "chat.action" payload kind.
void register_actions(zarn_ui::App& app);
// (1280, 800), whatever the screen.
std::pair<zarn_ui::u32, zarn_ui::u32> default_window_size();
// The screenshot hook (shots.cpp).
zarn_ui::Result<void> render_screenshot(const zarn_ui::ShotRequest& request);

// The launch record as the program fills it.
zarn_ui::LaunchConfig make_launch_config();

}  // namespace chat
