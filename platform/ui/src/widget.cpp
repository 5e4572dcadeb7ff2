/*
 * Supplies the default behaviour shared by widgets: a filling leaf layout node registered for the
 * widget, and an absolute rect taken from the computed layout. It also draws from a HostContext
 * and derives semantic bindings from the accessibility tree. An operation's kind is checked
 * against accepted_operation_kinds before perform_operation runs, and its outcome is mapped into a
 * Result.
 */
#include "ui/widget.hpp"

namespace zarn_ui {

NodeId Widget::build_layout(LayoutTree& tree, WidgetRegistry& registry) {
  NodeId id = tree.new_leaf(Style::fill());
  registry.register_widget(id, this);
  return id;
}

void Widget::apply_layout(const LayoutTree& computed, NodeId node, Point origin) {
  const Layout* l = computed.layout(node);
  // A node without a computed layout leaves own_rect_ as it was.
  if (l == nullptr) return;
  // Layout positions are relative to origin; origin (10,20), location (5,5) and size 100x40 give
  // the rect (15,25,115,65).
  own_rect_ =
      Rect{origin.x + l->location.x, origin.y + l->location.y,
           origin.x + l->location.x + l->size.width, origin.y + l->location.y + l->size.height};
}

void Widget::draw_with_host_context(Scene& scene, const HostContext& host) {
  draw(scene, host.transform, host.text, host.theme, host.frame);
}

std::vector<SemanticBinding> Widget::semantic_action_bindings() const {
  std::vector<SemanticBinding> out;
  auto tree = accessibility();
  if (!tree) return out;
  // Depth-first in pre-order; the pointers stay valid because tree is not changed while the loop
  // runs.
  std::vector<const AccessNode*> work{&*tree};
  while (!work.empty()) {
    const AccessNode* n = work.back();
    work.pop_back();
    // A node without an identifier adds no binding, but its children are still visited.
    if (!n->identifier.empty()) out.push_back(SemanticBinding{n->identifier, semantic::kActivate});
    // Children are pushed in reverse, so they pop and appear in out in their own order.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) work.push_back(&*it);
  }
  return out;
}

std::set<std::string, std::less<>> Widget::operation_kinds() const {
  std::set<std::string, std::less<>> out;
  // std::less<> lets contains look up a string_view without building a std::string.
  for (std::string_view k : accepted_operation_kinds()) out.emplace(k);
  return out;
}

Result<bool> Widget::perform_operation_result(EffectClass effect, std::string_view kind,
                                              std::span<const std::uint8_t> payload,
                                              WorkspaceDoc& doc) {
  // An unaccepted kind fails before perform_operation is reached.
  if (!operation_kinds().contains(kind)) {
    return fail(Errc::not_accepted, "operation kind not accepted: " + std::string(kind));
  }
  OperationOutcome o = perform_operation(effect, kind, payload, doc);
  // not_handled still succeeds, with false; only the error outcome becomes a failure, carrying
  // o.error as its text.
  switch (o.kind) {
    case OperationOutcome::Kind::performed:
      return true;
    case OperationOutcome::Kind::not_handled:
      return false;
    case OperationOutcome::Kind::error:
      return fail(Errc::operation, o.error);
  }
  // Reached only when o.kind holds a value outside the listed enumerators.
  return false;
}

Result<bool> Widget::perform_operation_with_context(EffectClass effect, std::string_view kind,
                                                    std::span<const std::uint8_t> payload,
                                                    const zarn_actions::ActionContext& context,
                                                    WorkspaceDoc& doc) {
  (void)context;
  return perform_operation_result(effect, kind, payload, doc);
}

}  // namespace zarn_ui
