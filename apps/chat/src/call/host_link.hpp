#pragma once

// The host link: messages the application sends the toolkit's host, the call
// it holds as a continuation, and the two sync steps that act on what the
// host asked for (a leave, an offer to take a call over). The link reaches
// the chat window only through `CallHost`, the few things a call asks of it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call/call_session.hpp"
#include "doc/records.hpp"
#include "doc/schema.hpp"
#include "model/call_continuation.hpp"
#include "model/chat_action.hpp"
#include "ui/host.hpp"

namespace chat {

inline constexpr std::string_view kHostSender = "so.zarn.chat";

// What the call asks of the window that holds it. The chat window implements
// it; everything is called on the UI thread.
class CallHost {
 public:
  // The call this window is in.
  virtual CallSession& call_session() = 0;
  virtual const CallSession& call_session() const = 0;
  // The local person's id.
  virtual std::string_view call_local_user() const = 0;
  // The write-permission gate over the current permission context.
  virtual bool can_edit_workspace() const = 0;
  // The channel of the view's list under `id`, if listed.
  virtual const Channel* listed_channel(std::string_view id) const = 0;
  // Writes one chat action to the document through the window's action host.
  virtual void dispatch_call_action(WorkspaceDoc& doc, const ChatAction& action) = 0;
  // Keeps the ticket this window wrote into its participant entry.
  virtual void remember_own_ticket(std::string_view ticket) = 0;
  // Publishes the call flags, the presenting flag, and reaches the peers.
  virtual void publish_call_state(WorkspaceDoc& doc) = 0;
  virtual void publish_presenting(WorkspaceDoc& doc) = 0;
  virtual void connect_call_peers(WorkspaceDoc& doc) = 0;
  // The window's layout is due again (the call window moved or appeared).
  virtual void request_relayout() = 0;

 protected:
  ~CallHost() = default;
};

// A message of kind 10 with the payload and the id after `message_counter`
// (saturating), which becomes the new counter.
zarn_ui::HostMessage new_host_message(HostLink& link, zarn_ui::MediaPayload payload);

// The joined call as a continuation: none outside a call, when the call
// channel is not a voice channel of the view's list, or when it is not valid.
std::optional<ChatCallContinuation> current_call_continuation(const CallHost& host);

// HostBridge: what goes out to the host (the continuation once announced,
// the confirmation of a reannounced offer, then the outbox), and what the
// host sent (session signals, the hand-off of a call).
std::vector<zarn_ui::HostMessage> take_host_outgoing(CallHost& host);
void take_host_incoming(HostLink& link, const zarn_ui::HostMessage& message);

// RealtimeMediaHost: the call encoded as a continuation, and a continuation
// handed in, kept when it names a voice channel of the document.
std::optional<zarn_ui::ContinuationPayload> export_call_continuation(const CallHost& host);
bool resume_call_continuation(HostLink& link, const zarn_ui::ContinuationPayload& payload,
                              const WorkspaceDoc& doc);

// Sync step 1: a leave the host asked for. A window whose participant entry
// carries another window's ticket (the call moved on) ends its own call
// without removing the entry.
void take_host_leave(CallHost& host, WorkspaceDoc& doc);

// Queues a decline of the offer and forgets it.
void decline_offer(CallSession& call, const std::string& token);
// Enters the offered call and publishes this window in it as joining does
// (participant, ticket, state, presenting, microphone, peers), without the
// join cue; the next take_outgoing confirms it.
void enter_offered_call(CallHost& host, const OfferRecord& offer, bool sharing, WorkspaceDoc& doc);

// Sync step 2: adopts a ready offer that equals the continuation the host
// handed in. An offer that asks for the screen waits for the desktop's
// answer (or is declined when no request could be made).
void adopt_host_offer(CallHost& host, WorkspaceDoc& doc);

// The desktop answered the screen request of the offer that waits for it:
// the call is taken over only when the share started and that offer is still
// the pending one and still matches the continuation the host handed in
// (either may have changed while the dialog was open). Otherwise the share
// stops and that offer is declined; a newer pending offer stays for its own
// adoption.
void settle_screen_offer(CallHost& host, bool shared, WorkspaceDoc& doc);

}  // namespace chat
