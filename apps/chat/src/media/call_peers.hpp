#pragma once

// Reaching the other members of a call: admission and connections follow the
// call's participants as the document lists them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/transport.hpp"

namespace chat {

// The members to reach: every participant other than `local_user` that has
// a ticket, in the participants' order. `Participant` has `user` (text) and
// `ticket` (optional text).
template <class Participants>
std::vector<CallMember> call_members(std::string_view local_user,
                                     const Participants& participants) {
  std::vector<CallMember> out;
  for (const auto& p : participants) {
    if (p.user == local_user || !p.ticket) continue;
    out.push_back(CallMember{p.user, *p.ticket});
  }
  return out;
}

// Tells the transport who the members are, then connects to each member's
// ticket (a connection already made or under way is kept; one whose writer
// ended is made again) and announces the member as a participant.
void connect_call_peers(MediaTransport& transport, std::span<const CallMember> members);

}  // namespace chat
