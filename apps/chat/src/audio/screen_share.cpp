#include "audio/screen_share.hpp"

#include <utility>

namespace chat {

bool start_screen_share(ScreenShare& share, MediaTransport& transport, ScreenSource source) {
  auto capture = start_screen_capture(source.node, source.width, source.height);
  if (!capture) return false;
  auto sender = zarn_callstream::VideoStreamSender::create(source.width, source.height, 30);
  if (!sender) return false;
  share.screen_capture = std::move(*capture);
  share.screen_sender = std::move(*sender);
  share.portal_session = std::move(source.session);
  transport.publish_kind(MediaKind::Screen);
  return true;
}

void stop_screen_share(ScreenShare& share, MediaTransport& transport) {
  share.screen_capture.reset();
  share.screen_sender.reset();
  share.portal_session.reset();
  transport.unpublish_kind(MediaKind::Screen);
}

}  // namespace chat
