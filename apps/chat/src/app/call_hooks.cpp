// ChatApp's side of the call: the widget's call entry points hand the
// window's state (the local user, the permission gate, the participants, the
// preview) to the CallSession it holds.

#include "app/chat_app.hpp"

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

void ChatApp::media_pump(WorkspaceDoc& doc) {
  if (!call.joined) {
    call.release_media();
    return;
  }
  // Reach the participants first; admission follows them.
  connect_call_peers(doc);
  call.pump_media(MediaPumpInputs{local_person.id, can_edit_workspace(),
                                  call_participants(call.channel), video_player,
                                  presenting_changed});
}

void ChatApp::set_media_wake(std::function<void()> wake) {
  call.set_media_wake(std::move(wake));
}

void ChatApp::media_arrived() {
  call.media_arrived(MediaPumpInputs{local_person.id, can_edit_workspace(),
                                     call_participants(call.channel), video_player,
                                     presenting_changed});
}

bool ChatApp::start_screen_share() {
  return call.start_screen_share(can_edit_workspace());
}

std::optional<bool> ChatApp::take_screen_share_answer() {
  return call.take_screen_share_answer(can_edit_workspace());
}

void ChatApp::stop_screen_share() {
  call.stop_screen_share();
}

}  // namespace chat
