// A peer in its own process, for the two-process tests:
//   zarn_p2p_peer serve COUNT SEED   prints its ticket, reads COUNT frames from
//                                    the first connection, prints "RESULT n error"
//   zarn_p2p_peer hang TICKET        connects, sends part of a frame, prints
//                                    "READY" and waits to be killed

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "frames.hpp"
#include "p2p/endpoint.hpp"

using namespace zarn::p2p;

namespace {

constexpr std::string_view kAlpn = "zarn-chat-media/0";

int serve(int count, std::uint32_t seed) {
  auto ep = Endpoint::bind(EndpointConfig::loopback());
  if (!ep) {
    std::printf("RESULT 0 bind: %s\n", ep.error().message.c_str());
    return 1;
  }
  const auto sizes = testing::frame_sizes(count, seed);
  std::promise<std::string> done;
  Router router(*ep);
  router.accept(std::string(kAlpn), [&](Connection c) {
    auto rs = c.accept_uni();
    if (!rs) {
      done.set_value("0 accept: " + rs.error().message);
      return;
    }
    std::size_t n = 0;
    std::string err = testing::receive_frames(*rs, sizes, &n);
    done.set_value(std::to_string(n) + " " + err);
  });
  if (!router.spawn()) return 1;
  auto ticket = write_ticket(ep->addr());
  if (!ticket) return 1;
  std::printf("%s\n", ticket->c_str());
  std::fflush(stdout);
  auto fut = done.get_future();
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::printf("RESULT 0 timeout\n");
    return 1;
  }
  std::printf("RESULT %s\n", fut.get().c_str());
  std::fflush(stdout);
  return 0;
}

int hang(const char* ticket_text) {
  auto addr = parse_ticket(ticket_text);
  if (!addr) return 1;
  auto ep = Endpoint::bind(EndpointConfig::loopback());
  if (!ep) return 1;
  auto conn = ep->connect(*addr, kAlpn).wait();
  if (!conn) return 1;
  auto s = conn->open_uni();
  if (!s) return 1;
  const std::uint8_t part[8] = {0, 0, 16, 0, 1, 2, 3, 4};  // a 1 MiB frame, barely begun
  if (!s->write_all(part)) return 1;
  std::printf("READY\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "serve") {
    return serve(std::atoi(argv[2]), static_cast<std::uint32_t>(std::atoi(argv[3])));
  }
  if (argc == 3 && std::string(argv[1]) == "hang") return hang(argv[2]);
  std::fprintf(stderr, "usage: zarn_p2p_peer serve COUNT SEED | hang TICKET\n");
  return 2;
}
