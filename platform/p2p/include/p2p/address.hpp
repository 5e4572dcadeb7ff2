#pragma once

// An endpoint's address and its text form (the ticket):
//   {"id":"<64 hex digits>","addrs":[{"Ip":"127.0.0.1:40123"},{"Relay":"https://..."},
//                                    {"Custom":{"id":7,"data":[1,2]}}]}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/error.hpp"

namespace zarn::p2p {

struct IpAddr {
  std::string addr;  // "127.0.0.1:40123" or "[::1]:40123"
  bool operator==(const IpAddr&) const = default;
};
struct RelayAddr {
  std::string url;
  bool operator==(const RelayAddr&) const = default;
};
// Kept as read: "id" and "data" hold their JSON text exactly as they appeared.
struct CustomAddr {
  std::string id_json;
  std::string data_json;
  bool operator==(const CustomAddr&) const = default;
};
using TransportAddr = std::variant<IpAddr, RelayAddr, CustomAddr>;

struct EndpointAddr {
  std::string id;  // 64 lowercase hex digits of an Ed25519 public key
  std::vector<TransportAddr> addrs;
  bool operator==(const EndpointAddr&) const = default;
};

// True for 64 lowercase hex digits.
bool is_endpoint_id(std::string_view text);

// Parses "a.b.c.d:port" or "[v6]:port" (port 0 to 65535) and gives it back in
// canonical form, or nothing.
std::optional<std::string> canonical_socket_addr(std::string_view text);

// The ticket text of an address. Fails only when the address cannot be
// written: an id that is not an endpoint id, an "Ip" entry that is not a
// socket address, or a "Custom" entry whose JSON is not a single value
// (Errc::invalid_ticket).
Result<std::string> write_ticket(const EndpointAddr& addr);

// Reads a ticket back. Errors (Errc::invalid_ticket) name what is wrong
// ("sim://local" is not JSON).
Result<EndpointAddr> parse_ticket(std::string_view text);

}  // namespace zarn::p2p
