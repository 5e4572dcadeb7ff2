#pragma once

// The typed-action interface, the transport that carries dispatched actions to
// other copies, and the executor's two dispatch calls.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "actions/context.hpp"
#include "actions/encoded_action.hpp"
#include "actions/error.hpp"
#include "crdt/document.hpp"

namespace zarn_actions {

using Heads = std::vector<zarn::crdt::ChangeHash>;

// An action the executor can apply to the workspace document.
class TypedAction {
 public:
  virtual ~TypedAction() = default;

  // A one-line text for logs and tests.
  virtual std::string debug_text() const = 0;
  // Applies the action to the document. A failing action must check before it
  // writes: the executor cannot take back writes already made.
  virtual std::expected<void, ActionError> apply(zarn::crdt::Document& doc) const = 0;
  // True for an action that only matters on this copy: it is applied but
  // never handed to the transport.
  virtual bool is_local_only() const = 0;
};

using BoxedAction = std::unique_ptr<TypedAction>;

// Carries dispatched actions to the other copies of the document.
class ActionTransport {
 public:
  virtual ~ActionTransport() = default;

  // Hands over an action that was applied here, with the actor that applied it
  // and the document's heads after it. A transport that cannot deliver at
  // once keeps it for later; the action has happened either way.
  virtual void replicate(const EncodedAction& action, std::span<const std::uint8_t> actor,
                         std::span<const zarn::crdt::ChangeHash> heads) = 0;
  // True when the transport delivers within this process.
  virtual bool is_in_process() const = 0;
};

// The in-process transport: the document is the only copy this program keeps,
// so replicating has nothing to do.
class LocalTransport final : public ActionTransport {
 public:
  void replicate(const EncodedAction&, std::span<const std::uint8_t>,
                 std::span<const zarn::crdt::ChangeHash>) override {}
  bool is_in_process() const override { return true; }
};

struct DispatchOutcome {
  Heads heads;                           // the document's heads after the action
  std::optional<ActionContext> context;  // the context it ran with, if any
};

using DispatchResult = std::expected<DispatchOutcome, ActionError>;

// Applies `action` to `doc` on behalf of `actor`, commits what it wrote as one
// change and hands `encoded` to the transport (unless the action is local
// only). Refused when `actor` is not the document's own actor id. On failure
// the transport is not called.
DispatchResult dispatch_by_with_context(zarn::crdt::Document& doc, const TypedAction& action,
                                        EncodedAction encoded, ActionTransport& transport,
                                        std::span<const std::uint8_t> actor, ActionContext context);
DispatchResult dispatch_by(zarn::crdt::Document& doc, const TypedAction& action,
                           EncodedAction encoded, ActionTransport& transport,
                           std::span<const std::uint8_t> actor);

}  // namespace zarn_actions
