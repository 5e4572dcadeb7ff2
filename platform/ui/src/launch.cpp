/*
 * Parses the command line and starts the program in one of three modes: help text, offscreen
 * screenshots or a live window. run_or_exit reads the process's own arguments and passes them to
 * run_with_args. That function parses them into a Command and prints usage on a parse error.
 * Otherwise it builds the App and registers its actions, then either renders screenshots through
 * the config's screenshot hook or opens the persisted state and hands over to run_live. Exit codes
 * are 0 for success, 1 when the program cannot run, and 2 for bad arguments.
 */
#include "ui/launch.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/error.hpp"
#include "base/log.hpp"
#include "live.hpp"

namespace zarn_ui::launch {
namespace {

constexpr u32 kMaxShotSide = 16384;

// Accepts WIDTHxHEIGHT with x in either case; for example "1920X1080" gives {1920, 1080}. Each
// side must be digits only, with no sign or spaces, between 1 and kMaxShotSide; a second x, as in
// "1x2x3", fails the height parse.
Result<std::pair<u32, u32>> parse_size(std::string_view v) {
  const auto x = v.find_first_of("xX");
  if (x == std::string_view::npos)
    return fail(Errc::usage, "--size wants WIDTHxHEIGHT, got " + std::string(v));
  u32 w = 0, h = 0;
  const auto a = std::from_chars(v.data(), v.data() + x, w);
  const auto b = std::from_chars(v.data() + x + 1, v.data() + v.size(), h);
  // The ptr checks reject trailing text such as "800px", which from_chars alone would accept by
  // stopping at the p.
  if (a.ec != std::errc{} || a.ptr != v.data() + x || b.ec != std::errc{} ||
      b.ptr != v.data() + v.size() || w == 0 || h == 0 || w > kMaxShotSide || h > kMaxShotSide) {
    return fail(Errc::usage,
                "--size wants WIDTHxHEIGHT with each side 1 to 16384, got " + std::string(v));
  }
  return std::pair{w, h};
}

// For example "1.5" passes, while "0", "-1", "4.5", "nan" and "2x" are all rejected.
Result<f32> parse_scale(std::string_view v) {
  float f = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), f);
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size() || !std::isfinite(f) || f <= 0.0f ||
      f > 4.0f) {
    return fail(Errc::usage,
                "--text-scale wants a number above 0 and at most 4, got " + std::string(v));
  }
  return f;
}

// The file holds the arguments separated by NUL bytes, with one after the last. For
// "prog\0--help\0" the loop yields "prog" and "--help" and stops at the end, so no empty trailing
// argument appears. An unreadable file gives an empty list.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

std::string program(const LaunchConfig& cfg) {
  return cfg.program_name.value_or(cfg.app_id);
}

// Builds one request for --screenshot, or one per configured scene written to DIR/SCENE.png for
// --screenshots. Every request is tried even after a failure, and the result is 1 if any failed.
int run_shots(const LaunchConfig& cfg, const Command& cmd) {
  const std::string prog = program(cfg);
  if (!cfg.screenshot) {
    std::fprintf(stderr, "%s: this program renders no screenshots\n", prog.c_str());
    return 1;
  }
  std::vector<ShotRequest> requests;
  if (cmd.kind == Command::Kind::shot) {
    requests.push_back(ShotRequest{cmd.out, cmd.scene, cmd.text_scale, cmd.size});
  } else {
    for (const std::string& scene : cfg.screenshot_scenes) {
      requests.push_back(ShotRequest{*cmd.dir / (scene + ".png"), scene, cmd.text_scale, cmd.size});
    }
  }
  int failed = 0;
  for (const ShotRequest& r : requests) {
    auto ok = cfg.screenshot(r);
    if (!ok) {
      ++failed;
      std::fprintf(stderr, "%s: screenshot \"%s\" failed: %s\n", prog.c_str(),
                   r.scene.value_or("").c_str(), ok.error().text().c_str());
    }
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

// Options may be written "--opt value" or "--opt=value". Only arguments starting with "--" are
// split at "=", so "-h=x" is reported as unknown. --help returns at once and ignores everything
// after it.
Result<Command> parse_command_line(const std::vector<std::string>& args) {
  Command cmd;
  bool shot = false, shots = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string opt = args[i];
    std::optional<std::string> inline_value;
    if (opt.rfind("--", 0) == 0) {
      if (auto eq = opt.find('='); eq != std::string::npos) {
        inline_value = opt.substr(eq + 1);
        opt = opt.substr(0, eq);
      }
    }
    // Takes the inline value if there is one, else consumes the next argument by advancing i, so
    // that argument is never read as an option.
    const auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return fail(Errc::usage, opt + " needs a value");
      return args[++i];
    };
    if (opt == "--help" || opt == "-h") {
      cmd.kind = Command::Kind::help;
      return cmd;
    } else if (opt == "--screenshot") {
      cmd.scene = ZARN_TRY(value());
      shot = true;
    } else if (opt == "--screenshots") {
      std::string v = ZARN_TRY(value());
      if (v.empty()) return fail(Errc::usage, "--screenshots needs a directory");
      shots = true;
      cmd.dir = v;
    } else if (opt == "--out") {
      std::string v = ZARN_TRY(value());
      if (v.empty()) return fail(Errc::usage, "--out needs a file name");
      cmd.out = v;
    } else if (opt == "--size") {
      cmd.size = ZARN_TRY(parse_size(ZARN_TRY(value())));
    } else if (opt == "--text-scale") {
      cmd.text_scale = ZARN_TRY(parse_scale(ZARN_TRY(value())));
    } else {
      // Reports args[i] rather than opt, so the "=value" part appears in the message.
      return fail(Errc::usage, "unknown argument: " + args[i]);
    }
  }
  // The modes are checked after the loop, so option order does not matter: "--out a.png
  // --screenshot home" is a valid single shot.
  if (shot && shots) return fail(Errc::usage, "--screenshot and --screenshots do not go together");
  if (shot) {
    if (!cmd.out) return fail(Errc::usage, "--screenshot needs --out FILE");
    cmd.kind = Command::Kind::shot;
  } else if (shots) {
    if (cmd.out) return fail(Errc::usage, "--out goes with --screenshot, not --screenshots");
    cmd.kind = Command::Kind::shots;
  } else {
    // Without a screenshot mode these options are rejected rather than silently ignored.
    if (cmd.out || cmd.size || cmd.text_scale) {
      return fail(Errc::usage,
                  "--out, --size and --text-scale go with --screenshot or --screenshots");
    }
    cmd.kind = Command::Kind::live;
  }
  return cmd;
}

