/*
 * Plans and carries out chat operations: payloads of kind kChatOperationKind that either move the
 * user's view or import an attachment. perform_chat_operation parses the payload, and
 * plan_chat_operation checks the effect class and the operation's targets against the current
 * lists and document. navigate then rewrites a NavigationState. Navigation runs on a copy that
 * replaces the caller's state only on success, so a refusal changes nothing. Imports are not run
 * here; they come back as StartImport and go to the caller's start_import function.
 */
#include "dispatch/operations.hpp"

#include <algorithm>

#include "dispatch/resource_tree.hpp"
#include "doc/readers.hpp"

namespace chat {

namespace {

OperationStep refuse(std::string_view text) {
  return OperationRefused{std::string(text)};
}

// Used when switching workspace, channel or category. It leaves inbox mode, closes any thread,
// clears reveals, and returns the view to following the latest message at scroll offset zero.
void common_reset(NavigationState& s) {
  s.inbox_mode = false;
  s.open_thread.reset();
  s.revealed_message.reset();
  s.reveal_pending = false;
  s.revealed_person.reset();
  s.thread_focus = false;
  s.follow_latest = true;
  s.scroll_offset = 0;
  s.last_content_height = 0;
}

// A user is involved in a message they wrote, are mentioned in, or reacted to.
bool involves(const Message& m, std::string_view user) {
  if (m.author == user) return true;
  if (std::ranges::any_of(m.mentions, [&](const Mention& x) { return x.user == user; })) {
    return true;
  }
  return std::ranges::any_of(m.reactions, [&](const ReactionGroup& g) {
    return std::ranges::find(g.users, user) != g.users.end();
  });
}

OperationStep navigate(const ChatOperation& op, const NavigationLists& lists,
                       const WorkspaceDoc& doc, NavigationState& state) {
  using namespace operation;
  // A channel counts only if both its id and its workspace match.
  auto channel_in = [&](std::string_view ws, std::string_view ch) {
    return std::ranges::any_of(lists.channels,
                               [&](const Channel& c) { return c.id == ch && c.workspace == ws; });
  };
  return std::visit(
      [&](const auto& o) -> OperationStep {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, OpenWorkspace>) {
          if (std::ranges::find(lists.workspaces, o.workspace, &Workspace::id) ==
              lists.workspaces.end()) {
            return refuse(kWorkspaceGone);
          }
          // Opening a workspace leaves no channel open.
          state.current_workspace = o.workspace;
          state.current_channel.clear();
          common_reset(state);
        } else if constexpr (std::is_same_v<T, OpenChannel>) {
          if (!channel_in(o.workspace, o.channel)) return refuse(kConversationGone);
          state.current_workspace = o.workspace;
          state.current_channel = o.channel;
          common_reset(state);
        } else if constexpr (std::is_same_v<T, OpenCategory>) {
          const bool known = std::ranges::any_of(lists.categories, [&](const Category& c) {
            return c.id == o.category && c.workspace == o.workspace;
          });
          if (!known) return refuse(kCategoryGone);
          // Picks the text channel of that category with the lowest order, and ties keep the one
          // earlier in lists.channels; for example, orders 3, 1, 1 pick the first with 1. With no
          // text channel, the channel id is cleared.
          const Channel* first = nullptr;
          for (const auto& c : lists.channels) {
            if (c.workspace != o.workspace || c.category != o.category) continue;
            if (c.kind != ChannelKind::Text) continue;
            if (first == nullptr || c.order < first->order) first = &c;
          }
          state.current_workspace = o.workspace;
          state.current_channel = first ? first->id : std::string();
          common_reset(state);
        } else if constexpr (std::is_same_v<T, RevealMessage>) {
          // Unlike the other moves, a reveal skips common_reset. It stops following the latest
          // message and marks the reveal pending, and a parent also opens that thread with
          // details.
          if (!channel_in(o.workspace, o.channel)) return refuse(kConversationGone);
          const auto messages = read_messages(doc, o.channel);
          if (std::ranges::find(messages, o.message, &Message::id) == messages.end()) {
            return refuse(kMessageGone);
          }
          state.current_workspace = o.workspace;
          state.current_channel = o.channel;
          state.inbox_mode = false;
          state.open_thread = o.parent;
          state.revealed_message = o.message;
          state.reveal_pending = true;
          state.revealed_person.reset();
          state.last_content_height = 0;
          state.follow_latest = false;
          state.thread_focus = o.parent.has_value();
          if (o.parent) state.open_details = true;
        } else if constexpr (std::is_same_v<T, OpenPerson>) {
          const auto people = read_people(doc);
          if (std::ranges::find(people, o.user, &Person::id) == people.end()) {
            return refuse(kPersonGone);
          }
          // A person missing from lists.people is searched for across channels in list order, and
          // the first channel with a message involving them becomes current. If none matches, the
          // workspace and channel stay as they were.
          if (std::ranges::find(lists.people, o.user, &Person::id) == lists.people.end()) {
            for (const auto& c : lists.channels) {
              const auto messages = read_messages(doc, c.id);
              if (std::ranges::any_of(messages,
                                      [&](const Message& m) { return involves(m, o.user); })) {
                state.current_workspace = c.workspace;
                state.current_channel = c.id;
                break;
              }
            }
          }
          // Opening a person leaves the scroll offset and follow state untouched.
          state.inbox_mode = false;
          state.open_thread.reset();
          state.revealed_message.reset();
          state.revealed_person = o.user;
          state.thread_focus = false;
          state.open_details = true;
        } else {
          // Imports never reach navigate, because plan_chat_operation handles them first.
          static_assert(std::is_same_v<T, ImportAttachment>);
        }
        return Navigated{};
      },
      op.value);
}

}  // namespace

