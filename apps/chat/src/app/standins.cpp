// Widget operations whose real bodies belong to the drawing work. Until it
// lands the draw updates the panels and records no regions. The body moves to
// its own file when that work lands, and is deleted here.

#include "app/chat_app.hpp"

namespace chat {

void ChatApp::draw(zarn_ui::Scene& scene, const zarn_ui::Affine& transform,
                   zarn_ui::TextRenderer& text, const zarn_ui::Theme& theme,
                   zarn_ui::FrameContext& frame) {
  (void)scene, (void)transform, (void)text, (void)frame;
  prepare_draw(theme);
  hit_regions.clear();
}

}  // namespace chat