std::string usage(const LaunchConfig& cfg) {
  const std::string prog = program(cfg);
  std::string u;
  u += "Usage:\n";
  u += "  " + prog + "                  open the window\n";
  u += "  " + prog + " --screenshot SCENE --out FILE [--size WxH] [--text-scale F]\n";
  u += "                             render one scene into a PNG file, without a window\n";
  u += "  " + prog + " --screenshots DIR [--size WxH] [--text-scale F]\n";
  u += "                             render every named scene into DIR/SCENE.png\n";
  u += "  " + prog + " --help           show this text\n";
  u += "\nOptions:\n";
  u += "  --size WxH        image size in pixels (default 1280x800)\n";
  u += "  --text-scale F    text and interface scale, above 0 and at most 4 (default 1)\n";
  if (!cfg.screenshot_scenes.empty()) {
    u += "\nScenes:";
    // col starts at 7, the width of "Scenes:". A scene that would push the line past 78 columns
    // starts a new, indented line.
    std::size_t col = 7;
    for (const std::string& s : cfg.screenshot_scenes) {
      if (col + s.size() + 1 > 78) {
        u += "\n ";
        col = 1;
      }
      u += " " + s;
      col += s.size() + 1;
    }
    u += "\n";
  }
  u += "\nEnvironment:\n";
  // The application's variables (its hooks read them), then the toolkit's.
  std::vector<std::pair<std::string, std::string>> env = cfg.environment_help;
  env.emplace_back("ZARN_THEME", "theme of the window: light, dark (default) or high-contrast");
  env.emplace_back("ZARN_LOG", "log level: debug, info, warn (default), error or off");
  env.emplace_back("SDL_VIDEODRIVER", "the window system driver (for example x11, wayland, dummy)");
  // Names are padded to 28 columns so the descriptions line up; a longer name gets two spaces
  // instead.
  for (const auto& [name, what] : env) {
    std::string line = "  " + name;
    if (line.size() < 28)
      line.resize(28, ' ');
    else
      line += "  ";
    u += line + what + "\n";
  }
  return u;
}

int run_with_args(LaunchConfig cfg, const std::vector<std::string>& args) {
  const std::string prog = program(cfg);
  auto cmd = parse_command_line(args);
  if (!cmd) {
    std::fprintf(stderr, "%s: %s\n%s", prog.c_str(), cmd.error().text().c_str(),
                 usage(cfg).c_str());
    return 2;
  }
  if (cmd->kind == Command::Kind::help) {
    std::fputs(usage(cfg).c_str(), stdout);
    return 0;
  }
  App app(cfg);
  // Decoders first: nothing may decode an action payload before them.
  if (cfg.register_actions) cfg.register_actions(app);
  if (cmd->kind == Command::Kind::shot || cmd->kind == Command::Kind::shots) {
    return run_shots(cfg, *cmd);
  }
  // The display is only checked for the live mode, so screenshots run with no display set.
  if (!display_available()) {
    std::fprintf(stderr,
                 "%s: no display is available (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                 "Screenshots need none: %s --screenshot SCENE --out FILE, or %s --screenshots "
                 "DIR (see --help).\n",
                 prog.c_str(), prog.c_str(), prog.c_str());
    return 1;
  }
  const persist::Options options;
  // Uses the config's open_state hook when one is given, else the persist layer, with default
  // options. An open message is only logged as a warning and the run continues.
  State state =
      cfg.open_state ? cfg.open_state(cfg.app_id, options) : persist::open(cfg.app_id, options);
  if (!state.open_message().empty()) zarn::log::warn(state.open_message());
  return run_live(cfg, app, state);
}

// Reads the arguments of this process itself, so the caller passes none.
int run_or_exit(LaunchConfig config) {
  return run_with_args(std::move(config), process_args());
}

}  // namespace zarn_ui::launch
