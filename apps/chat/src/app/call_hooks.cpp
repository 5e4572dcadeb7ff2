// ChatApp's side of the call: the widget's call entry points (media, the
// host link, the floating surface) hand the window's state (the local user,
// the permission gate, the participants, the preview) to the CallSession it
// holds and to the call library's functions.

#include "app/chat_app.hpp"
#include "call/floating_host.hpp"
#include "dispatch/dispatch.hpp"

namespace chat {

bool ChatApp::needs_media_sync() const {
  return call.joined;
}

bool ChatApp::send_media_frame(std::string_view sender, MediaKind kind, MediaTimestamp timestamp,
                               std::vector<std::uint8_t> payload) {
  return call.send_media_frame(sender, kind, timestamp, std::move(payload), presenting_changed);
}

void ChatApp::forget_media_sender(std::string_view user) {
  call.forget_media_sender(user);
}

// Outside a call, every pump releases the session's media, so nothing stays open after leaving.
void ChatApp::media_pump(WorkspaceDoc& doc) {
  if (!call.joined) {
    call.release_media();
    return;
  }
  // Reach the participants first; admission follows them.
  connect_call_peers(doc);
  call.pump_media(media_pump_inputs());
}

// Built fresh for each pump and each arrival, so the permission gate and the participant list are
// current at that moment.
MediaPumpInputs ChatApp::media_pump_inputs() {
  return MediaPumpInputs{local_person.id, can_edit_workspace(), call_participants(call.channel),
                         video_player, presenting_changed};
}

void ChatApp::set_media_wake(std::function<void()> wake) {
  call.set_media_wake(std::move(wake));
}

void ChatApp::media_arrived() {
  call.media_arrived(media_pump_inputs());
}

// The gate's current answer is passed in, so the session decides with the permission as it stands
// now.
bool ChatApp::start_screen_share() {
  return call.start_screen_share(can_edit_workspace());
}

// The gate is read again when the answer is taken, not only when the request was made.
std::optional<bool> ChatApp::take_screen_share_answer() {
  return call.take_screen_share_answer(can_edit_workspace());
}

void ChatApp::stop_screen_share() {
  call.stop_screen_share();
}

// --- the call view's values -----------------------------------------------------------

CallViewInputs ChatApp::call_view_inputs() const {
  // The participants are those of the call channel, not of the current channel; the player is
  // passed by address.
  return CallViewInputs{local_person.id,
                        my_aliases,
                        people,
                        call_participants(call.channel),
                        find_channel(*this, call.channel),
                        own_rect,
                        ui_scale,
                        can_edit_workspace(),
                        hovered_control,
                        &video_player};
}

// Only the session's state decides the height.
double call_controls_height(const ChatApp& app) {
  return call_controls_height(app.call);
}

Rect floating_call_rect(const ChatApp& app) {
  return floating_call_rect(app.call, app.call_view_inputs());
}

// --- CallHost ---------------------------------------------------------------------------

const Channel* ChatApp::listed_channel(std::string_view id) const {
  return find_channel(*this, id);
}

// Call actions go through the same dispatcher as every other chat action.
void ChatApp::dispatch_call_action(WorkspaceDoc& doc, const ChatAction& action) {
  dispatch_chat_action(*this, doc, action);
}

// --- HostBridge and RealtimeMediaHost ---------------------------------------------------

std::vector<zarn_ui::HostMessage> ChatApp::take_outgoing() {
  return take_host_outgoing(*this);
}

void ChatApp::handle_incoming(const zarn_ui::HostMessage& message) {
  // Incoming host messages go only to the call's host link.
  take_host_incoming(call.host_link, message);
}

std::optional<zarn_ui::ContinuationPayload> ChatApp::export_continuation() const {
  return export_call_continuation(*this);
}

// Resuming writes through the host link into the lent document; the result says whether it
// resumed.
bool ChatApp::resume_continuation(const zarn_ui::ContinuationPayload& payload, WorkspaceDoc& doc) {
  return resume_call_continuation(call.host_link, payload, doc);
}

// --- FloatingSurfaceHost ----------------------------------------------------------------

Rect ChatApp::floating_host_rect() const {
  return call.floating_host_rect(own_rect);
}

std::optional<zarn_ui::FloatingSurfaceState> ChatApp::take_surface_state() {
  // Hands the pending surface state over once. Later calls return nothing until a new state is
  // set.
  return std::exchange(call.floating_surface_state, std::nullopt);
}

void ChatApp::surface_content(zarn_ui::SurfaceDrawContext& ctx,
                              std::vector<zarn_ui::SurfaceHitRegion>& hits) {
  std::vector<HitRegion> regions;
  // The call view paints into the surface and fills both the toolkit's hit list and a list of chat
  // hit regions.
  paint_call_surface(call, call_view_inputs(), ctx, hits, regions);
  // Clicks on the detached window reach the same controls as in the app.
  hit_regions.insert(hit_regions.end(), std::make_move_iterator(regions.begin()),
                     std::make_move_iterator(regions.end()));
}

std::vector<zarn_ui::FloatingSurfaceInfo> ChatApp::surfaces() const {
  return call_surfaces(call, call_view_inputs());
}

std::optional<std::string> ChatApp::active_surface_id() const {
  return active_call_surface_id(call);
}

void ChatApp::set_host_rect(Rect r) {
  call.host_rect = r;
}

void ChatApp::handle_surface_event(const zarn_ui::SurfaceEvent& event) {
  // Only events that change the call's placement request a relayout.
  if (take_call_surface_event(call, own_rect, event)) relayout_requested = true;
}

}  // namespace chat
