#pragma once

// Chat action dispatch: the one road by which the application changes
// workspace content. An action is described for the host (label, source,
// resource), written as the JSON payload of kind "chat.action", and handed
// with a typed action whose apply step is `apply_chat_action` to the action
// host. The decoder registered for "chat.action" turns such payloads back into
// typed actions.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "actions/action_host.hpp"
#include "actions/context.hpp"
#include "actions/encoded_action.hpp"
#include "actions/registry.hpp"
#include "actions/typed_action.hpp"
#include "doc/model_types.hpp"
#include "doc/schema.hpp"

namespace chat {

inline constexpr std::string_view kChatActionKind = "chat.action";
inline constexpr std::string_view kChatProviderId = "org.zarn.Chat";
inline constexpr std::string_view kChatAppName = "Chat";

// A ChatAction seen through the toolkit's typed-action interface: its debug
// text, `apply_chat_action` (always succeeds), and "local only": never.
class ChatTypedAction final : public zarn_actions::TypedAction {
 public:
  // Lends the action for the length of a dispatch.
  static ChatTypedAction borrowing(const ChatAction& action);
  // Owns a decoded action.
  static ChatTypedAction owning(ChatAction action);

  std::string debug_text() const override;
  std::expected<void, zarn_actions::ActionError> apply(zarn::crdt::Document& doc) const override;
  bool is_local_only() const override { return false; }

  const ChatAction& action() const { return *action_; }

 private:
  ChatTypedAction() = default;
  std::shared_ptr<const ChatAction> owned_;
  const ChatAction* action_ = nullptr;
};

// Label, source ("org.zarn.Chat", "Chat") and the resource the action touches.
zarn_actions::ActionContext describe_chat_action(const ChatAction& action);
// Kind "chat.action" and the action's compact JSON.
zarn_actions::EncodedAction encode_chat_action(const ChatAction& action);
// The registered decoder: a boxed typed chat action, or `Decode` with the
// decoder's kind and the reader's error.
zarn_actions::DecodeResult decode_chat_action(std::string_view kind,
                                              std::span<const std::uint8_t> payload);
// Registers "chat.action" with `decode_chat_action` (replacing any decoder
// already registered under it).
void register_chat_action_kind(zarn_actions::PayloadDecoderRegistry& registry);

// Dispatches through the host; a failure is logged by the host and the
// caller goes on.
void dispatch_chat_action(zarn_actions::ActionHost& host, WorkspaceDoc& doc,
                          const ChatAction& action);
// The same with the application's own host (its `action_host` field).
template <class App>
requires requires(App& app) {
  { app.action_host } -> std::convertible_to<zarn_actions::ActionHost&>;
}
void dispatch_chat_action(App& app, WorkspaceDoc& doc, const ChatAction& action) {
  dispatch_chat_action(app.action_host, doc, action);
}

}  // namespace chat
