/*
 * Starts and controls child processes for end-to-end tests that run against an Xvfb display.
 * Child::spawn launches a program with posix_spawnp, with standard input from /dev/null and,
 * optionally, given descriptors as its fd 3 and standard output. Child owns the pid and stops and
 * reaps it when it is destroyed or assigned over. run_command and XServer::start both read a
 * child's pipe under one deadline and give the wait for exit only the time left. XServer keeps the
 * Xvfb child and its ":N" display string, which xdotool passes as DISPLAY and request_close opens
 * through Xlib.
 */
#include "x_session.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace chat::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into `v`'s strings, so the result is only usable while `v` lives unchanged;
// the trailing nullptr ends the array as argv and envp require.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Both ends of a pipe, closed when dropped.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of spawned children; a dup2 in the spawn actions makes a copy
    // at fd 1 or 3 without the flag, so only that copy survives exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  // The parent must drop its write end, or the reader never sees end of file when the child exits
  // and waits out the whole deadline.
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    close_write();
  }
};

// Reads from `fd` until end of file or the deadline.
std::string read_until(int fd, Clock::time_point deadline, bool stop_at_newline = false) {
  std::string out;
  char buf[4096];
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // duration_cast truncates, so 0.4 ms left becomes 0; the clamp to 1 makes poll still wait
    // briefly instead of returning at once.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The check covers the whole buffer, so bytes after the newline from the same read are kept.
    if (stop_at_newline && out.find('\n') != std::string::npos) break;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // An empty segment, as in "a::b", yields an empty dir, so the candidate is the bare name
    // relative to the working directory.
    const std::filesystem::path dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    const auto candidate = dir / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    // Overridden names are dropped here and re-added below only when they hold a value. For
    // example, {"DISPLAY": ":5"} replaces any DISPLAY with DISPLAY=:5, while a nullopt removes it.
    if (!overrides.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// --- Child -----------------------------------------------------------------------------------

std::optional<Child> Child::spawn(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, int fd3, int out_fd) {
  if (argv.empty()) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return Child(pid);
}

// The moved-from object holds -1, so its destructor stops nothing.
Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (running()) stop(SIGTERM);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Child::~Child() {
  if (running()) stop(SIGTERM);
}

std::optional<int> Child::wait_exit(Millis limit) {
  if (!running()) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG polls without blocking, and the 10 ms sleep bounds how far past `limit` a wait can
    // run.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    // A failure other than EINTR, such as ECHILD, means waiting again cannot succeed, so the pid
    // is forgotten.
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(10));
  }
}

int Child::stop(int sig, Millis limit) {
  if (!running()) return -1;
  // The local copy keeps the SIGKILL target even after a failed wait_exit has cleared pid_.
  const pid_t pid = pid_;
  ::kill(pid, sig);
  if (auto status = wait_exit(limit)) return *status;
  ::kill(pid, SIGKILL);
  if (auto status = wait_exit(Millis(5000))) return *status;
  pid_ = -1;  // not reaped: nothing more can be done from here
  return -1;
}

// --- commands --------------------------------------------------------------------------------

RunResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      Millis limit) {
  RunResult result;
  Pipe out;
  if (!out.open()) return result;
  auto child = Child::spawn(argv, env, -1, out.write);
  // Closing the write end before the spawn check ensures the parent's copy is dropped on both
  // paths.
  out.close_write();
  if (!child) return result;
  const auto deadline = Clock::now() + limit;
  // Draining output until end of file first keeps the child from blocking on a full pipe; the
  // child's exit closes the last write end.
  result.out = read_until(out.read, deadline);
  const auto left =
      std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
  if (auto status = child->wait_exit(left); status && WIFEXITED(*status)) {
    result.status = WEXITSTATUS(*status);
  } else {
    // A timeout or a death by signal leaves status at -1. For a child already reaped, stop returns
    // at once.
    child->stop(SIGKILL);
  }
  return result;
}

// --- XServer ---------------------------------------------------------------------------------

std::optional<XServer> XServer::start(Millis limit) {
  Pipe ready;
  if (!ready.open()) return std::nullopt;
  // Xvfb picks a free display and writes its number to fd 3 once it accepts
  // clients.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto child = Child::spawn(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
      environment_with({}), ready.write, devnull);
  if (devnull >= 0) ::close(devnull);
  ready.close_write();
  if (!child) return std::nullopt;
  // Xvfb keeps fd 3 open while it runs, so reading to end of file would use the whole limit;
  // stopping at the newline avoids that.
  const std::string number = read_until(ready.read, Clock::now() + limit, true);
  std::string digits;
  // Only digits before the first newline count, so "12\n" becomes ":12".
  for (char c : number) {
    if (c >= '0' && c <= '9') digits += c;
    if (c == '\n') break;
  }
  if (digits.empty()) return std::nullopt;  // the child is stopped as it goes
  return XServer(std::move(*child), ":" + digits);
}

std::optional<std::string> XServer::xdotool(const std::vector<std::string>& args,
                                            Millis limit) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_command(argv, environment_with({{"DISPLAY", display_}}), limit);
  // A nonzero exit, or -1 for a kill or timeout, discards any output.
  if (r.status != 0) return std::nullopt;
  return std::move(r.out);
}

bool XServer::request_close(unsigned long window) const {
  // Each call opens its own connection and closes it before returning.
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return false;
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask and no propagation, the event goes to the client that created the
  // window. The nonzero result only means the request was sent, not that the window closed.
  const Status sent = XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return sent != 0;
}

}  // namespace chat::e2e
