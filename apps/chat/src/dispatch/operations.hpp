#pragma once

// Performing chat operations: requests from outside the chat screen (resource
// actions and search hits) arrive as ChatOperation values under the payload
// kind "chat.operation". This is everything of performing them that does not
// need the widget: reading the payload, the checks against the view lists and
// the document, and the view-state changes of each navigation. The widget
// copies its view state in, and on success copies it back (and opens the
// details panel when asked).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "doc/records.hpp"
#include "doc/schema.hpp"
#include "model/chat_operation.hpp"

namespace chat {

// The refusals, exactly as the toolkit shows them.
inline constexpr std::string_view kNavigationNeedsView =
    "Chat navigation requires a View operation";
inline constexpr std::string_view kImportNeedsEffect =
    "attachment import requires an Effect operation";
inline constexpr std::string_view kImportPathEmpty = "attachment path is empty";
inline constexpr std::string_view kImportNotAccepted = "attachment import was not accepted";
inline constexpr std::string_view kConversationGone = "conversation no longer exists";
inline constexpr std::string_view kMessageGone = "message no longer exists";
inline constexpr std::string_view kCategoryGone = "category no longer exists";
inline constexpr std::string_view kWorkspaceGone = "workspace no longer exists";
inline constexpr std::string_view kPersonGone = "person no longer exists";

// The one payload kind the widget accepts.
std::vector<std::string> accepted_operation_kinds();

// A payload of another kind than "chat.operation".
struct ForeignKind {};
// The operation; ForeignKind; or the JSON reader's message.
using ParsedOperation = std::variant<ChatOperation, ForeignKind, std::string>;
ParsedOperation parse_chat_operation(std::string_view kind, std::span<const std::uint8_t> bytes);

// The class byte the toolkit hands with an operation: 0 View, 1 Effect,
// anything else another class.
enum class OperationClass : std::uint8_t { View, Effect, Other };
OperationClass operation_class(std::uint8_t effect);

// The view state that navigation changes (fields of the widget).
struct NavigationState {
  std::string current_workspace;
  std::string current_channel;
  std::optional<std::string> open_thread;
  bool inbox_mode = false;
  std::optional<std::string> revealed_message;
  std::optional<std::string> revealed_person;
  bool reveal_pending = false;
  bool follow_latest = true;
  double scroll_offset = 0;
  double last_content_height = 0;
  bool thread_focus = false;
  // Set when the details panel is to be opened (its user override on).
  bool open_details = false;
};

// The view lists the checks read.
struct NavigationLists {
  const std::vector<Workspace>& workspaces;
  const std::vector<Channel>& channels;
  const std::vector<Category>& categories;
  const std::vector<Person>& people;
};

// What performing asks of the widget next.
struct NotHandled {};
struct Navigated {};
struct StartImport {
  std::string channel;
  std::string path;
};
struct OperationRefused {
  std::string text;
};
using OperationStep = std::variant<NotHandled, Navigated, StartImport, OperationRefused>;

// Checks the operation against its class, the view lists and the document.
// Navigation changes `state` only when it passes its checks (Navigated); an
// import that passes is StartImport, which the widget turns into
// `start_attachment_import` (false: kImportNotAccepted).
OperationStep plan_chat_operation(std::uint8_t effect, const ChatOperation& op,
                                  const NavigationLists& lists, const WorkspaceDoc& doc,
                                  NavigationState& state);

// The answer to the toolkit: performed, not handled, or failed with a text.
struct OperationResult {
  enum class Kind : std::uint8_t { Performed, NotHandled, Failed };
  Kind kind = Kind::NotHandled;
  std::string error;  // for Failed
  friend bool operator==(const OperationResult&, const OperationResult&) = default;
};

// The whole of performing one payload: parse, plan, and for an import call
// `start_import` (the widget's `start_attachment_import`). `state` changes
// only when the result is Performed by a navigation.
OperationResult perform_chat_operation(
    std::uint8_t effect, std::string_view kind, std::span<const std::uint8_t> bytes,
    const NavigationLists& lists, const WorkspaceDoc& doc, NavigationState& state,
    const std::function<bool(std::string_view channel, std::string_view path)>& start_import);

}  // namespace chat
