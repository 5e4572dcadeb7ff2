#include "call/call_session.hpp"

namespace chat {

CallUiState::CallUiState() = default;

void CallUiState::enter_call(std::string_view channel_id) {
  joined = true;
  channel = std::string(channel_id);
  expanded = false;
  reset_call_placement();
  deafened = false;
  sharing_screen = false;
}

void CallUiState::exit_call() {
  joined = false;
  expanded = false;
  reset_call_placement();
  sharing_screen = false;
}

void CallUiState::reset_call_placement() {
  placement.reset();
}

CallSession::CallSession()
    : transport(std::make_unique<LoopbackMediaTransport>()),
      audio_available(media_library_available()) {}
CallSession::~CallSession() {
  // The microphone's thread sends through the fields below it; it stops
  // before any of them goes.
  microphone.reset();
}

zarn_ui::Rect CallSession::floating_host_rect(zarn_ui::Rect own) const {
  if (host_rect.width() * host_rect.height() > 0.0) return host_rect;
  return own;
}

}  // namespace chat
