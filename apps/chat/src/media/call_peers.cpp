/*
 * Sets the transport's member list first, then connects each member's ticket and adds it as a
 * participant.
 */
#include "media/call_peers.hpp"

namespace chat {

void connect_call_peers(MediaTransport& transport, std::span<const CallMember> members) {
  transport.set_call_members(members);
  for (const CallMember& m : members) {
    (void)transport.connect(m.ticket);
    transport.add_participant(MediaParticipant{m.user, 0});
  }
}

}  // namespace chat
