/*
 * Tests for Endpoint, Router, Connection and the stream handles over loopback UDP. Most tests bind
 * two endpoints, register a handler for one protocol name on a Router over the listening one,
 * spawn it, then dial from the other and open a unidirectional stream. The handler runs on another
 * thread and hands its outcome back through a promise, which the test waits on with a deadline.
 * Other tests check dial errors, the fds and threads left after a failed dial, bounds under
 * replayed or stalled handshakes sent from raw UDP sockets, and what waiting handles see when a
 * peer or endpoint goes away.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/threads.hpp"
#include "frames.hpp"
#include "p2p/endpoint.hpp"

namespace zarn::p2p {
namespace {

using namespace std::chrono_literals;
using testing::frame_sizes;
using testing::kFrameCount;
using testing::receive_frames;
using testing::send_frames;

constexpr std::string_view kAlpn = "zarn-chat-media/0";

// A view into the string's own storage, with no copy, so the string must outlive the span; the
// literals passed here always do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Uses ADD_FAILURE, not ASSERT_*, because the fatal assertions can only return from functions that
// return void.
Endpoint bind_loopback(std::chrono::milliseconds handshake = 5000ms,
                       std::chrono::milliseconds idle = 10000ms) {
  EndpointConfig config = EndpointConfig::loopback();
  config.handshake_timeout = handshake;
  config.idle_timeout = idle;
  auto e = Endpoint::bind(config);
  if (!e) ADD_FAILURE() << e.error().message;
  return std::move(*e);
}

// The result is only compared between two calls, so the "." and ".." entries and the fd held by
// opendir itself cancel out. A directory that cannot be opened counts as 0.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The port must be a real one handed out by the system, not the 0 that was asked for.
TEST(Endpoint, BindGivesAFreshIdAndTheLoopbackAddress) {
  Endpoint a = bind_loopback();
  Endpoint b = bind_loopback();
  EXPECT_TRUE(is_endpoint_id(a.id()));
  EXPECT_NE(a.id(), b.id());
  EndpointAddr addr = a.addr();
  EXPECT_EQ(addr.id, a.id());
  ASSERT_EQ(addr.addrs.size(), 1u);
  const auto* ip = std::get_if<IpAddr>(&addr.addrs[0]);
  ASSERT_NE(ip, nullptr);
  EXPECT_TRUE(ip->addr.starts_with("127.0.0.1:"));
  EXPECT_NE(ip->addr, "127.0.0.1:0");

  // Three configs the endpoint must refuse: a host name instead of a numeric address, an empty
  // bind list, and a zero handshake timeout.
  EndpointConfig bad_addr = EndpointConfig::loopback();
  bad_addr.bind_addrs = {"localhost:0"};
  EndpointConfig no_addr = EndpointConfig::loopback();
  no_addr.bind_addrs.clear();
  EndpointConfig no_timeout = EndpointConfig::loopback();
  no_timeout.handshake_timeout = 0ms;
  for (const EndpointConfig& c : {bad_addr, no_addr, no_timeout}) {
    auto e = Endpoint::bind(c);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, Errc::invalid_config) << e.error().message;
  }
}

TEST(Endpoint, FramesUpToTheLimitArriveInOrderAndIntact) {
  Endpoint a = bind_loopback();
  Endpoint b = bind_loopback();
  // A fixed seed, so the reader can rebuild the same size list and check each frame on its own.
  const auto sizes = frame_sizes(kFrameCount, 7);
  // Error text (empty on success) and the count of good frames, carried from the handler thread.
  std::promise<std::pair<std::string, std::size_t>> result;
  Router router(b);
  router.accept(std::string(kAlpn), [&](Connection c) {
    // The accepting side must see the dialler by the id it was bound with.
    if (c.remote_id() != a.id()) {
      result.set_value({"the dialling endpoint is not known by its id", 0});
      return;
    }
    auto rs = c.accept_uni();
    if (!rs) {
      result.set_value({"accept: " + rs.error().message, 0});
      return;
    }
    std::size_t count = 0;
    std::string err = receive_frames(*rs, sizes, &count);
    result.set_value({err, count});
  });
  // As in every test here, handlers are registered before spawn.
  ASSERT_TRUE(router.spawn());

  auto conn = a.connect(b.addr(), kAlpn).wait();
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn->remote_id(), b.id());
  auto ss = conn->open_uni();
  ASSERT_TRUE(ss) << ss.error().message;
  auto err = send_frames(*ss, sizes);
  ASSERT_FALSE(err) << err->message;
  // finish ends the stream, so receive_frames sees end_of_stream and returns an empty text.
  ASSERT_TRUE(ss->finish());
  auto fut = result.get_future();
  // ASSERT on a bounded wait, so a stuck handler fails the test instead of blocking fut.get for
  // ever.
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto [text, count] = fut.get();
  EXPECT_EQ(text, "");
  EXPECT_EQ(count, sizes.size());
  EXPECT_TRUE(ss->wait_acknowledged());
}

// The writer lets go of stream and connection right after finishing: the
// endpoint still delivers every byte before it closes the connection.
TEST(Endpoint, ReleasedConnectionDeliversEverythingFirst) {
  Endpoint a = bind_loopback();
  Endpoint b = bind_loopback();
  // Three frames of the largest size, about 2 MiB each.
  const std::vector<std::size_t> sizes(3, testing::kMaxFrame);
  std::promise<std::pair<std::string, std::size_t>> result;
  Router router(b);
  router.accept(std::string(kAlpn), [&](Connection c) {
    auto rs = c.accept_uni();
    std::size_t count = 0;
    std::string err = rs ? receive_frames(*rs, sizes, &count) : rs.error().message;
    result.set_value({err, count});
  });
  ASSERT_TRUE(router.spawn());
  {
    auto conn = a.connect(b.addr(), kAlpn).wait();
    ASSERT_TRUE(conn) << conn.error().message;
    auto ss = conn->open_uni();
    ASSERT_TRUE(ss);
    ASSERT_FALSE(send_frames(*ss, sizes));
    ASSERT_TRUE(ss->finish());
  }
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto [text, count] = fut.get();
  EXPECT_EQ(text, "");
  EXPECT_EQ(count, sizes.size());
}

// A reader that falls behind holds the writer back through the flow-control
// windows and the send buffer; nothing is dropped or reordered meanwhile.
TEST(Endpoint, SlowReaderHoldsTheWriterBackWithoutLoss) {
  Endpoint a = bind_loopback();
  Endpoint b = bind_loopback();
  // 40 frames of 1 MiB: more than the windows and the send buffer together.
  const std::vector<std::size_t> sizes(40, 1u << 20);
  std::promise<std::pair<std::string, std::size_t>> result;
  std::atomic<bool> writer_done{false};
  std::atomic<bool> writer_was_held{false};
  Router router(b);
  router.accept(std::string(kAlpn), [&](Connection c) {
    auto rs = c.accept_uni();
    // The handler holds off reading, so the writer fills the windows and the send buffer.
    std::this_thread::sleep_for(300ms);
    // If the writer has not yet returned from send_frames 300 ms in, flow control held it back.
    writer_was_held = !writer_done.load();
    std::size_t count = 0;
    std::string err = rs ? receive_frames(*rs, sizes, &count) : rs.error().message;
    result.set_value({err, count});
  });
  ASSERT_TRUE(router.spawn());
  auto conn = a.connect(b.addr(), kAlpn).wait();
  ASSERT_TRUE(conn) << conn.error().message;
  auto ss = conn->open_uni();
  ASSERT_TRUE(ss);
  ASSERT_FALSE(send_frames(*ss, sizes));
  // Set only once every frame has been handed to the stream.
  writer_done = true;
  ASSERT_TRUE(ss->finish());
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto [text, count] = fut.get();
  EXPECT_EQ(text, "");
  EXPECT_EQ(count, sizes.size());
  EXPECT_TRUE(writer_was_held.load());
}

TEST(Endpoint, Ipv6LoopbackCarriesAStream) {
  EndpointConfig config = EndpointConfig::loopback();
  config.bind_addrs = {"[::1]:0"};
  auto a = Endpoint::bind(config);
  auto b = Endpoint::bind(config);
  // Skips rather than fails where the host has no IPv6 loopback.
  if (!a || !b) GTEST_SKIP() << "no IPv6 loopback here";
  std::promise<std::string> got;
  Router router(*b);
  router.accept(std::string(kAlpn), [&](Connection c) {
    auto rs = c.accept_uni();
    // Three bytes, matching "six".
    auto bytes = rs ? rs->read_exact(3) : std::unexpected(rs.error());
    got.set_value(bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().message);
  });
  ASSERT_TRUE(router.spawn());
  EndpointAddr addr = b->addr();
  ASSERT_EQ(addr.addrs.size(), 1u);
  EXPECT_TRUE(std::get<IpAddr>(addr.addrs[0]).addr.starts_with("[::1]:"));
  auto conn = a->connect(addr, kAlpn).wait();
  ASSERT_TRUE(conn) << conn.error().message;
  auto ss = conn->open_uni();
  ASSERT_TRUE(ss && ss->write_all(bytes_of("six")) && ss->finish());
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "six");
}

TEST(Endpoint, DialFailuresAreToldApart) {
  Endpoint a = bind_loopback();
  Endpoint b = bind_loopback();
  std::atomic<int> handled{0};
  Router router(b);
  router.accept(std::string(kAlpn), [&](Connection) { ++handled; });
  ASSERT_TRUE(router.spawn());

  // The right address with another endpoint's id: the pinned key differs.
  EndpointAddr wrong_id = b.addr();
  // The address is b's, but the id is a's, so the key that b presents does not match the one
  // pinned by the id.
  wrong_id.id = a.id();
  auto r = a.connect(wrong_id, kAlpn).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::peer_key_mismatch) << r.error().message;

  // A protocol nobody registered.
  r = a.connect(b.addr(), "zarn-other/1").wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::alpn_refused) << r.error().message;

  // No address at all, or only relays: nothing to dial.
  EndpointAddr relay_only{b.id(), {RelayAddr{"https://relay.invalid"}}};
  r = a.connect(relay_only, kAlpn).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::no_usable_address);

  // The endpoint still serves the right dial afterwards.
  r = a.connect(b.addr(), kAlpn).wait();
  ASSERT_TRUE(r) << r.error().message;
  r->close();
  // Only the last, successful dial may reach the handler; the refused ones must not.
  EXPECT_EQ(handled.load() <= 1, true);
}

TEST(Endpoint, UnreachableAddressFailsInTimeAndLeavesNothingBehind) {
  // Baselines are taken before any socket or endpoint in this test exists.
  const std::size_t threads_before = zarn::testing::thread_count();
  const std::size_t fds_before = count_entries("/proc/self/fd");
  {
    // A loopback port nobody listens on.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(fd);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));

    // A 400 ms handshake timeout, so the test's bounds below sit around it.
    Endpoint a = bind_loopback(400ms);
    Endpoint other = bind_loopback();
    auto start = std::chrono::steady_clock::now();
    auto r = a.connect(EndpointAddr{other.id(), {IpAddr{target}}}, kAlpn).wait();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::handshake_timeout) << r.error().message;
    // At least 300 ms: the dial waited close to its timeout and did not fail early.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
  // After the scope both endpoints are gone, and every fd and thread they made must be too.
  EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
  EXPECT_EQ(zarn::testing::thread_count(), threads_before);
}

// A UDP socket bound to a loopback address, closed when it goes.
class LoopbackUdp {
 public:
  // Binds port 0 on the given address. ok_ is false if socket or bind failed; addr_ is built in
  // either case.
  explicit LoopbackUdp(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &sin.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    // "ip:port", the same form the endpoint addresses use.
    addr_ = std::string(ip) + ":" + std::to_string(ntohs(sin.sin_port));
  }
  ~LoopbackUdp() {
    if (fd_ >= 0) ::close(fd_);
  }
  // No copies, so the fd is closed once only.
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  const std::string& addr() const { return addr_; }

  // Datagrams that arrive within `wait`.
  std::vector<std::vector<std::uint8_t>> drain(std::chrono::milliseconds wait) {
    std::vector<std::vector<std::uint8_t>> out;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      std::vector<std::uint8_t> b(65536);
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n <= 0) break;
      b.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(b));
    }
    return out;
  }
  // Send errors are ignored.
  void send_to(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& b) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string addr_;
};

// Client Initials meant for `server`, as someone watching the network could
// capture them: `count` of them, each of its own connection attempt.
std::vector<std::vector<std::uint8_t>> capture_initials(const Endpoint& server, std::size_t count) {
  LoopbackUdp capture("127.0.0.3");
  EXPECT_TRUE(capture.ok());
  Endpoint client = bind_loopback(3000ms);
  std::vector<Connecting> attempts;
  // Retransmissions of one attempt share a DCID and are counted once.
  std::set<std::vector<std::uint8_t>> seen_dcids;
  std::vector<std::vector<std::uint8_t>> initials;
  while (initials.size() < count) {
    for (int i = 0; i < 50; ++i) {
      attempts.push_back(
          client.connect(EndpointAddr{server.id(), {IpAddr{capture.addr()}}}, kAlpn));
    }
    for (auto& d : capture.drain(50ms)) {
      // Long header: flags, version, DCID length, DCID.
      if (d.size() < 1200 || (d[0] & 0x80) == 0) continue;
      // Byte 5 is the DCID length, and the DCID follows from byte 6.
      std::vector<std::uint8_t> dcid(d.begin() + 6, d.begin() + 6 + d[5]);
      if (seen_dcids.insert(dcid).second && initials.size() < count) {
        initials.push_back(std::move(d));
      }
    }
    // Stops after 4 × count dials even if short; the caller asserts the count.
    if (attempts.size() > 4 * count) break;
  }
  return initials;
}

// Captured Initials replayed in bulk from one address, or spread over many,
// open no lasting handshakes beyond a small bound: a dial from another
// address still gets through at once.
TEST(Endpoint, AFloodOfReplayedInitialsKeepsNoOneElseOut) {
  // Replays 1100 Initials, each from a separate captured attempt.
  constexpr std::size_t kReplayed = 1100;
  struct Case {
    const char* what;
    int senders;  // loopback addresses 127.0.1.1 onwards
  };
  for (const Case c : {Case{"one address", 1}, Case{"a hundred addresses", 100}}) {
    Endpoint server = bind_loopback(10000ms);
    Router router(server);
    router.accept(std::string(kAlpn), [](Connection) {});
    ASSERT_TRUE(router.spawn());
    // Captured with this server's id, so each Initial is one the server would take as a fresh
    // handshake.
    const auto initials = capture_initials(server, kReplayed);
    ASSERT_EQ(initials.size(), kReplayed);

    // Splits "host:port" at the last colon.
    const auto ip = std::get<IpAddr>(server.addr().addrs.at(0)).addr;
    const std::string host = ip.substr(0, ip.rfind(':'));
    const auto port = static_cast<std::uint16_t>(std::stoi(ip.substr(ip.rfind(':') + 1)));
    std::vector<std::unique_ptr<LoopbackUdp>> senders;
    for (int i = 0; i < c.senders; ++i) {
      senders.push_back(
          std::make_unique<LoopbackUdp>(("127.0.1." + std::to_string(i + 1)).c_str()));
      ASSERT_TRUE(senders.back()->ok());
    }
    for (std::size_t i = 0; i < initials.size(); ++i) {
      // Round robin: with 100 senders, each sends 11 of the 1100.
      senders[i % senders.size()]->send_to(host, port, initials[i]);
      if (i % 100 == 99) std::this_thread::sleep_for(5ms);  // within the socket buffer
    }

    Endpoint dialer = bind_loopback();
    // wait_for returns an empty optional when there is no result within the second, which the next
    // line asserts.
    auto dial = dialer.connect(server.addr(), kAlpn).wait_for(1000ms);
    ASSERT_TRUE(dial.has_value()) << c.what << ": no answer within a second";
    ASSERT_TRUE(*dial) << c.what << ": " << dial->error().message;
    (*dial)->close();
  }
}

// Clients that answer Retries but never finish their handshakes, all behind
// one address, hold no more than a bounded share of the server: a dial from
// another address still gets through.
TEST(Endpoint, HandshakesLeftPendingFromOneAddressAreBounded) {
  // A long handshake timeout, so stalled handshakes are not simply timed out during the test.
  Endpoint server = bind_loopback(10000ms);
  Router router(server);
  router.accept(std::string(kAlpn), [](Connection) {});
  ASSERT_TRUE(router.spawn());
  const auto ip = std::get<IpAddr>(server.addr().addrs.at(0)).addr;
  sockaddr_in server_sin{};
  server_sin.sin_family = AF_INET;
  // The server's address, parsed from its "host:port" text for the relay's comparisons and sends.
  server_sin.sin_port = htons(static_cast<std::uint16_t>(std::stoi(ip.substr(ip.rfind(':') + 1))));
  ::inet_pton(AF_INET, ip.substr(0, ip.rfind(':')).c_str(), &server_sin.sin_addr);

  // Between the clients and the server: passes on what the clients send, and
  // of the server's answers only its Retries.
  LoopbackUdp proxy("127.0.1.200");
  ASSERT_TRUE(proxy.ok());
  std::atomic<bool> stop{false};
  // Compared with 2500 below, to tell that the clients' traffic, Retry answers included, has gone
  // through.
  std::atomic<int> up{0};  // datagrams passed on to the server
  std::mutex m;
  // Distinct source connection IDs seen in the server's long-header packets, used as a count of
  // connections the server set up.
  std::set<std::vector<std::uint8_t>> server_cids;  // one a connection the server made
  std::thread relay([&] {
    sockaddr_in client{};
    std::vector<std::uint8_t> b(65536);
    pollfd p{proxy.fd(), POLLIN, 0};
    while (!stop) {
      // A 20 ms poll, so stop is seen soon after it is set.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(proxy.fd(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const bool from_server = from.sin_port == server_sin.sin_port &&
                               from.sin_addr.s_addr == server_sin.sin_addr.s_addr;
      if (!from_server) {
        // Only the latest client address is kept. All attempts come from the single `stalled`
        // endpoint.
        client = from;
        ++up;
        ::sendto(proxy.fd(), b.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&server_sin), sizeof server_sin);
      } else if (n > 5 && (b[0] & 0xF0) == 0xF0 && b[1] == 0 && b[2] == 0 && b[3] == 0 &&
                 b[4] == 1) {  // a QUIC version 1 Retry
        ::sendto(proxy.fd(), b.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&client), sizeof client);
      } else if (n > 7 && (b[0] & 0x80) != 0 && 6 + b[5] < n &&
                 7 + b[5] + b[6 + b[5]] <= n) {  // long header: the server's own id
        const std::size_t at = 7 + b[5];
        std::lock_guard lock(m);
        server_cids.emplace(b.begin() + static_cast<long>(at),
                            b.begin() + static_cast<long>(at + b[6 + b[5]]));
      }
    }
  });

  // 1500 dials, all to the proxy's address, so the server sees them all come from one address.
  Endpoint stalled = bind_loopback(10000ms);
  std::vector<Connecting> attempts;
  for (int i = 0; i < 1500; ++i) {
    attempts.push_back(stalled.connect(EndpointAddr{server.id(), {IpAddr{proxy.addr()}}}, kAlpn));
    if (i % 25 == 24) std::this_thread::sleep_for(10ms);  // within the socket buffers
  }
  // Until the Retries have been answered and the server has made no new
  // connection for a second and a half.
  std::size_t made = 0;
  auto still_since = std::chrono::steady_clock::now();
  // Gives up waiting after 10 seconds in all.
  for (auto until = still_since + 10s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    std::size_t now_made = 0;
    {
      std::lock_guard lock(m);
      now_made = server_cids.size();
    }
    if (now_made != made) {
      made = now_made;
      still_since = std::chrono::steady_clock::now();
    } else if (up >= 2500 && std::chrono::steady_clock::now() - still_since > 1500ms) {
      break;
    }
  }

  Endpoint dialer = bind_loopback();
  // Dialled while the relay still runs, so the stalled handshakes are still pending.
  auto dial = dialer.connect(server.addr(), kAlpn).wait_for(1000ms);
  stop = true;
  relay.join();
  // Fewer than 200 connections kept for the single address.
  EXPECT_LT(made, 200u) << "handshakes kept for one address";
  ASSERT_TRUE(dial.has_value()) << "no answer within a second";
  ASSERT_TRUE(*dial) << dial->error().message;
  (*dial)->close();
}

TEST(Endpoint, PeerThatDisappearsMidStreamEndsTheReader) {
  Endpoint b = bind_loopback();
  std::promise<Error> result;
  // Signals that the first four bytes were read, so `a` goes away only once the stream is live.
  std::promise<void> started;
  Router router(b);
  router.accept(std::string(kAlpn), [&](Connection c) {
    auto rs = c.accept_uni();
    if (!rs) {
      result.set_value(rs.error());
      return;
    }
    auto first = rs->read_exact(4);
    started.set_value();
    // Only eight bytes were written, so this read can only end in an error.
    auto rest = rs->read_exact(1 << 20);  // never fully sent
    // A successful read becomes an Error with a code that the checks below reject.
    result.set_value(rest ? Error{Errc::invalid_config, "read succeeded"} : rest.error());
  });
  ASSERT_TRUE(router.spawn());
  // The stream handle outlives its endpoint: dropping it first would finish
  // the stream cleanly.
  std::optional<SendStream> ss;
  {
    Endpoint a = bind_loopback();
    auto conn = a.connect(b.addr(), kAlpn).wait();
    ASSERT_TRUE(conn) << conn.error().message;
    auto opened = conn->open_uni();
    ASSERT_TRUE(opened);
    ss.emplace(std::move(*opened));
    ASSERT_TRUE(ss->write_all(bytes_of("abcdefgh")));
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    // `a` goes away here, in the middle of the stream.
  }
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  Error e = fut.get();
  // The reader must see a lost connection, not a finished stream.
  EXPECT_NE(e.code, Errc::end_of_stream) << "a lost peer is not a clean end";
  EXPECT_EQ(e.code, Errc::connection_closed) << e.message;
}

TEST(Endpoint, OnlyTheFirstUniStreamIsRead) {
  Endpoint a = bind_loopback();
  Endpoint b = bind_loopback();
  std::promise<std::string> result;
  Router router(b);
  router.accept(std::string(kAlpn), [&](Connection c) {
    auto rs = c.accept_uni();
    // A second accept on the same connection must fail with stream_unavailable.
    auto again = c.accept_uni();
    std::string out;
    if (again || again.error().code != Errc::stream_unavailable) out += "second accept? ";
    if (!rs) {
      result.set_value(out + rs.error().message);
      return;
    }
    // Everything of the first stream, until its end.
    for (;;) {
      auto chunk = rs->read_exact(1);
      if (!chunk) {
        if (chunk.error().code != Errc::end_of_stream) out += chunk.error().message;
        break;
      }
      out.push_back(static_cast<char>((*chunk)[0]));
    }
    result.set_value(out);
  });
  ASSERT_TRUE(router.spawn());
  auto conn = a.connect(b.addr(), kAlpn).wait();
  ASSERT_TRUE(conn) << conn.error().message;
  auto first = conn->open_uni();
  auto second = conn->open_uni();
  ASSERT_TRUE(first && second);
  // The later stream speaks first, with more than the connection window: it
  // is still not the one read, and it must not stall the first one (the
  // peer stops it).
  std::vector<std::uint8_t> big(20u << 20, 0x5a);
  // The write may fail once the peer stops this stream; only a successful write is waited on.
  auto w = second->write_all(big);
  if (w) (void)second->wait_acknowledged();
  ASSERT_TRUE(first->write_all(bytes_of("first ")));
  ASSERT_TRUE(first->write_all(bytes_of("stream")));
  ASSERT_TRUE(first->finish());
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "first stream");
}

TEST(Endpoint, DroppingTheEndpointWakesEveryWaitingHandle) {
  Endpoint a = bind_loopback();
  // Held in an optional so the endpoint can be destroyed in the middle of the test.
  std::optional<Endpoint> b(bind_loopback());
  std::promise<Error> reader;
  Router router(*b);
  router.accept(std::string(kAlpn), [&](Connection c) {
    auto rs = c.accept_uni();
    if (!rs) {
      reader.set_value(rs.error());
      return;
    }
    // Only one byte is sent, so this read stays blocked until the endpoint goes.
    auto r = rs->read_exact(100);
    reader.set_value(r ? Error{Errc::invalid_config, "read succeeded"} : r.error());
  });
  ASSERT_TRUE(router.spawn());
  auto conn = a.connect(b->addr(), kAlpn).wait();
  ASSERT_TRUE(conn);
  auto ss = conn->open_uni();
  ASSERT_TRUE(ss);
  ASSERT_TRUE(ss->write_all(bytes_of("x")));
  // Gives the byte time to arrive and the reader time to block.
  std::this_thread::sleep_for(100ms);
  b.reset();  // the router outlives its endpoint here
  auto fut = reader.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  // The blocked reader wakes with endpoint_closed.
  EXPECT_EQ(fut.get().code, Errc::endpoint_closed);
  // The dialling side learns that the peer closed.
  Error closed = conn->wait_closed();
  EXPECT_EQ(closed.code, Errc::connection_closed) << closed.message;
  // Opening a stream after the close must fail.
  auto late = conn->open_uni();
  EXPECT_FALSE(late);
}

TEST(Endpoint, OneRouterPerEndpoint) {
  Endpoint b = bind_loopback();
  Router first(b);
  first.accept(std::string(kAlpn), [](Connection) {});
  ASSERT_TRUE(first.spawn());
  // A second router on the same endpoint is refused, even for another protocol name.
  Router second(b);
  second.accept("zarn-other/1", [](Connection) {});
  auto r = second.spawn();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::invalid_config);
  // An empty protocol name is refused at spawn.
  Router empty_name(b);
  empty_name.accept("", [](Connection) {});
  EXPECT_FALSE(empty_name.spawn());
}

}  // namespace
}  // namespace zarn::p2p
