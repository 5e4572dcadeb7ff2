// The floating call window dragged out of a live window under Xvfb, driven
// by xdotool like a person would: past the threshold it becomes a top-level
// window of its own; a return request (Escape in it) brings it back.

#include <SDL.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/whole_window.hpp"
#include "ui/launch.hpp"
#include "ui/persist.hpp"

extern char** environ;

namespace chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every bound is generous: X, the app and xdotool share a loaded machine.
#if defined(ZARN_SANITIZE)
constexpr int kSlow = 3;
#else
constexpr int kSlow = 1;
#endif

bool have(const char* program) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a command and returns its standard output (none when it fails).
std::optional<std::string> run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) out += buf.data();
  const int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

// The first mapped window whose name is exactly `name`, polled for a while.
std::optional<std::string> find_window(const std::string& name, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + kSlow * wait;
  do {
    if (auto out = run("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null")) {
      const auto end = out->find('\n');
      if (!out->empty()) return out->substr(0, end);
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

struct Placed {
  std::string id;
  int x = 0;
  int y = 0;
};

// The mapped window named `name` and where it lies, once `placed` holds for
// it. A window can be found before X can answer for its geometry, or before
// it has been moved where it goes, so both are polled.
template <class F>
std::optional<Placed> find_placed(const std::string& name, std::chrono::milliseconds wait,
                                  F&& placed) {
  const auto until = std::chrono::steady_clock::now() + kSlow * wait;
  do {
    if (auto id = find_window(name, 0ms)) {
      if (auto geometry = run("xdotool getwindowgeometry --shell " + *id + " 2>/dev/null")) {
        Placed p{*id};
        if (std::sscanf(geometry->c_str(), "WINDOW=%*d\nX=%d\nY=%d", &p.x, &p.y) == 2 &&
            placed(p)) {
          return p;
        }
      }
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

bool gone(const std::string& name, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + kSlow * wait;
  do {
    if (!run("xdotool search --name '^" + name + "$' 2>/dev/null")) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

class Xvfb {
 public:
  // The server picks a free display itself and writes its number once it
  // accepts connections, so a display left over by another program is never
  // taken for ours.
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd",   fd,          "-screen",
                                     "0",    "1600x1000x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const bool spawned =
        ::posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (!spawned) {
      pid_ = 0;
      ::close(fds[0]);
      return false;
    }
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + kSlow * 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty() || c != '\n') return false;
    display_ = ":" + number;
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

TEST(CallWindowLive, DragsOutIntoItsOwnWindowAndReturns) {
  if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
#ifdef ZARN_SANITIZE
  // Real X input through SDL's X11 driver; the sanitized build is too slow for
  // the window manager-free drag to keep pace, and X's own libraries leak by
  // design. The release pass runs it.
  GTEST_SKIP() << "runs in the release build only";
#endif
  Xvfb x;
  ASSERT_TRUE(x.start());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  const fs::path dir = fs::temp_directory_path() / ("chat_detach_" + std::to_string(::getpid()));
  fs::remove_all(dir);

  zarn_ui::LaunchConfig cfg;
  cfg.app_id = "so.zarn.chat.test";
  cfg.window_title = "chat-detach-test";
  cfg.save_on_exit = false;
  cfg.window_size = [] { return std::pair<zarn_ui::u32, zarn_ui::u32>{1000, 700}; };
  cfg.open_state = [&dir](std::string_view app_id, const zarn_ui::persist::Options& o) {
    return zarn_ui::persist::open_migrating(app_id, o, dir / "workspace.crdt");
  };
  cfg.root_widget = []() -> std::unique_ptr<zarn_ui::Widget> {
    auto app = ChatApp::new_seeded();
    app->call.camera_off = true;
    app->call.enter_call("c_huddle");
    return app;
  };
  int status = -1;
  std::thread loop([&] { status = zarn_ui::launch::run_with_args(cfg, {}); });
  struct Quit {
    std::thread& loop;
    ~Quit() {
      SDL_Event q{};
      q.type = SDL_QUIT;
      while (loop.joinable()) {
        SDL_PushEvent(&q);
        loop.join();
      }
    }
  } quit{loop};

  const auto main_window = find_placed("chat-detach-test", 30s, [](const Placed&) { return true; });
  ASSERT_TRUE(main_window);
  const int wx = main_window->x;
  const int wy = main_window->y;

  // The header of the attached call window (the picture's slot, 40 above).
  const Rect content = attached_call_rect(Rect{0, 0, 1000, 700});
  const int hx = wx + static_cast<int>(content.center().x);
  const int hy = wy + static_cast<int>(content.y0 - 25.0);
  std::string drag = "xdotool mousemove " + std::to_string(hx) + " " + std::to_string(hy) +
                     " sleep 0.2 mousedown 1 sleep 0.2";
  for (int step = 1; step <= 12; ++step) {
    drag +=
        " mousemove " + std::to_string(hx + 50 * step) + " " + std::to_string(hy) + " sleep 0.05";
  }
  // A window that is placed may not have drawn its first frame yet on a busy
  // machine, and a drag that starts before it is lost: drag again until the
  // call window comes out.
  std::optional<std::string> detached;
  const auto deadline = std::chrono::steady_clock::now() + 60s * kSlow;
  while (!detached && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(run(drag));
    detached = find_window("Active call", 5s);
    ASSERT_TRUE(run("xdotool mouseup 1"));
  }
  ASSERT_TRUE(detached) << "no second top-level window appeared";
  // It lies outside the app's window, where the pointer took it.
  const auto outside =
      find_placed("Active call", 20s, [&](const Placed& p) { return p.x > wx + 600; });
  EXPECT_TRUE(outside) << "the detached window is not where the pointer took it";

  // A return request brings it back into the app.
  ASSERT_TRUE(run("xdotool windowfocus --sync " + *detached + " key Escape"));
  EXPECT_TRUE(gone("Active call", 20s)) << "the detached window stayed";
  EXPECT_TRUE(find_window("chat-detach-test", 10s).has_value());
  (void)status;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace chat