std::vector<std::string> accepted_operation_kinds() {
  return {std::string(kChatOperationKind)};
}

ParsedOperation parse_chat_operation(std::string_view kind, std::span<const std::uint8_t> bytes) {
  // Another kind is reported as ForeignKind instead of an error, so the caller can tell it apart
  // from a malformed payload.
  if (kind != kChatOperationKind) return ForeignKind{};
  auto op = ChatOperation::read_json_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A malformed payload becomes the reader's error text.
  if (!op) return op.error().text();
  return std::move(*op);
}

// Every value above 1 falls into Other, which plan_chat_operation reports as NotHandled for
// navigation.
OperationClass operation_class(std::uint8_t effect) {
  switch (effect) {
    case 0:
      return OperationClass::View;
    case 1:
      return OperationClass::Effect;
    default:
      return OperationClass::Other;
  }
}

OperationStep plan_chat_operation(std::uint8_t effect, const ChatOperation& op,
                                  const NavigationLists& lists, const WorkspaceDoc& doc,
                                  NavigationState& state) {
  const OperationClass cls = operation_class(effect);
  // Imports need the Effect class, a non-empty path and a channel known by id in any workspace,
  // checked in that order.
  if (const auto* import = op.get_if<operation::ImportAttachment>()) {
    if (cls != OperationClass::Effect) return refuse(kImportNeedsEffect);
    if (import->path.empty()) return refuse(kImportPathEmpty);
    if (std::ranges::find(lists.channels, import->channel, &Channel::id) == lists.channels.end()) {
      return refuse(kConversationGone);
    }
    return StartImport{import->channel, import->path};
  }
  // Navigation needs the View class: Effect is refused, and Other is reported as NotHandled.
  if (cls == OperationClass::Effect) return refuse(kNavigationNeedsView);
  if (cls == OperationClass::Other) return NotHandled{};
  // Work on a copy so that a refusal leaves the state as it was.
  NavigationState next = state;
  OperationStep step = navigate(op, lists, doc, next);
  if (std::holds_alternative<Navigated>(step)) state = std::move(next);
  return step;
}

OperationResult perform_chat_operation(
    std::uint8_t effect, std::string_view kind, std::span<const std::uint8_t> bytes,
    const NavigationLists& lists, const WorkspaceDoc& doc, NavigationState& state,
    const std::function<bool(std::string_view channel, std::string_view path)>& start_import) {
  using Kind = OperationResult::Kind;
  ParsedOperation parsed = parse_chat_operation(kind, bytes);
  // Foreign kinds and NotHandled steps both end as NotHandled, while parse errors and refusals end
  // as Failed with their text.
  if (std::holds_alternative<ForeignKind>(parsed)) return {Kind::NotHandled, {}};
  if (auto* error = std::get_if<std::string>(&parsed)) return {Kind::Failed, std::move(*error)};
  const OperationStep step =
      plan_chat_operation(effect, std::get<ChatOperation>(parsed), lists, doc, state);
  if (std::holds_alternative<NotHandled>(step)) return {Kind::NotHandled, {}};
  if (const auto* refused = std::get_if<OperationRefused>(&step)) {
    return {Kind::Failed, refused->text};
  }
  if (const auto* import = std::get_if<StartImport>(&step)) {
    // A missing callback and a callback returning false both fail with kImportNotAccepted.
    if (!start_import || !start_import(import->channel, import->path)) {
      return {Kind::Failed, std::string(kImportNotAccepted)};
    }
  }
  // A navigation that gets here has already replaced state.
  return {Kind::Performed, {}};
}

}  // namespace chat
