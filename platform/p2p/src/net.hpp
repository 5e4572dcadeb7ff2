#pragma once

// UDP sockets and socket addresses for the endpoint's loop.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "p2p/error.hpp"

namespace zarn::p2p::detail {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  int family() const { return ss.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);
  bool is_unspecified() const;
  bool is_loopback() const;
  bool operator==(const SockAddr& o) const;
};

std::optional<SockAddr> parse_sockaddr(std::string_view text);
std::string format_sockaddr(const SockAddr& addr);

// A non-blocking UDP socket that reports each datagram's destination address
// (so that replies leave from the address the peer used) and can send several
// equal-sized datagrams in one call where the kernel supports it.
class UdpSocket {
 public:
  static Result<UdpSocket> bind(const SockAddr& addr);
  int fd() const { return fd_.get(); }
  const SockAddr& local() const { return local_; }
  bool wildcard() const { return wildcard_; }

  // One datagram, or nothing when none is waiting. `to` gets the local
  // address the datagram was sent to.
  // With receive offload several datagrams of one sender arrive together:
  // `segment` is then the size of each (the last may be shorter).
  struct Received {
    std::size_t size;
    std::size_t segment;
    SockAddr from;
    SockAddr to;
  };
  std::optional<Received> receive(std::uint8_t* buf, std::size_t cap);

  // Sends `len` bytes made of datagrams of `segment` bytes (the last may be
  // shorter) from `src` to `dst`. False when the socket buffer is full.
  bool send(const std::uint8_t* data, std::size_t len, std::size_t segment, const SockAddr& src,
            const SockAddr& dst);

  // The local address this socket would use to reach `remote`.
  SockAddr local_for(const SockAddr& remote) const;

 private:
  UdpSocket() = default;
  zarn::UniqueFd fd_;
  SockAddr local_;
  bool wildcard_ = false;
  bool gso_ = true;
};

// The addresses of the interfaces that are up, of the given family (link-local
// IPv6 addresses left out), loopback last.
std::vector<SockAddr> local_interface_addrs(int family);

}  // namespace zarn::p2p::detail
