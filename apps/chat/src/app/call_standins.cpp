// The call media operations the rest of the application calls, in the least
// form until the media work lands: no media library, a screen share that
// cannot start, silent cues, and a call stage that is the whole widget.

#include <algorithm>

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

double call_controls_height(const ChatApp& app) {
  const double t = std::clamp(static_cast<double>(app.call_controls_reveal.value()), 0.0, 1.0);
  return 116.0 + 40.0 * t;
}

Rect call_stage_rect(const ChatApp& app) {
  return app.own_rect;
}

Rect floating_call_rect(const ChatApp& app) {
  if (app.call.expanded) return call_stage_rect(app);
  return app.call.placement.rect(app.own_rect, app.floating_host_rect());
}

}  // namespace chat
