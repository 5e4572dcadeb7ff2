// Widget operations whose real bodies belong to the drawing, input and
// accessibility work. Until those land they do what exists: a draw that
// updates the panels and records no regions, events left unhandled, no
// accessibility tree and no synthetic nodes. Each body moves to its own file
// when that work lands, and is deleted here.

#include "app/chat_app.hpp"

namespace chat {

void ChatApp::draw(zarn_ui::Scene& scene, const zarn_ui::Affine& transform,
                   zarn_ui::TextRenderer& text, const zarn_ui::Theme& theme,
                   zarn_ui::FrameContext& frame) {
  (void)scene, (void)transform, (void)text, (void)frame;
  prepare_draw(theme);
  hit_regions.clear();
}

bool ChatApp::handle_event(const zarn_ui::Event& event, zarn_ui::EventContext& ctx, double scale,
                           WorkspaceDoc& doc) {
  (void)event, (void)ctx, (void)scale, (void)doc;
  return false;
}

std::optional<zarn_ui::AccessNode> ChatApp::accessibility() const {
  return std::nullopt;
}

bool ChatApp::perform_semantic_action(std::string_view node_id,
                                      const zarn_ui::SemanticAction& action, WorkspaceDoc& doc) {
  (void)node_id, (void)action, (void)doc;
  return false;
}

std::vector<SyntheticAccessNode> ChatApp::synthetic_access_nodes() const {
  return {};
}

}  // namespace chat
