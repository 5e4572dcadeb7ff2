#pragma once

// Starting and stopping a screen share once the person has chosen a
// source: the capture pipeline (holding the portal session) and the stream
// sender live and die together, and the transport announces the share only
// while both run.

#include <optional>

#include "audio/portal.hpp"
#include "audio/video.hpp"
#include "callstream/stream.hpp"
#include "media/transport.hpp"

namespace chat {

// The parts of a share that is ready to run.
struct PreparedShare {
  VideoCapture capture;  // holds the source's portal session
  zarn_callstream::VideoStreamSender sender;
};

// The capture pipeline of `source` and a 30 fps stream sender of its
// size. Nothing when either cannot be made; the source's portal session is
// then closed and nothing is left running.
std::optional<PreparedShare> prepare_screen_share(ScreenSource source);

// A running screen share, for callers that keep it in one place.
struct ScreenShare {
  std::optional<VideoCapture> screen_capture;
  std::optional<zarn_callstream::VideoStreamSender> screen_sender;

  bool active() const { return screen_capture && screen_sender; }
};

// Prepares the share of `source`, then replaces any running one and
// publishes Screen: true. When it cannot be prepared: false, nothing is
// published, and a share already running goes on untouched.
bool start_screen_share(ScreenShare& share, MediaTransport& transport, ScreenSource source);

// Releases the capture (closing its portal session) and the sender and
// unpublishes Screen.
void stop_screen_share(ScreenShare& share, MediaTransport& transport);

}  // namespace chat
