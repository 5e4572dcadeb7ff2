#pragma once

// Starting and stopping a screen share once the person has chosen a
// source: the capture pipeline, the stream sender and the portal session
// live and die together, and the transport announces the share only while
// all of them run.

#include <memory>
#include <optional>

#include "audio/portal.hpp"
#include "audio/video.hpp"
#include "callstream/stream.hpp"
#include "media/transport.hpp"

namespace chat {

// A running screen share (the application keeps one).
struct ScreenShare {
  std::optional<VideoCapture> screen_capture;
  std::optional<zarn_callstream::VideoStreamSender> screen_sender;
  std::unique_ptr<ScreenCastSession> portal_session;

  bool active() const { return screen_capture && screen_sender; }
};

// Starts sharing `source`: its capture pipeline and a 30 fps stream sender
// of its size, then publishes Screen. When either cannot be made the
// result is false, nothing of the new share is kept (its portal session is
// closed) and a share already running goes on untouched. On success a
// previous share's capture and session are released and replaced.
bool start_screen_share(ScreenShare& share, MediaTransport& transport, ScreenSource source);

// Releases the capture and the sender, closes the portal session and
// unpublishes Screen.
void stop_screen_share(ScreenShare& share, MediaTransport& transport);

}  // namespace chat
