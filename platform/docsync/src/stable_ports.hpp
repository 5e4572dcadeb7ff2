#pragma once

// Binding the exchange's endpoint so that the ticket of the last start stays
// good: each socket of the configuration that asks for any port takes again
// the port its family (IPv4, IPv6) had in the ticket file, when it is free.

#include <filesystem>
#include <optional>
#include <string>

#include "p2p/endpoint.hpp"

namespace zarn::docsync {

// The ports a ticket names, by family.
struct TicketPorts {
  std::optional<std::uint16_t> v4;
  std::optional<std::uint16_t> v6;
};
TicketPorts ticket_ports(std::string_view ticket);

// Binds `config` keeping the ports of the ticket in `ticket_file` where they
// are free; a family whose port is taken binds on a new one, and the log
// says so.
p2p::Result<p2p::Endpoint> bind_keeping_ports(const p2p::EndpointConfig& config,
                                              const std::filesystem::path& ticket_file);

}  // namespace zarn::docsync
