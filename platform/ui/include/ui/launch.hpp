#pragma once

// Process entry: the command line, the live window with its frame loop, and
// headless screenshot requests.
//
//   PROGRAM                        opens the window (1280 x 800 unless the
//                                  window-size hook says otherwise)
//   PROGRAM --screenshot SCENE --out FILE [--size WxH] [--text-scale F]
//   PROGRAM --screenshots DIR [--size WxH] [--text-scale F]
//   PROGRAM --help

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/registry.hpp"
#include "ui/error.hpp"
#include "ui/geom.hpp"
#include "ui/persist.hpp"
#include "ui/widget.hpp"

namespace zarn_ui {

// One screenshot the toolkit asks the screenshot hook for.
struct ShotRequest {
  std::optional<std::filesystem::path> output;
  std::optional<std::string> scene;  // none: the empty name
  std::optional<f32> text_scale;
  std::optional<std::pair<u32, u32>> size;  // none: 1280 x 800
};

class App;

using RootWidgetFactory = std::function<std::unique_ptr<Widget>()>;
using ScreenshotHook = std::function<Result<void>(const ShotRequest&)>;
using ActionRegistryHook = std::function<void(App&)>;
using WindowSizeHook = std::function<std::pair<u32, u32>()>;
// Receives the app id and the toolkit's persistence options; returns the
// state holding the workspace document.
using PersistenceHook = std::function<State(std::string_view app_id, const persist::Options&)>;

// Exchange of the workspace document's changes with other running copies of
// the program (see docsync/exchange.hpp).
struct DocExchangeOptions {
  // Holds the exchange key and the ticket file.
  std::filesystem::path data_dir;
  // Comma-separated tickets of the copies to exchange with.
  std::string peers;
  // Comma-separated socket addresses the exchange listens on; empty: every
  // interface.
  std::string bind;
};

struct LaunchConfig {
  std::string app_id;
  // Four lists the toolkit reads: MIME types the app opens, URL schemes it
  // handles, search keywords and extra host permissions. Empty: none.
  std::vector<std::string> mime_types;
  std::vector<std::string> url_schemes;
  std::vector<std::string> search_keywords;
  std::vector<std::string> host_permissions;
  // Scene names rendered by --screenshots, in order.
  std::vector<std::string> screenshot_scenes;

  RootWidgetFactory root_widget;
  ScreenshotHook screenshot;
  ActionRegistryHook register_actions;
  WindowSizeHook window_size;
  PersistenceHook open_state;

  // Three flags: start full screen; save the document (and compact it) on
  // exit; keep an idle tick running while nothing happens.
  bool start_fullscreen = false;
  bool save_on_exit = true;
  bool idle_ticks = true;

  // Further optional entries.
  std::optional<std::string> window_title;  // none: the app id
  std::optional<u32> idle_tick_ms;          // none: 200 ms
  // The name --help and the error messages give the program; none: the app id.
  std::optional<std::string> program_name;
  // The application's environment variables listed by --help (before the
  // toolkit's own): name and what it does.
  std::vector<std::pair<std::string, std::string>> environment_help;
  // The live loop exchanges document changes with other copies; none: the
  // document stays in this copy.
  std::optional<DocExchangeOptions> doc_exchange;
  // Stops the live loop after this many frames (tests); none: runs until quit.
  std::optional<u64> max_frames;
};

// The running application as the hooks see it.
class App {
 public:
  explicit App(const LaunchConfig& config) : config_(config) {}
  // The payload-decoder registry: kind -> decoder.
  zarn_actions::PayloadDecoderRegistry& action_registry_mut() { return registry_; }
  const zarn_actions::PayloadDecoderRegistry& action_registry() const { return registry_; }
  const LaunchConfig& config() const { return config_; }

 private:
  const LaunchConfig& config_;
  zarn_actions::PayloadDecoderRegistry registry_;
};

namespace launch {

// What the command line asks for.
struct Command {
  enum class Kind : u8 { live, shot, shots, help };
  Kind kind = Kind::live;
  std::optional<std::string> scene;
  std::optional<std::filesystem::path> out;
  std::optional<std::filesystem::path> dir;
  std::optional<std::pair<u32, u32>> size;
  std::optional<f32> text_scale;
};

// Parses the arguments after the program name; an Errc::usage error for a bad
// one.
Result<Command> parse_command_line(const std::vector<std::string>& args);
// The --help text.
std::string usage(const LaunchConfig& config);

// Runs the application with the process's own command line; returns the exit
// status.
int run_or_exit(LaunchConfig config);
// The same with the given arguments (after the program name).
int run_with_args(LaunchConfig config, const std::vector<std::string>& args);

}  // namespace launch
}  // namespace zarn_ui
