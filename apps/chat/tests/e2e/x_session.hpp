#pragma once

// A real X server for end-to-end tests: Xvfb on a display it picks itself,
// programs started in it by pid, xdotool for pointer and keyboard input and
// the window manager's close request. Every wait is bounded and every child
// is stopped by its pid when its owner goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace chat::e2e {

using Millis = std::chrono::milliseconds;

// Where a program named without a folder is found on PATH; none when absent.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// The environment of this process with `overrides` applied: a value sets the
// variable, none removes it.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& overrides);

// A child process, stopped (SIGTERM, then SIGKILL) and reaped when dropped.
class Child {
 public:
  Child() = default;
  // Starts `argv` (found on PATH) with `env` and standard input from
  // /dev/null; `fd3` and `out_fd`, when not -1, become the child's fd 3 and
  // standard output.
  static std::optional<Child> spawn(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, int fd3 = -1,
                                    int out_fd = -1);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits for the exit; its wait status, or none when the time ran out (the
  // child then keeps running).
  std::optional<int> wait_exit(Millis limit);
  // Sends `sig` and reaps the child within `limit` (SIGKILL after it).
  int stop(int sig, Millis limit = Millis(3000));

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

struct RunResult {
  int status = -1;  // exit status, -1 when it did not exit normally in time
  std::string out;
};

// Runs a command to its end within `limit`, with its standard output.
RunResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      Millis limit);

// Xvfb on a free display, with a screen larger than the program's window.
class XServer {
 public:
  static std::optional<XServer> start(Millis limit);
  const std::string& display() const { return display_; }
  pid_t pid() const { return child_.pid(); }

  // xdotool with this display; its output, or none when it failed.
  std::optional<std::string> xdotool(const std::vector<std::string>& args,
                                     Millis limit = Millis(10000)) const;
  // The window manager's close request (WM_DELETE_WINDOW) to `window`.
  bool request_close(unsigned long window) const;

 private:
  XServer(Child child, std::string display)
      : child_(std::move(child)), display_(std::move(display)) {}
  Child child_;
  std::string display_;
};

}  // namespace chat::e2e
