#include "stable_ports.hpp"

#include <charconv>

#include "base/log.hpp"
#include "base/regular_file.hpp"

namespace zarn::docsync {
namespace {

using Family = std::optional<std::uint16_t> TicketPorts::*;
constexpr Family kFamilies[] = {&TicketPorts::v4, &TicketPorts::v6};

bool is_v6(std::string_view socket_addr) {
  return socket_addr.starts_with("[");
}

std::optional<std::uint16_t> port_of(std::string_view socket_addr) {
  const auto colon = socket_addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  const auto* first = socket_addr.data() + colon + 1;
  const auto* last = socket_addr.data() + socket_addr.size();
  auto r = std::from_chars(first, last, port);
  if (r.ec != std::errc{} || r.ptr != last || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

TicketPorts ticket_ports(std::string_view ticket) {
  TicketPorts out;
  auto t = p2p::parse_ticket(ticket);
  if (!t) return out;
  for (const auto& a : t->addrs) {
    const auto* ip = std::get_if<p2p::IpAddr>(&a);
    if (ip == nullptr) continue;
    auto& s = is_v6(ip->addr) ? out.v6 : out.v4;
    if (!s) s = port_of(ip->addr);
  }
  return out;
}

p2p::Result<p2p::Endpoint> bind_keeping_ports(const p2p::EndpointConfig& config,
                                              const std::filesystem::path& ticket_file) {
  TicketPorts before;
  if (!ticket_file.empty()) {
    // Read without blocking: anything but a regular file there is refused
    // (and replaced by the new ticket).
    auto bytes = zarn::read_regular_file(ticket_file, 64 * 1024);
    if (bytes) {
      std::string text(bytes->begin(), bytes->end());
      before = ticket_ports(text.substr(0, text.find('\n')));
    } else if (bytes.error().code == zarn::FileErrc::not_regular) {
      log::error("the exchange ticket " + bytes.error().text() + "; a new ticket replaces it");
    }
  }
  // The configuration with every "any port" socket on its family's old port.
  auto keeping = [&](const TicketPorts& keep) {
    p2p::EndpointConfig c = config;
    for (auto& a : c.bind_addrs) {
      if (!a.ends_with(":0")) continue;
      if (auto port = is_v6(a) ? keep.v6 : keep.v4) {
        a = a.substr(0, a.size() - 1) + std::to_string(*port);
      }
    }
    return c;
  };
  if (!before.v4 && !before.v6) return p2p::Endpoint::bind(config);

  TicketPorts keep = before;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto ep = p2p::Endpoint::bind(keeping(keep));
    if (ep) {
      // A socket whose old port was taken is left out of an all-interfaces
      // endpoint: that family binds anew.
      const TicketPorts now = ticket_ports(p2p::write_ticket(ep->addr()).value_or(""));
      bool lost = false;
      for (Family family : kFamilies) {
        if (keep.*family && now.*family != keep.*family) {
          keep.*family = std::nullopt;
          lost = true;
        }
      }
      if (!lost) {
        for (Family family : kFamilies) {
          if (before.*family && now.*family != before.*family) {
            log::warn("the exchange port " + std::to_string(*(before.*family)) +
                      " was taken; a new ticket is written with port " +
                      (now.*family ? std::to_string(*(now.*family)) : std::string("none")));
          }
        }
        return ep;
      }
      continue;
    }
    // An explicit address on a taken port fails the whole bind: try the
    // other family's port alone, then neither.
    if (keep.v4 && keep.v6) {
      keep.v6 = std::nullopt;
    } else {
      keep = {};
    }
  }
  log::warn("the exchange ports of the last start were taken; a new ticket is written");
  return p2p::Endpoint::bind(config);
}

}  // namespace zarn::docsync
