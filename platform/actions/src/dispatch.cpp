/*
 * Applies a typed action to a CRDT document for an actor. Unless the action is local-only, it then
 * hands the encoded form and the resulting heads to a transport. Both public entry points call one
 * executor and differ only in whether a context is carried into the outcome.
 */
#include <algorithm>
#include <utility>

#include "actions/typed_action.hpp"
#include "base/error.hpp"

namespace zarn_actions {
namespace {

DispatchResult execute(zarn::crdt::Document& doc, const TypedAction& action,
                       const EncodedAction& encoded, ActionTransport& transport,
                       std::span<const std::uint8_t> actor, std::optional<ActionContext> context) {
  const auto& own = doc.actor_id();
  // The actor must match the document's own actor byte for byte, length included. A mismatch fails
  // before apply, so nothing is written or replicated.
  if (!std::equal(actor.begin(), actor.end(), own.begin(), own.end())) {
    return fail(ActionError::Refused{"actor does not match the document"});
  }
  ZARN_TRY(action.apply(doc));
  // heads() commits what the action wrote as one change.
  DispatchOutcome outcome{doc.heads(), std::move(context)};
  // Replication comes only after a successful apply, so a failed action never reaches the
  // transport.
  if (!action.is_local_only()) transport.replicate(encoded, actor, outcome.heads);
  return outcome;
}

}  // namespace

DispatchResult dispatch_by_with_context(zarn::crdt::Document& doc, const TypedAction& action,
                                        EncodedAction encoded, ActionTransport& transport,
                                        std::span<const std::uint8_t> actor,
                                        ActionContext context) {
  return execute(doc, action, encoded, transport, actor, std::move(context));
}

DispatchResult dispatch_by(zarn::crdt::Document& doc, const TypedAction& action,
                           EncodedAction encoded, ActionTransport& transport,
                           std::span<const std::uint8_t> actor) {
  return execute(doc, action, encoded, transport, actor, std::nullopt);
}

}  // namespace zarn_actions
