#pragma once

// What the programs the multi-process tests start have in common: a headless
// ChatApp driven line by line on standard input, answering on standard
// output, with a transport wrapper that watches the frames passing.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/transport.hpp"

namespace chat::testing {

// One answer line on standard output, flushed at once.
inline void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What the loop of a driven process calls.
struct DrivenLoop {
  // One command line; false ends the loop.
  std::function<bool(const std::string&)> command;
  // Runs every `period`, start to start; one that overran is followed at
  // once, never by a burst of catching up.
  std::function<void()> tick;
  std::chrono::milliseconds period{20};
  // When set, a byte on this descriptor (written by another thread) calls
  // `wake` between ticks.
  int wake_fd = -1;
  std::function<void()> wake;
  // When set, asked each turn of the loop; true ends it.
  std::function<bool()> done;
};

// Runs until a command ends it or standard input closes (the driver went
// away); the process's exit status.
inline int run_driven(const DrivenLoop& loop) {
  using Clock = std::chrono::steady_clock;
  std::string pending;
  auto next_tick = Clock::now();
  for (;;) {
    // Rounded up: a wait cut short by the rounding would end just before the
    // tick and spin on the descriptors until it is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
    pollfd p[2] = {{0, POLLIN, 0}, {loop.wake_fd, POLLIN, 0}};
    const nfds_t count = loop.wake_fd >= 0 ? 2 : 1;
    const int ready = ::poll(p, count, static_cast<int>(std::max<long long>(wait.count(), 0)));
    if (loop.done && loop.done()) return 0;
    if (ready > 0 && count == 2 && (p[1].revents & POLLIN) != 0) {
      char buf[256];
      (void)!::read(loop.wake_fd, buf, sizeof buf);
      loop.wake();
    }
    if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[65536];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!loop.command(line)) return 0;
      }
    }
    if (const auto now = Clock::now(); now >= next_tick) {
      next_tick = std::max(next_tick + loop.period, now);
      loop.tick();
    }
  }
}

// Hands every call on to the window's own transport; a test's wrapper
// overrides what it watches.
class ForwardingTransport : public MediaTransport {
 public:
  explicit ForwardingTransport(std::unique_ptr<MediaTransport> inner) : inner_(std::move(inner)) {}

  bool is_networked() const override { return inner_->is_networked(); }
  std::string local_ticket() const override { return inner_->local_ticket(); }
  bool connect(std::string_view ticket) override { return inner_->connect(ticket); }
  void publish_kind(MediaKind kind) override { inner_->publish_kind(kind); }
  void unpublish_kind(MediaKind kind) override { inner_->unpublish_kind(kind); }
  void add_participant(MediaParticipant p) override { inner_->add_participant(std::move(p)); }
  void set_call_members(std::span<const CallMember> members) override {
    inner_->set_call_members(members);
  }
  bool send_frame(MediaFrame frame) override { return inner_->send_frame(std::move(frame)); }
  std::vector<MediaFrame> drain_received() override { return inner_->drain_received(); }
  std::vector<std::string> take_video_losses() override { return inner_->take_video_losses(); }
  void set_receive_wake(std::function<void()> wake) override {
    inner_->set_receive_wake(std::move(wake));
  }
  void set_audio_sink(std::shared_ptr<ReceivedAudioSink> sink) override {
    inner_->set_audio_sink(std::move(sink));
  }

 protected:
  MediaTransport& inner() { return *inner_; }

 private:
  std::unique_ptr<MediaTransport> inner_;
};

}  // namespace chat::testing
