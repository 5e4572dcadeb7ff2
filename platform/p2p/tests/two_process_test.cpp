/*
 * Runs the peer program as a child process and checks that frames and failures cross a real
 * process boundary over a loopback endpoint. Peer spawns the program with its standard output
 * piped back and hands out that output line by line, each read bounded by a deadline. The first
 * test reads the peer's ticket line, connects to it, sends frames on a one-way stream and waits
 * for the peer's RESULT line. The second test serves, lets the peer connect and print READY, then
 * kills it with SIGKILL and expects the blocked read to end with idle_timeout.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "frames.hpp"
#include "p2p/endpoint.hpp"

extern char** environ;

namespace zarn::p2p {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kAlpn = "zarn-chat-media/0";

// A child process running the peer program, with its standard output piped
// to us. Killed and reaped when dropped.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int fds[2];
    // When the pipe cannot be made, the constructor returns with pid_ still -1, so running()
    // reports false.
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // In the child, standard output becomes the pipe's write end and the read end is closed.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    std::string prog = ZARN_P2P_PEER;
    argv.push_back(prog.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv points into prog and args, which outlive this call.
    if (posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool running() const { return pid_ > 0; }

  // The next line of output, or "" after `timeout`.
  std::string line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{out_, POLLIN, 0};
      // A timed-out or interrupted poll loops back and recomputes what is left, so the wait still
      // ends at the deadline.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      // End of output or a read error also gives "", even with a partial line buffered.
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Setting pid_ to -1 keeps the destructor from signalling or reaping the child a second time.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

TEST(TwoProcesses, FramesCrossToAnotherProcessByItsTicket) {
  const int count = testing::kFrameCount;
  // The count and 11 are the same values passed to frame_sizes below.
  Peer peer({"serve", std::to_string(count), "11"});
  ASSERT_TRUE(peer.running());
  // The first line the peer prints is its ticket.
  std::string ticket = peer.line(10s);
  auto addr = parse_ticket(ticket);
  ASSERT_TRUE(addr) << ticket << ": " << addr.error().text();

  auto ep = Endpoint::bind(EndpointConfig::loopback());
  ASSERT_TRUE(ep);
  auto conn = ep->connect(*addr, kAlpn).wait();
  ASSERT_TRUE(conn) << conn.error().message;
  auto s = conn->open_uni();
  ASSERT_TRUE(s);
  auto err = testing::send_frames(*s, testing::frame_sizes(count, 11));
  ASSERT_FALSE(err) << err->message;
  ASSERT_TRUE(s->finish());
  // finish() ends the stream; the peer then prints its result, with a trailing space.
  EXPECT_EQ(peer.line(60s), "RESULT " + std::to_string(count) + " ");
}

TEST(TwoProcesses, KilledPeerEndsTheReaderAtTheIdleTimeout) {
  EndpointConfig config = EndpointConfig::loopback();
  // A short idle timeout lets the silence after the kill end the read well within the 10-second
  // wait below.
  config.idle_timeout = 800ms;
  auto ep = Endpoint::bind(config);
  ASSERT_TRUE(ep);
  std::promise<Error> result;
  std::promise<void> started;
  Router router(*ep);
  router.accept(std::string(kAlpn), [&](Connection c) {
    auto rs = c.accept_uni();
    if (!rs) {
      result.set_value(rs.error());
      return;
    }
    auto prefix = rs->read_exact(4);
    started.set_value();
    // The peer never sends this many bytes. A success is turned into an error whose code is not
    // idle_timeout, so the final check fails.
    auto r = rs->read_exact(1 << 20);
    result.set_value(r ? Error{Errc::invalid_config, "read succeeded"} : r.error());
  });
  ASSERT_TRUE(router.spawn());
  auto ticket = write_ticket(ep->addr());
  ASSERT_TRUE(ticket);
  Peer peer({"hang", *ticket});
  ASSERT_EQ(peer.line(10s), "READY");
  // The kill waits until the prefix has arrived, so the stream is known to be live.
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  peer.kill_now();  // no close reaches us: only silence
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  Error e = fut.get();
  EXPECT_EQ(e.code, Errc::idle_timeout) << e.message;
}

}  // namespace
}  // namespace zarn::p2p
