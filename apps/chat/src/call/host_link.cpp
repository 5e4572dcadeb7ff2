// The host link: the HostBridge and RealtimeMediaHost sides of the call, and
// the two sync steps that act on the host's requests. The host can carry a running call
// from one window to another: the holding window announces it, the host
// hands the continuation to another window (resume), offers it there, asks
// for a confirmation, signals that the offer may be adopted, and finally asks
// the first window to leave.

#include <algorithm>
#include <limits>

#include "call/host_link.hpp"
#include "doc/readers.hpp"
#include "media/continuity.hpp"

namespace chat {

namespace {

// Builds a continuation from the offer's own fields, so that continuation_differs can compare an
// offer with the continuation the host handed in through resume_call_continuation.
ChatCallContinuation as_continuation(const OfferRecord& offer) {
  return ChatCallContinuation{offer.workspace_id, offer.channel_id, offer.facets, offer.intent};
}

// Stops publishing all three media kinds; take_host_leave calls it before exit_call whether or not
// the participant entry was removed.
void unpublish_all(MediaTransport& transport) {
  transport.unpublish_kind(MediaKind::Microphone);
  transport.unpublish_kind(MediaKind::Camera);
  transport.unpublish_kind(MediaKind::Screen);
}

// A reset or reannounce clears continuation_published, so the next take_host_outgoing announces
// the call again unless a host request is held. A request stores its token, and while it is held
// no continuation is announced. Offer-ready raises a flag that adopt_host_offer consumes once.
// Other signal kinds are ignored.
void handle_session(HostLink& link, const zarn_ui::SessionSignal& signal) {
  using S = zarn_ui::SessionSignal;
  switch (signal.kind) {
    case S::kReset:
    case S::kReannounce:
      link.continuation_published = false;
      break;
    case S::kRequest:
      link.continuation_published = false;
      link.host_request = signal.text;
      break;
    case S::kOfferReady:
      link.offer_ready = true;
      break;
    default:
      break;
  }
}

// False when no request is held, so leave, withdraw and end messages only act on the token of the
// request this window currently holds.
bool is_current_request(const HostLink& link, const std::string& token) {
  return link.host_request && *link.host_request == token;
}

// A newer offer replaces the pending one, but only when offered_continuation can read it. A
// confirm request is answered with an accept only when its token matches the pending offer, it
// carries texts, and the offer equals the expected continuation. Otherwise nothing is queued and
// the host gets no answer.
void handle_handoff(HostLink& link, const zarn_ui::MediaHandoff& handoff) {
  std::visit(
      [&link]<class T>(const T& m) {
        if constexpr (std::is_same_v<T, zarn_ui::MediaOffer>) {
          auto c = offered_continuation(m);
          if (!c) return;
          link.pending_offer =
              OfferRecord{m.token, c->workspace_id, c->channel_id, c->media, c->controls};
        } else if constexpr (std::is_same_v<T, zarn_ui::MediaConfirmRequest>) {
          if (!link.pending_offer || link.pending_offer->token != m.token || m.texts.empty()) {
            return;
          }
          if (continuation_differs(link.expected_continuation,
                                   as_continuation(*link.pending_offer))) {
            return;
          }
          link.outbox.push_back(new_host_message(link, zarn_ui::MediaAccept{m.token, m.texts}));
        } else if constexpr (std::is_same_v<T, zarn_ui::MediaLeaveRequest>) {
          if (is_current_request(link, m.token)) link.pending_leave = m.token;
        } else if constexpr (std::is_same_v<T, zarn_ui::MediaOfferWithdrawn>) {
          if (is_current_request(link, m.token)) link.pending_offer.reset();
        } else if constexpr (std::is_same_v<T, zarn_ui::MediaRequestEnded>) {
          if (is_current_request(link, m.token)) link.host_request.reset();
        }
      },
      handoff);
}

// The local user's participant entry in the channel, if any.
std::optional<CallParticipant> own_entry(const CallHost& host, const WorkspaceDoc& doc,
                                         std::string_view channel) {
  // The first entry whose user is the local user wins.
  for (CallParticipant& p : read_call_participants(doc, channel)) {
    if (p.user == host.call_local_user()) return std::move(p);
  }
  return std::nullopt;
}

}  // namespace

zarn_ui::HostMessage new_host_message(HostLink& link, zarn_ui::MediaPayload payload) {
  // The counter is raised before use, so a counter of 0 gives id 1. At the maximum it stays there,
  // and ids repeat instead of wrapping to 0.
  if (link.message_counter != std::numeric_limits<std::uint64_t>::max()) ++link.message_counter;
  return zarn_ui::make_media_message(std::string(kHostSender), link.message_counter,
                                     std::move(payload));
}

std::optional<ChatCallContinuation> current_call_continuation(const CallHost& host) {
  const CallSession& call = host.call_session();
  if (!call.joined) return std::nullopt;
  const Channel* ch = host.listed_channel(call.channel);
  if (ch == nullptr || ch->kind != ChannelKind::Voice) return std::nullopt;
  // The microphone facet is always set, while camera and screen follow camera_off and
  // sharing_screen; the intent carries muted and camera_off as they are.
  ChatCallContinuation c{ch->workspace, ch->id,
                         RealtimeMediaFacets{true, !call.camera_off, call.sharing_screen, false},
                         RealtimeControlIntent{call.muted, call.camera_off, false, true}};
  if (!is_valid_continuation(c)) return std::nullopt;
  return c;
}

// --- HostBridge ---------------------------------------------------------------------

std::vector<zarn_ui::HostMessage> take_host_outgoing(CallHost& host) {
  CallSession& call = host.call_session();
  HostLink& link = call.host_link;
  // The call is announced once per session, and not while a host request is held, because this
  // window took the call over or was asked to hand it on.
  if (!link.host_request && !link.continuation_published) {
    if (auto c = current_call_continuation(host)) {
      link.continuation_published = true;
      link.outbox.push_back(new_host_message(link, host_media_record(*c)));
    }
  }
  // exchange consumes the flag, so an offer is confirmed at most once per enter_offered_call. The
  // confirm is dropped when the call has since left the offer's channel.
  if (std::exchange(link.reannounce, false)) {
    const auto& offer = link.pending_offer;
    if (offer && call.joined && call.channel == offer->channel_id) {
      link.outbox.push_back(new_host_message(
          link, zarn_ui::MediaConfirm{offer->token, offer->workspace_id, offer->channel_id,
                                      to_host(offer->facets), to_host(offer->intent)}));
    }
  }
  // Returns everything queued, including accepts and declines queued before this call ahead of the
  // new entries, and leaves the outbox empty.
  return std::exchange(link.outbox, {});
}

void take_host_incoming(HostLink& link, const zarn_ui::HostMessage& message) {
  // Other kinds, and payloads that do not hold the expected variant, are ignored.
  if (message.kind == zarn_ui::host_message::kSession) {
    if (const auto* s = std::get_if<zarn_ui::SessionSignal>(&message.payload)) {
      handle_session(link, *s);
    }
  } else if (message.kind == zarn_ui::host_message::kMediaHandoff) {
    if (const auto* h = std::get_if<zarn_ui::MediaHandoff>(&message.payload)) {
      handle_handoff(link, *h);
    }
  }
}

// --- RealtimeMediaHost ------------------------------------------------------------------

std::optional<zarn_ui::ContinuationPayload> export_call_continuation(const CallHost& host) {
  auto c = current_call_continuation(host);
  if (!c) return std::nullopt;
  return encode_continuation(*c);
}

bool resume_call_continuation(HostLink& link, const zarn_ui::ContinuationPayload& payload,
                              const WorkspaceDoc& doc) {
  auto c = decode_continuation(payload);
  if (!c) return false;
  // Checks against the document's channels, not the view's list. On failure expected_continuation
  // keeps its earlier value.
  const auto all = read_channels(doc);
  const bool found = std::any_of(all.begin(), all.end(), [&](const Channel& ch) {
    return ch.workspace == c->workspace_id && ch.id == c->channel_id &&
           ch.kind == ChannelKind::Voice;
  });
  if (!found) return false;
  link.expected_continuation = std::move(*c);
  return true;
}

// --- sync steps ----------------------------------------------------------------------------

void take_host_leave(CallHost& host, WorkspaceDoc& doc) {
  CallSession& call = host.call_session();
  // The pending leave is taken even when not joined, so a stale leave cannot end a later call.
  auto leave = std::exchange(call.host_link.pending_leave, std::nullopt);
  if (!leave || !call.joined) return;
  // After a hand-over the entry carries the ticket of the window that took
  // the call; removing it would end that window's call too.
  const auto entry = own_entry(host, doc, call.channel);
  // For example, if the entry holds ticket "B" and this transport's ticket is "A", another window
  // holds the call. With no entry, or an entry without a ticket, the leave action is dispatched.
  const bool moved_on = entry && entry->ticket && *entry->ticket != call.transport->local_ticket();
  if (!moved_on) {
    host.dispatch_call_action(doc,
                              leave_call_action(call.channel, std::string(host.call_local_user())));
  }
  unpublish_all(*call.transport);
  call.exit_call();
}

void decline_offer(CallSession& call, const std::string& token) {
  HostLink& link = call.host_link;
  link.outbox.push_back(new_host_message(link, zarn_ui::MediaDecline{token}));
  // The offer is forgotten at once; a later offer needs its own offer-ready signal to be adopted.
  link.pending_offer.reset();
}

void enter_offered_call(CallHost& host, const OfferRecord& offer, bool sharing, WorkspaceDoc& doc) {
  CallSession& call = host.call_session();
  call.enter_call(offer.channel_id);
  call.muted = offer.intent.microphone_muted;
  // The camera starts off when the intent mutes it or the offer has no camera facet.
  call.camera_off = offer.intent.camera_muted || !offer.facets.camera;
  call.sharing_screen = sharing;
  // Holding the offer's token as the request stops this window from announcing its own
  // continuation, and lets leave and withdraw messages for that token act here.
  call.host_link.host_request = offer.token;
  call.host_link.reannounce = true;

  // Publish this window in the call, so that the others reach it and not the
  // window that gave the call away.
  const std::string me(host.call_local_user());
  host.dispatch_call_action(doc, join_call_action(offer.channel_id, me));
  // Without a local ticket no ticket is written or remembered, so take_host_leave later finds no
  // ticket and removes the entry.
  if (std::string ticket = call.transport->local_ticket(); !ticket.empty()) {
    host.remember_own_ticket(ticket);
    host.dispatch_call_action(
        doc, ChatAction{ChatAction::SetCallTicket{offer.channel_id, me, std::move(ticket)}});
  }
  host.publish_call_state(doc);
  if (sharing) host.publish_presenting(doc);
  call.transport->publish_kind(MediaKind::Microphone);
  host.connect_call_peers(doc);
  host.request_relayout();
}

void adopt_host_offer(CallHost& host, WorkspaceDoc& doc) {
  CallSession& call = host.call_session();
  HostLink& link = call.host_link;
  // The ready flag is consumed even when nothing is adopted below; a mismatched offer then waits
  // for another offer-ready signal.
  if (!std::exchange(link.offer_ready, false)) return;
  if (!link.pending_offer) return;
  const OfferRecord offer = *link.pending_offer;
  if (continuation_differs(link.expected_continuation, as_continuation(offer))) return;
  // Taking the call over writes this window into it, as joining does; a
  // window that may not edit the workspace cannot join.
  if (!host.can_edit_workspace()) {
    decline_offer(call, offer.token);
    return;
  }
  // A screen facet with the share paused counts as not wanted, and the call is entered without
  // sharing.
  const bool screen_wanted = offer.facets.screen_share && !offer.intent.screen_share_paused;
  if (screen_wanted) {
    // The call is taken over with the desktop's answer to the screen request
    // (settle_screen_offer); without a request, it is declined now.
    if (call.offer_awaits_screen || !call.start_screen_share(host.can_edit_workspace())) {
      decline_offer(call, offer.token);
      return;
    }
    call.offer_awaits_screen = offer;
    return;
  }
  enter_offered_call(host, offer, false, doc);
}

void settle_screen_offer(CallHost& host, bool shared, WorkspaceDoc& doc) {
  CallSession& call = host.call_session();
  // Cleared first, so each desktop answer settles the awaited offer at most once.
  auto awaited = std::exchange(call.offer_awaits_screen, std::nullopt);
  if (!awaited) return;
  HostLink& link = call.host_link;
  // Compares the whole offer record, so a replacement offer with a new token no longer counts as
  // still wanted.
  const bool still_wanted =
      link.pending_offer == awaited &&
      !continuation_differs(link.expected_continuation, as_continuation(*awaited)) &&
      host.can_edit_workspace();
  if (shared && still_wanted) {
    enter_offered_call(host, *awaited, true, doc);
    return;
  }
  // The share is stopped only if it started. The decline names the awaited token even when a newer
  // offer is pending, and that newer offer is kept.
  if (shared) call.stop_screen_share();
  link.outbox.push_back(new_host_message(link, zarn_ui::MediaDecline{awaited->token}));
  if (link.pending_offer == awaited) link.pending_offer.reset();
}

}  // namespace chat
