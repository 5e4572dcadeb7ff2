#include "p2p/address.hpp"

namespace zarn::p2p {

std::expected<std::string, std::string> write_ticket(const EndpointAddr&) {
  return std::unexpected("not yet");
}

std::expected<EndpointAddr, std::string> parse_ticket(std::string_view) {
  return std::unexpected("not yet");
}

}  // namespace zarn::p2p
