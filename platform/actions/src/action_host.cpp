/*
 * Implements the host's dispatch and the process-wide test seams. `dispatch_typed` and
 * `dispatch_encoded` each turn their input into an `EncodedAction` plus a `TypedAction`, then
 * share `run`, which picks the heads before, merges contexts, dispatches through a fresh
 * `LocalTransport` and updates the host's state only on success. The before-hook and the report
 * list are function-local statics, so every host in the process shares them.
 */
#include "actions/action_host.hpp"

#include <cstddef>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"

namespace zarn_actions {
namespace {

// An empty function here means `typed_action_before` gives none, so `run` falls back to the
// document's heads.
TypedActionBeforeHook& before_hook() {
  static TypedActionBeforeHook hook;
  return hook;
}

std::vector<TypedActionReport>& reports() {
  static std::vector<TypedActionReport> list;
  return list;
}

constexpr std::size_t kMaxReports = 1024;

}  // namespace

std::optional<Heads> typed_action_before(zarn::crdt::Document& doc) {
  const auto& hook = before_hook();
  if (!hook) return std::nullopt;
  return hook(doc);
}

void set_typed_action_before(TypedActionBeforeHook hook) {
  before_hook() = std::move(hook);
}

void report_typed_action(zarn::crdt::Document&, const Heads& before, const Heads& after) {
  auto& list = reports();
  // Drops the oldest pair once full: the 1025th report erases the first, keeping the latest 1024.
  if (list.size() >= kMaxReports) list.erase(list.begin());
  list.push_back(TypedActionReport{before, after});
}

const std::vector<TypedActionReport>& typed_action_reports() {
  return reports();
}
void clear_typed_action_reports() {
  reports().clear();
}

void ActionHost::dispatch_with_context(zarn::crdt::Document& doc, std::string_view kind,
                                       const TypedAction& action, const PayloadWriter& write,
                                       std::optional<ActionContext> context) {
  auto result = dispatch_typed(doc, kind, action, write, std::move(context));
  if (!result) {
    const std::string text = result.error().text();
    // The error is only logged; the result is discarded, so callers of this entry never see the
    // failure.
    zarn::log::warn("action dispatch failed", {{"error", text}, {"payload_kind", kind}});
  }
}

DispatchResult ActionHost::dispatch_typed(zarn::crdt::Document& doc, std::string_view kind,
                                          const TypedAction& action, const PayloadWriter& write,
                                          std::optional<ActionContext> context) {
  // 1. Encode.
  if (!write) {
    return fail(ActionError::Encode{{"no payload writer for " + std::string(kind)}});
  }
  auto text = write();
  if (!text) return fail(ActionError::Encode{std::move(text.error())});
  return run(doc, action, EncodedAction::from_text(std::string(kind), *text), std::move(context));
}

DispatchResult ActionHost::dispatch_encoded(zarn::crdt::Document& doc,
                                            const PayloadDecoderRegistry& registry,
                                            const EncodedAction& encoded,
                                            std::optional<ActionContext> context) {
  auto decoded = ZARN_TRY(registry.decode(encoded));
  // `encoded` is copied into `run`'s by-value parameter, so the caller's action is left unchanged.
  return run(doc, *decoded, encoded, std::move(context));
}

DispatchResult ActionHost::run(zarn::crdt::Document& doc, const TypedAction& action,
                               EncodedAction encoded, std::optional<ActionContext> context) {
  // 2. Heads before.
  std::optional<Heads> seam_heads = typed_action_before(doc);
  // Reporting later depends on `seam_heads` itself, not on `before`.
  Heads before = seam_heads ? *seam_heads : doc.heads();
  // 3. A transport for this call only.
  LocalTransport transport;
  // 4. Actor.
  const auto actor = doc.actor_id();
  // 5. Context.
  if (own_context_) {
    // With no call context, the host's is used as is; with one, only its empty parts come from the
    // host's.
    context = context ? context->enriched_by(*own_context_) : *own_context_;
  }
  DispatchResult result = context ? dispatch_by_with_context(doc, action, encoded, transport, actor,
                                                             std::move(*context))
                                  : dispatch_by(doc, action, encoded, transport, actor);
  // 6. A failure leaves the host as it was.
  if (!result) return result;
  // 7. Success.
  if (seam_heads) report_typed_action(doc, *seam_heads, doc.heads());
  // Keeps the earliest heads: a second success before `take_pending_heads` leaves them untouched.
  if (!pending_heads_) pending_heads_ = std::move(before);
  last_action_ = std::move(encoded);
  return result;
}

std::optional<Heads> ActionHost::take_pending_heads() {
  std::optional<Heads> out = std::move(pending_heads_);
  // A moved-from optional still holds a value, so the reset is what leaves none.
  pending_heads_.reset();
  return out;
}

}  // namespace zarn_actions
