/*
 * Bridges ChatAction values to the action host. describe maps each action variant to a label, a
 * resource kind and the id it touches. describe_chat_action builds the host's context from that,
 * using kind and id joined by a colon as the resource URI. Actions are written as JSON for the
 * host. decode_chat_action reads them back into an owning ChatTypedAction, while
 * dispatch_chat_action lends the caller's action to the host for the duration of the call.
 */
#include "dispatch/dispatch.hpp"

#include <string>

#include "doc/apply.hpp"

namespace chat {

namespace {

// id points into the described action, so a Description is valid only while that action lives.
struct Description {
  std::string_view label;
  std::string_view kind;
  const std::string* id;
};

constexpr std::string_view kMessageKind = "chat.message";
constexpr std::string_view kChannelKind = "chat.channel";
constexpr std::string_view kCategoryKind = "chat.category";
constexpr std::string_view kCallKind = "chat.call";

// Every variant must appear here, because the static_assert in the last branch stops compilation
// for any variant without a branch. Reactions, pins and agent work report the message they touch,
// while read marks and call actions report their channel.
Description describe(const ChatAction& action) {
  using A = ChatAction;
  return std::visit(
      [](const auto& a) -> Description {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::SendMessage>) {
          return {"Send message", kMessageKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::EditMessage>) {
          return {"Edit message", kMessageKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::DeleteMessage>) {
          return {"Delete message", kMessageKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::AddReaction>) {
          return {"Add reaction", kMessageKind, &a.msg};
        } else if constexpr (std::is_same_v<T, A::RemoveReaction>) {
          return {"Remove reaction", kMessageKind, &a.msg};
        } else if constexpr (std::is_same_v<T, A::PinMessage>) {
          return {a.pinned ? "Pin message" : "Unpin message", kMessageKind, &a.msg};
        } else if constexpr (std::is_same_v<T, A::CreateChannel>) {
          return {"Create channel", kChannelKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::CreateCategory>) {
          return {"Create category", kCategoryKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::RenameCategory>) {
          return {"Rename category", kCategoryKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::DeleteCategory>) {
          return {"Delete category", kCategoryKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::SetCategoryCollapsed>) {
          return {a.collapsed ? "Collapse category" : "Expand category", kCategoryKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::ReorderChannel>) {
          return {a.up ? "Move channel up" : "Move channel down", kChannelKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::RenameChannel>) {
          return {"Rename channel", kChannelKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::DeleteChannel>) {
          return {"Delete channel", kChannelKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::ArchiveChannel>) {
          return {a.archived ? "Archive channel" : "Unarchive channel", kChannelKind, &a.id};
        } else if constexpr (std::is_same_v<T, A::MarkRead>) {
          return {"Mark channel read", kChannelKind, &a.channel};
        } else if constexpr (std::is_same_v<T, A::SetAgentWork>) {
          return {"Update agent work", kMessageKind, &a.msg};
        } else if constexpr (std::is_same_v<T, A::JoinCall>) {
          return {"Join call", kCallKind, &a.channel};
        } else if constexpr (std::is_same_v<T, A::LeaveCall>) {
          return {"Leave call", kCallKind, &a.channel};
        } else if constexpr (std::is_same_v<T, A::SetCallState>) {
          return {"Update call state", kCallKind, &a.channel};
        } else if constexpr (std::is_same_v<T, A::SetScreenShare>) {
          return {a.sharing ? "Start presenting" : "Stop presenting", kCallKind, &a.channel};
        } else if constexpr (std::is_same_v<T, A::SetCallTicket>) {
          return {"Update call connection", kCallKind, &a.channel};
        } else {
          static_assert(sizeof(T) == 0, "every ChatAction variant is described");
        }
      },
      action.value);
}

std::string action_json(const ChatAction& action) {
  std::string out;
  // Initial capacity only; longer JSON still grows the string.
  out.reserve(128);
  action.write_json(out);
  return out;
}

}  // namespace

// Stores only a pointer, so the caller's action must outlive the returned object and every copy of
// it.
ChatTypedAction ChatTypedAction::borrowing(const ChatAction& action) {
  ChatTypedAction t;
  t.action_ = &action;
  return t;
}

// action_ points into owned_, and copies share owned_, so every copy stays valid.
ChatTypedAction ChatTypedAction::owning(ChatAction action) {
  ChatTypedAction t;
  t.owned_ = std::make_shared<const ChatAction>(std::move(action));
  t.action_ = t.owned_.get();
  return t;
}

std::string ChatTypedAction::debug_text() const {
  std::string s;
  action_->debug_text(s);
  return s;
}

std::expected<void, zarn_actions::ActionError> ChatTypedAction::apply(
    zarn::crdt::Document& doc) const {
  // apply_chat_action reports no failure, so apply always returns success.
  apply_chat_action(*action_, doc);
  return {};
}

zarn_actions::ActionContext describe_chat_action(const ChatAction& action) {
  const Description d = describe(action);
  zarn_actions::ActionContext ctx;
  ctx.source.provider_id = std::string(kChatProviderId);
  ctx.source.app_name = std::string(kChatAppName);
  ctx.label = std::string(d.label);
  ctx.resource.kind = std::string(d.kind);
  // For example, a CreateChannel with id "c1" gets kind "chat.channel" and URI "chat.channel:c1".
  ctx.resource.uri = std::string(d.kind) + ":" + *d.id;
  // Messages get a generic title instead of their id; every other resource is titled by its id.
  ctx.resource.title = d.kind == kMessageKind ? std::string("Message") : *d.id;
  return ctx;
}

zarn_actions::EncodedAction encode_chat_action(const ChatAction& action) {
  return zarn_actions::EncodedAction::from_text(std::string(kChatActionKind), action_json(action));
}

zarn_actions::DecodeResult decode_chat_action(std::string_view kind,
                                              std::span<const std::uint8_t> payload) {
  // The payload bytes are viewed as characters in place, without copying.
  const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto action = ChatAction::read_json_bytes(bytes);
  if (!action) {
    // A read failure is returned as a Decode error that carries the kind passed in and the
    // reader's error.
    return zarn_actions::fail(zarn_actions::ActionError::Decode{std::string(kind), action.error()});
  }
  return std::make_unique<ChatTypedAction>(ChatTypedAction::owning(std::move(*action)));
}

void register_chat_action_kind(zarn_actions::PayloadDecoderRegistry& registry) {
  registry.insert(std::string(kChatActionKind), zarn_actions::DecodeFn(decode_chat_action));
}

void dispatch_chat_action(zarn_actions::ActionHost& host, WorkspaceDoc& doc,
                          const ChatAction& action) {
  // Borrowing is enough because typed lives only until this call returns.
  const ChatTypedAction typed = ChatTypedAction::borrowing(action);
  // Captures action by reference, so the writer is usable only during this call; it always yields
  // JSON and never a JsonFault.
  const zarn_actions::ActionHost::PayloadWriter write =
      [&action]() -> std::expected<std::string, zarn_actions::JsonFault> {
    return action_json(action);
  };
  host.dispatch_with_context(doc, kChatActionKind, typed, write, describe_chat_action(action));
}

}  // namespace chat
