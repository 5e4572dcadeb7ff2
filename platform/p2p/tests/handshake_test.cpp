/*
 * One smoke test: the accepting side reads the five bytes that the dialler wrote on a
 * unidirectional stream and passes them back through a promise with a five-second deadline, so a
 * hang fails the test instead of blocking it.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "p2p/endpoint.hpp"

namespace zarn::p2p {
namespace {

constexpr std::string_view kAlpn = "zarn-chat-media/0";

TEST(Handshake, LoopbackStreamCarriesBytes) {
  auto a = Endpoint::bind(EndpointConfig::loopback());
  ASSERT_TRUE(a) << a.error().message;
  auto b = Endpoint::bind(EndpointConfig::loopback());
  ASSERT_TRUE(b) << b.error().message;
  std::promise<std::string> got;
  Router router(*b);
  router.accept(std::string(kAlpn), [&](Connection c) {
    auto rs = c.accept_uni();
    if (!rs) {
      got.set_value("accept: " + rs.error().message);
      return;
    }
    auto bytes = rs->read_exact(5);
    got.set_value(bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().message);
  });
  ASSERT_TRUE(router.spawn());
  auto conn = a->connect(b->addr(), kAlpn).wait();
  ASSERT_TRUE(conn) << conn.error().message;
  // The connection reports the protocol name it was dialled with.
  EXPECT_EQ(conn->alpn(), kAlpn);
  auto ss = conn->open_uni();
  ASSERT_TRUE(ss) << ss.error().message;
  const std::string hello = "hello";
  // Five bytes, the length of "hello", matching the handler's read_exact(5).
  ASSERT_TRUE(ss->write_all(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), 5)));
  ASSERT_TRUE(ss->finish());
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "hello");
}

}  // namespace
}  // namespace zarn::p2p
