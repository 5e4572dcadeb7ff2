/*
 * POSIX UDP plumbing for the core: SockAddr helpers over sockaddr_storage, parsing and formatting
 * of "a.b.c.d:port" and "[v6]:port" text, and UdpSocket. The socket is non-blocking; on receive it
 * reports the local destination address from packet info and the GRO segment size. On send it
 * picks the source address on wildcard sockets and asks for segmentation offload, falling back to
 * one datagram per call when the kernel refuses it. local_interface_addrs lists the addresses of
 * the interfaces that are up, non-loopback first.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "p2p/address.hpp"

#ifndef UDP_SEGMENT
// Defined here when the system headers do not provide these socket option numbers.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zarn::p2p::detail {

std::uint16_t SockAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  // Families other than IPv4 and IPv6 report port 0, and set_port leaves them unchanged.
  return 0;
}

void SockAddr::set_port(std::uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
}

bool SockAddr::is_unspecified() const {
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
  }
  return false;
}

bool SockAddr::is_loopback() const {
  if (family() == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (family() == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
  }
  return false;
}

// Only family, port and address are compared; IPv6 scope id and flow info are ignored, and an
// address of any other family is never equal, even to itself.
bool SockAddr::operator==(const SockAddr& o) const {
  if (family() != o.family()) return false;
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    auto* b = reinterpret_cast<const sockaddr_in*>(&o.ss);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&o.ss);
    return a->sin6_port == b->sin6_port &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

// Only numeric addresses are accepted, with no name lookup. "[::1]:443" splits into "::1" and
// "443"; without brackets the split is at the last colon, so "::1:80" yields host "::1", which
// fails the IPv4 parse and returns no address.
std::optional<SockAddr> parse_sockaddr(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A ']' followed by anything but ':' is rejected; "[::1]:" passes here and fails on its empty
    // port below.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5 || host.empty() || host.size() >= 64) {
    return std::nullopt;
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits up to 65535; port 0 is accepted.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not give.
  const std::string host_z(host);
  SockAddr out;
  if (v6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    if (inet_pton(AF_INET6, host_z.c_str(), &sin6->sin6_addr) != 1) return std::nullopt;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
    if (inet_pton(AF_INET, host_z.c_str(), &sin->sin_addr) != 1) return std::nullopt;
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(port));
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

std::string format_sockaddr(const SockAddr& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr.ss)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(addr.port());
  }
  if (addr.family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr.ss)->sin6_addr, buf,
              sizeof buf);
    // IPv6 is bracketed so the result parses back through parse_sockaddr.
    return "[" + std::string(buf) + "]:" + std::to_string(addr.port());
  }
  return "?";
}

Result<UdpSocket> UdpSocket::bind(const SockAddr& addr) {
  const auto failed = [](std::string message) {
    return fail(Errc::bind_failed, std::move(message));
  };
  UdpSocket s;
  s.fd_.reset(::socket(addr.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.fd_) return failed(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  // A v6-only socket leaves IPv4 traffic to an IPv4 socket, and packet info lets receive learn
  // which local address a datagram was sent to, which matters when bound to a wildcard address.
  // Failures of these options are ignored.
  if (addr.family() == AF_INET6) {
    ::setsockopt(s.fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    ::setsockopt(s.fd_.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  } else {
    ::setsockopt(s.fd_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  // Receive offload: fewer, larger reads (ignored where unsupported).
  ::setsockopt(s.fd_.get(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  // Room for bursts of a fast stream; the kernel caps these at its maximum.
  int bufsize = 4 << 20;
  ::setsockopt(s.fd_.get(), SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  ::setsockopt(s.fd_.get(), SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  if (::bind(s.fd_.get(), addr.sa(), addr.len) != 0) {
    return failed("bind " + format_sockaddr(addr) + ": " + std::strerror(errno));
  }
  // Reads back the bound address so a port-0 bind learns the port the kernel chose.
  s.local_.len = sizeof s.local_.ss;
  if (::getsockname(s.fd_.get(), s.local_.sa(), &s.local_.len) != 0) {
    return failed(std::string("getsockname: ") + std::strerror(errno));
  }
  // A wildcard socket has no single local address, so send must name the source per datagram.
  s.wildcard_ = s.local_.is_unspecified();
  return s;
}

std::optional<UdpSocket::Received> UdpSocket::receive(std::uint8_t* buf, std::size_t cap) {
  for (;;) {
    iovec iov{buf, cap};
    // Room for the larger of the two packet-info records plus the int the GRO segment size arrives
    // in.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
    Received r{};
    msghdr msg{};
    msg.msg_name = &r.from.ss;
    msg.msg_namelen = sizeof r.from.ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: nothing waiting; other errors: nothing usable either.
      return std::nullopt;
    }
    r.size = static_cast<std::size_t>(n);
    // Without a GRO record the read is one datagram; with one, the buffer holds several coalesced
    // datagrams of r.segment bytes each, the last possibly shorter.
    r.segment = r.size;
    r.from.len = msg.msg_namelen;
    // Starts from the bound address to keep its family and port; packet info then replaces only
    // the address.
    r.to = local_;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        reinterpret_cast<sockaddr_in*>(&r.to.ss)->sin_addr = info.ipi_addr;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        reinterpret_cast<sockaddr_in6*>(&r.to.ss)->sin6_addr = info.ipi6_addr;
      } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) r.segment = static_cast<std::size_t>(seg);
      }
    }
    return r;
  }
}

bool UdpSocket::send(const std::uint8_t* data, std::size_t len, std::size_t segment,
                     const SockAddr& src, const SockAddr& dst) {
  for (;;) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    alignas(cmsghdr) char
        control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(dst.sa());
    msg.msg_namelen = dst.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    std::size_t controllen = 0;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    // On a wildcard socket the source is set per datagram so replies leave from the address the
    // peer sent to.
    if (wildcard_ && !src.is_unspecified()) {
      if (src.family() == AF_INET) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&src.ss)->sin_addr;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        controllen += CMSG_SPACE(sizeof(in_pktinfo));
      } else {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&src.ss)->sin6_addr;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        controllen += CMSG_SPACE(sizeof(in6_pktinfo));
      }
      c = reinterpret_cast<cmsghdr*>(control + controllen);
    }
    // A buffer no longer than one segment is a single datagram and needs no segmentation record.
    bool segmented = gso_ && len > segment;
    if (segmented) {
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      controllen += CMSG_SPACE(sizeof(std::uint16_t));
    }
    msg.msg_controllen = controllen;
    // No ancillary data at all when neither record was added.
    if (controllen == 0) msg.msg_control = nullptr;
    ssize_t n = ::sendmsg(fd_.get(), &msg, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    // Only a full socket returns false, so the caller can queue the data and retry when there is
    // room.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    if (segmented && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      // No segmentation offload here: send the datagrams one by one.
      gso_ = false;
      for (std::size_t off = 0; off < len; off += segment) {
        if (!send(data + off, std::min(segment, len - off), segment, src, dst)) return false;
      }
      return true;
    }
    // Unreachable peers and the like: the datagram is lost, as UDP allows;
    // the connection's timers deal with it.
    return true;
  }
}

// For a wildcard socket, connecting a throwaway UDP socket asks the kernel's routing which local
// address would reach `remote`; no packet is sent. The bound port is kept, and any failure or a
// different family falls back to the wildcard address.
SockAddr UdpSocket::local_for(const SockAddr& remote) const {
  if (!wildcard_) return local_;
  SockAddr out = local_;
  const zarn::UniqueFd probe_fd(::socket(remote.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe_fd) return out;
  const int fd = probe_fd.get();
  if (::connect(fd, remote.sa(), remote.len) == 0) {
    SockAddr probe;
    probe.len = sizeof probe.ss;
    if (::getsockname(fd, probe.sa(), &probe.len) == 0 && probe.family() == local_.family()) {
      out = probe;
      out.set_port(local_.port());
    }
  }
  return out;
}

std::vector<SockAddr> local_interface_addrs(int family) {
  std::vector<SockAddr> out;
  std::vector<SockAddr> loopback;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    SockAddr a;
    a.len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&a.ss, i->ifa_addr, a.len);
    if (family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
      // Link-local IPv6 addresses are skipped, and scope id and flow info are cleared so that
      // copies of one address on several interfaces compare equal and are dropped as duplicates.
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
      sin6->sin6_scope_id = 0;
      sin6->sin6_flowinfo = 0;
    }
    bool dup = false;
    for (const SockAddr& e : out) dup = dup || e == a;
    for (const SockAddr& e : loopback) dup = dup || e == a;
    if (dup) continue;
    (a.is_loopback() ? loopback : out).push_back(a);
  }
  ::freeifaddrs(list);
  // Loopback addresses come last, after every other address.
  out.insert(out.end(), loopback.begin(), loopback.end());
  return out;
}

}  // namespace zarn::p2p::detail

namespace zarn::p2p {

std::optional<std::string> canonical_socket_addr(std::string_view text) {
  auto a = detail::parse_sockaddr(text);
  if (!a) return std::nullopt;
  // Parsing and formatting again gives one spelling per address, e.g. "[0:0::1]:80" becomes
  // "[::1]:80".
  return detail::format_sockaddr(*a);
}

bool is_endpoint_id(std::string_view text) {
  // Exactly 64 lowercase hexadecimal characters; uppercase letters are rejected.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zarn::p2p
