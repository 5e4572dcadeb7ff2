// The call media operations the rest of the application calls, in the least
// form until the media work lands: no media library, a screen share that
// cannot start, silent cues, and a call stage that is the whole widget.

#include "app/chat_app.hpp"

namespace chat {

bool media_library_available() {
  return false;
}

bool ChatApp::start_screen_share() {
  return false;
}

void ChatApp::stop_screen_share() {
  screen_capture.reset();
  screen_sender.reset();
  transport->unpublish_kind(MediaKind::Screen);
}

void play_join_cue(ChatApp& app) {
  app.last_cue = Cue::Join;
}
void play_leave_cue(ChatApp& app) {
  app.last_cue = Cue::Leave;
}

}  // namespace chat
