#include "app/startup.hpp"

#include <cstdlib>

#include "app/chat_app.hpp"
#include "dispatch/dispatch.hpp"
#include "dispatch/persisted_state.hpp"
#include "doc/identity.hpp"

namespace chat {

std::unique_ptr<zarn_ui::Widget> build_root_widget() {
  return ChatApp::create();
}

std::unique_ptr<zarn_ui::Widget> build_root_widget(const zarn_ui::SaveStatus& saving) {
  return ChatApp::create(saving);
}

void register_actions(zarn_ui::App& app) {
  register_chat_action_kind(app.action_registry_mut());
}

std::pair<zarn_ui::u32, zarn_ui::u32> default_window_size() {
  return {1280, 800};
}

zarn_ui::LaunchConfig make_launch_config() {
  zarn_ui::LaunchConfig cfg;
  cfg.app_id = std::string(kAppId);
  cfg.program_name = "zarn-chat";
  for (std::string_view scene : kScreenshotScenes) cfg.screenshot_scenes.emplace_back(scene);
  // The root widget learns where the document stood when it was opened: a
  // copy whose data folder another copy holds writes nothing there.
  auto opened = std::make_shared<zarn_ui::SaveStatus>();
  cfg.root_widget = [opened] { return build_root_widget(*opened); };
  cfg.screenshot = render_screenshot;
  cfg.register_actions = register_actions;
  cfg.window_size = default_window_size;
  cfg.open_state = [opened](std::string_view app_id, const zarn_ui::persist::Options& options) {
    zarn_ui::State state = open_persisted_state(app_id, options);
    *opened = state.save_status();
    return state;
  };
  cfg.start_fullscreen = false;
  cfg.save_on_exit = true;
  cfg.idle_ticks = true;
  // The exchange key and ticket live beside the document in the data
  // directory; without one the document stays in this copy.
  if (auto dir = data_dir()) {
    const char* peers = std::getenv("ZARN_CHAT_PEERS");
    const char* bind = std::getenv("ZARN_CHAT_EXCHANGE_BIND");
    cfg.doc_exchange = zarn_ui::DocExchangeOptions{*dir, peers != nullptr ? peers : "",
                                                   bind != nullptr ? bind : ""};
  }
  cfg.environment_help = {
      {"ZARN_CHAT_DATA", "the data directory (workspace document and peer-id)"},
      {"ZARN_CHAT_ATTACH_DIR", "the directory the attachment picker lists (/var/workspace)"},
      {"ZARN_CHAT_PEERS", "tickets of other copies to exchange document changes with"},
      {"ZARN_CHAT_EXCHANGE_BIND", "addresses the document exchange listens on (every interface)"},
      {"ZARN_SHOTS_THEME", "screenshot theme: light, high-contrast, anything else dark"},
      {"ZARN_SHOTS_REDUCE_MOTION", "reduced motion in screenshots when 1, true or yes"},
  };
  return cfg;
}

}  // namespace chat
