// Screenshot mode: renders a named scene of the chat screen into a PNG file.

#include "app/startup.hpp"

namespace chat {

std::expected<void, std::string> render_screenshot(const zarn_ui::ShotRequest& request) {
  if (!request.output) return std::unexpected("missing screenshot output");
  return std::unexpected("screenshot scenes are not available in this build");
}

}  // namespace chat
