#pragma once

// Calls left behind. The tickets this copy publishes in call rooms are kept
// in the data directory, so that a copy that was killed or quit in a call
// takes its entries out of the rooms when it starts again; a clean exit
// leaves the call itself (ChatApp::shut_down).

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/schema.hpp"

namespace chat {

inline constexpr std::string_view kCallTicketsFile = "call-tickets";

// Adds a ticket this copy published to the file in the data directory.
void remember_call_ticket(std::string_view ticket);
// The tickets kept there, and the file emptied.
std::set<std::string, std::less<>> take_earlier_call_tickets();
// Every (room, user) whose participant entry carries one of `tickets`.
std::vector<std::pair<std::string, std::string>> entries_with_tickets(
    const WorkspaceDoc& doc, const std::set<std::string, std::less<>>& tickets);

}  // namespace chat
