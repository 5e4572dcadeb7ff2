// The call media pump, the last step of every sync. Until the pump proper
// lands, it only does what it does outside a call: release every piece of
// media state and reset the frame sequence and the call status.

#include "app/chat_app.hpp"

namespace chat {

void ChatApp::media_pump(WorkspaceDoc& doc) {
  (void)doc;
  microphone.reset();
  playback.reset();
  camera.reset();
  camera_encoder.reset();
  screen_capture.reset();
  screen_sender.reset();
  camera_decoders.clear();
  screen_receivers.clear();
  last_sequences.clear();
  camera_frames.clear();
  screen_frames.clear();
  media_sequence = 0;
  call_status.reset();
}

}  // namespace chat
