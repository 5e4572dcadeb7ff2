/*
 * Holds the small record operations of the actions layer. These build an encoded action from text,
 * force its effect class, merge a call's context with a host's, and turn each error alternative
 * into its message text.
 */
#include <algorithm>
#include <utility>

#include "actions/context.hpp"
#include "actions/encoded_action.hpp"
#include "actions/error.hpp"

namespace zarn_actions {

EncodedAction EncodedAction::from_text(std::string kind, std::string_view text) {
  return EncodedAction(std::move(kind), std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Overwrites whatever effect the action carried, and stores any EffectClass value as given.
EncodedAction enforce_operation_type(EncodedAction encoded, EffectClass effect) {
  encoded.effect = effect;
  return encoded;
}

ActionContext ActionContext::enriched_by(const ActionContext& host) const {
  ActionContext out = *this;
  // Each scalar part comes from the host only when this context's own part is empty, so the call's
  // values always win.
  if (out.label.empty()) out.label = host.label;
  if (out.source.empty()) out.source = host.source;
  if (out.resource.empty()) out.resource = host.resource;
  if (out.description.empty()) out.description = host.description;
  if (out.origin.empty()) out.origin = host.origin;
  // Host attributes are appended in host order, but only for keys not already present. Keys copied
  // earlier in this loop count as present, so a key the host repeats is added once.
  for (const auto& [key, value] : host.attributes) {
    const bool present = std::any_of(out.attributes.begin(), out.attributes.end(),
                                     [&](const auto& kv) { return kv.first == key; });
    if (!present) out.attributes.emplace_back(key, value);
  }
  return out;
}

std::string ActionError::describe(const Document& d) {
  return "document error: " + d.error.text();
}
std::string ActionError::describe(const UnknownType& u) {
  return "unknown action type: " + u.type_id;
}
std::string ActionError::describe(const Decode& d) {
  return "cannot decode " + d.type_id + " payload: " + d.source.text();
}
std::string ActionError::describe(const Encode& e) {
  return "cannot encode action payload: " + e.source.text();
}
std::string ActionError::describe(const Refused& r) {
  return "action refused: " + r.reason;
}

}  // namespace zarn_actions
