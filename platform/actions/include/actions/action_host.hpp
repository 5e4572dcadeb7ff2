#pragma once

// The toolkit's action host: the one road by which the application changes
// the workspace document through typed actions.
//
// A typed dispatch runs these steps:
//   1. encode the payload (a writer failure is `ActionError::Encode`, and
//      nothing else happens);
//   2. heads before = `typed_action_before(doc)`, or the document's current
//      heads when that gives none;
//   3. a fresh `LocalTransport` for this call;
//   4. the document's actor id;
//   5. the context: the call's enriched by the host's own when the host has
//      one (the host's copied when the call brings none); with a context
//      `dispatch_by_with_context`, without one `dispatch_by`;
//   6. an error is the result, and the host state stays as it was;
//   7. on success: `report_typed_action` when step 2 got heads from
//      `typed_action_before`; the heads of step 2 are recorded when none are
//      pending, and the encoded action becomes the last dispatched action.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/context.hpp"
#include "actions/encoded_action.hpp"
#include "actions/error.hpp"
#include "actions/registry.hpp"
#include "actions/typed_action.hpp"
#include "crdt/document.hpp"

namespace zarn_actions {

class ActionHost {
 public:
  // Writes an action's payload (compact JSON for the chat kinds).
  using PayloadWriter = std::function<std::expected<std::string, JsonFault>()>;

  ActionHost() = default;

  // Runs the typed dispatch. A failure is logged at warning level as "action
  // dispatch failed" with the error's text and the payload kind; the caller
  // goes on either way.
  void dispatch_with_context(zarn::crdt::Document& doc, std::string_view kind,
                             const TypedAction& action, const PayloadWriter& write,
                             std::optional<ActionContext> context);

  // The typed dispatch itself, giving its result instead of logging it.
  DispatchResult dispatch_typed(zarn::crdt::Document& doc, std::string_view kind,
                                const TypedAction& action, const PayloadWriter& write,
                                std::optional<ActionContext> context);

  // Runs an already encoded payload: decodes it through `registry`, then
  // dispatches the decoded action with `encoded` as its payload (steps 2-7).
  DispatchResult dispatch_encoded(zarn::crdt::Document& doc, const PayloadDecoderRegistry& registry,
                                  const EncodedAction& encoded,
                                  std::optional<ActionContext> context);

  // The heads recorded before the first successful dispatch since they were
  // last taken; taking them leaves none.
  std::optional<Heads> take_pending_heads();
  const std::optional<Heads>& pending_heads() const { return pending_heads_; }
  // The last successfully dispatched encoded action.
  const std::optional<EncodedAction>& last_action() const { return last_action_; }
  // A context of the host's own, merged into every call's context.
  const std::optional<ActionContext>& own_context() const { return own_context_; }
  void set_own_context(std::optional<ActionContext> context) { own_context_ = std::move(context); }

 private:
  DispatchResult run(zarn::crdt::Document& doc, const TypedAction& action, EncodedAction encoded,
                     std::optional<ActionContext> context);

  std::optional<Heads> pending_heads_;
  std::optional<EncodedAction> last_action_;
  std::optional<ActionContext> own_context_;
};

// The heads a typed dispatch should count as "before", when the toolkit wants
// them reported. By default none; tests switch it with
// `set_typed_action_before`.
std::optional<Heads> typed_action_before(zarn::crdt::Document& doc);
using TypedActionBeforeHook = std::function<std::optional<Heads>(zarn::crdt::Document&)>;
// An empty hook restores the default.
void set_typed_action_before(TypedActionBeforeHook hook);

// Called after a successful dispatch whose heads before came from
// `typed_action_before`. Records the pair (the latest 1024) for tests.
void report_typed_action(zarn::crdt::Document& doc, const Heads& before, const Heads& after);
struct TypedActionReport {
  Heads before;
  Heads after;
  friend bool operator==(const TypedActionReport&, const TypedActionReport&) = default;
};
const std::vector<TypedActionReport>& typed_action_reports();
void clear_typed_action_reports();

}  // namespace zarn_actions
