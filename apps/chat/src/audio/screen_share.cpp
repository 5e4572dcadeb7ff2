/*
 * Builds a screen share from a chosen source: the capture pipeline first, then a 30 fps sender of
 * the same size; Screen is published only once both exist.
 */
#include "audio/screen_share.hpp"

#include <utility>

namespace chat {

inline constexpr std::uint32_t SCREEN_SHARE_FPS = 30;

std::optional<PreparedShare> prepare_screen_share(ScreenSource source) {
  auto capture = start_screen_capture(source.node, source.width, source.height);
  if (!capture) return std::nullopt;
  auto sender =
      zarn_callstream::VideoStreamSender::create(source.width, source.height, SCREEN_SHARE_FPS);
  if (!sender) return std::nullopt;
  // The session moves into the capture only after both parts were made; on an earlier return it is
  // dropped with `source`, which closes the portal session.
  capture->hold_session(std::move(source.session));
  return PreparedShare{std::move(*capture), std::move(*sender)};
}

bool start_screen_share(ScreenShare& share, MediaTransport& transport, ScreenSource source) {
  auto prepared = prepare_screen_share(std::move(source));
  if (!prepared) return false;
  share.screen_capture = std::move(prepared->capture);
  share.screen_sender = std::move(prepared->sender);
  transport.publish_kind(MediaKind::Screen);
  return true;
}

void stop_screen_share(ScreenShare& share, MediaTransport& transport) {
  share.screen_capture.reset();
  share.screen_sender.reset();
  transport.unpublish_kind(MediaKind::Screen);
}

}  // namespace chat
