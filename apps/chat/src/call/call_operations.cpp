// The call media operations the rest of the application calls: the media
// library, the join and leave cues, and starting and stopping a screen
// share; and the call stage geometry.

#include "app/chat_app.hpp"
#include "audio/cues.hpp"
#include "audio/portal.hpp"
#include "audio/screen_share.hpp"
#include "call/video_encode.hpp"

namespace chat {

bool media_library_available() {
  return ensure_gstreamer();
}

bool ChatApp::start_screen_share() {
  if (!can_edit_workspace()) return false;
  if (!screen_source_picker) {
    screen_source_picker = Owned<ScreenSourcePicker>(std::make_unique<PortalScreenSourcePicker>());
  }
  return screen_source_picker->request();
}

std::optional<bool> ChatApp::take_screen_share_answer() {
  if (!screen_source_picker) return std::nullopt;
  auto answer = screen_source_picker->take_answer();
  if (!answer) return std::nullopt;
  // Editing may have been refused while the person chose.
  if (!answer->source || !can_edit_workspace()) return false;
  auto prepared = prepare_screen_share(std::move(*answer->source));
  if (!prepared) return false;
  screen_capture = Owned<VideoCapture>::make(std::move(prepared->capture));
  screen_sender =
      Owned<VideoEncodeWorker>::make(screen_picture_encoder(std::move(prepared->sender)), false);
  transport->publish_kind(MediaKind::Screen);
  return true;
}

void ChatApp::stop_screen_share() {
  // Releasing the capture also closes its portal session.
  screen_capture.reset();
  screen_sender.reset();
  transport->unpublish_kind(MediaKind::Screen);
}

void play_join_cue(ChatApp& app) {
  app.last_cue = Cue::Join;
  (void)play_test_tone(app.audio_available, false);
}
void play_leave_cue(ChatApp& app) {
  app.last_cue = Cue::Leave;
  (void)play_test_tone(app.audio_available, true);
}

}  // namespace chat
