#pragma once

// Drives participant programs (call_peer.cpp): starts each with its own data
// directory and a loopback-only media endpoint, sends commands, reads the
// answers, carries document changes between them. Each process is killed and
// reaped by pid when its handle goes.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace chat::calls {

using namespace std::chrono_literals;

class CallPeer {
 public:
  // Starts `program` with ZARN_CHAT_DATA = `data_dir`, a desktop session (so
  // the peer-to-peer transport starts) and the media endpoint on 127.0.0.1.
  // Each "NAME=value" of `overrides` replaces that variable (a private
  // session bus and PipeWire, for a peer that shares its screen).
  CallPeer(const std::string& program, const std::filesystem::path& data_dir,
           const std::vector<std::string>& overrides = {}) {
    std::filesystem::create_directories(data_dir);
    std::vector<std::string> set = {
        "ZARN_CHAT_DATA=" + data_dir.string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zarn-call-test",
        "ZARN_CHAT_MEDIA_BIND=127.0.0.1:0", "WAYLAND_DISPLAY",
        // The camera is GStreamer's test picture.
        "ZARN_CHAT_TEST_SOURCES=1"};
    auto name_of = [](std::string_view v) { return v.substr(0, v.find('=')); };
    for (const std::string& o : overrides) {
      std::erase_if(set, [&](const std::string& d) { return name_of(d) == name_of(o); });
      set.push_back(o);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (std::ranges::any_of(set,
                              [&](const std::string& d) { return name_of(d) == name_of(v); })) {
        continue;
      }
      env.emplace_back(v);
    }
    // A name without "=" is only removed.
    for (const std::string& d : set) {
      if (d.find('=') != std::string::npos) env.push_back(d);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  CallPeer(const CallPeer&) = delete;
  CallPeer& operator=(const CallPeer&) = delete;
  ~CallPeer() {
    kill_now();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Sends SIGTERM and waits up to `timeout` for the process to end; how long
  // it took, or nothing when it was still running (it is then killed).
  std::optional<std::chrono::milliseconds> terminate(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    while (std::chrono::steady_clock::now() - start < timeout) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      }
      std::this_thread::sleep_for(1ms);
    }
    kill_now();
    return std::nullopt;
  }

  // Sends one command and gives its answer line ("" on a time-out).
  std::string ask(const std::string& command, std::chrono::milliseconds timeout = 60s) {
    send(command);
    return line(timeout);
  }

  void send(const std::string& command) {
    std::string text = command + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line of output, or "" after `timeout`.
  std::string line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  std::string id() {
    const std::string a = ask("id");
    return a.starts_with("ID ") ? a.substr(3) : "";
  }

  // The numbers of a "stats" answer by key ("pictures.<sender>" gives the count).
  std::map<std::string, std::uint64_t> stats() { return parse_stats(ask("stats")); }

  static std::map<std::string, std::uint64_t> parse_stats(const std::string& answer) {
    std::map<std::string, std::uint64_t> out;
    std::istringstream in(answer);
    std::string item;
    in >> item;  // STATS
    while (in >> item) {
      const auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      out[item.substr(0, eq)] = std::strtoull(item.c_str() + eq + 1, nullptr, 10);
    }
    return out;
  }

  // The picture size a "stats" answer gives for a sender's camera (or, with
  // "screens.", screen), "WxH".
  std::string picture_size(const std::string& sender, const std::string& kind = "pictures.") {
    std::istringstream in(ask("stats"));
    std::string item;
    const std::string key = kind + sender + "=";
    while (in >> item) {
      if (item.starts_with(key)) return item.substr(item.find(':') + 1);
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The stats of several peers, asked of all at once: each answers between
// its own frames, so a round costs the slowest answer rather than the sum
// of them (a loaded machine takes a while over each).
inline std::vector<std::map<std::string, std::uint64_t>> stats_of(
    const std::vector<CallPeer*>& peers) {
  for (CallPeer* p : peers) p->send("stats");
  std::vector<std::map<std::string, std::uint64_t>> out;
  for (CallPeer* p : peers) out.push_back(CallPeer::parse_stats(p->line(60s)));
  return out;
}

// Carries `from`'s new document changes to each of `to`.
inline bool carry_changes(CallPeer& from, const std::vector<CallPeer*>& to) {
  const std::string changes = from.ask("changes");
  if (!changes.starts_with("CHANGES")) return false;
  bool ok = true;
  for (CallPeer* p : to) ok = p->ask("merge" + changes.substr(7)) == "OK" && ok;
  return ok;
}

// Polls `condition` every 50 ms for at most `limit`.
template <class F>
bool wait_for(F&& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

}  // namespace chat::calls
