#pragma once

// The resource and action tree under "chat.": workspaces, categories,
// channels, calls, people, messages, reactions and attachments, each with its
// uri, title, actions and children, so that the toolkit can show and drive the
// application's content without the chat screen.
//
// Actions carry either an encoded ChatAction (kind "chat.action") or an
// encoded ChatOperation (kind "chat.operation", performed by the widget).

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/encoded_action.hpp"
#include "actions/resource.hpp"
#include "doc/mentions.hpp"
#include "doc/records.hpp"
#include "doc/schema.hpp"
#include "model/chat_operation.hpp"

namespace chat {

inline constexpr std::string_view kChatOperationKind = "chat.operation";

// The mark before a voice channel's name (U+1F50A, a speaker).
inline constexpr std::string_view kVoiceChannelMark = "\xF0\x9F\x94\x8A";

// What the tree needs of the application's view state, taken before each
// build. Everything else is read from the document.
struct ResourceSnapshot {
  std::string local_user;
  std::string current_workspace;
  std::string current_workspace_name;  // empty when not in the view list
  std::vector<Channel> channels;       // of the current workspace, by order
  std::string current_conversation;
  std::vector<Message> messages;
  std::vector<KnownPerson> people;  // for mention detection
};

// Kind "chat.operation" and the operation's compact JSON.
zarn_actions::EncodedAction encode_chat_operation(const ChatOperation& op);

// The three kinds of action spec.
zarn_actions::ActionSpec chat_action_spec(std::string id, std::string label,
                                          const ChatAction& action);
zarn_actions::ActionSpec chat_operation_spec(std::string id, std::string label,
                                             const ChatOperation& op);
// One text parameter "value"; the handler gets its text (empty when missing).
zarn_actions::ActionSpec text_param_action_spec(
    std::string id, std::string label, std::string param_label, std::string placeholder,
    std::function<zarn_actions::EncodedAction(const std::string& value)> handler);

// The first `n` UTF-8 characters of `s`.
std::string first_chars(std::string_view s, std::size_t n);

// "# name" for a text channel, speaker emoji, blank and name for a voice
// channel; "channel" stands in for an empty name.
std::string channel_title(const Channel& channel);
// Author name (else id), ": ", the trimmed text (else the attachment's name,
// else "Attachment") cut to 72 characters.
std::string message_title(const Message& message, const std::vector<Person>& people);

zarn_actions::Resource person_resource(const Person& person);
zarn_actions::Resource people_resource();
zarn_actions::Resource workspace_resource(const Workspace& ws);
zarn_actions::Resource category_resource(const Category& category);
// A voice channel gets its call resource as child.
zarn_actions::Resource channel_resource(const ResourceSnapshot& snap, const WorkspaceDoc& doc,
                                        const Channel& channel);
zarn_actions::Resource call_resource(const ResourceSnapshot& snap, const WorkspaceDoc& doc,
                                     const Channel& channel);
// With an attachment child and one reaction child per reaction group.
zarn_actions::Resource message_resource(const ResourceSnapshot& snap, const Channel& channel,
                                        const Message& message, const std::vector<Person>& people);
zarn_actions::Resource reaction_resource(const ResourceSnapshot& snap, const Channel& channel,
                                         const Message& message, const ReactionGroup& group);
zarn_actions::Resource attachment_resource(const Channel& channel, const Message& message);

// Marks every spec with id "delete" destructive, in `resource` and all its
// descendants.
void mark_delete_destructive(zarn_actions::Resource& resource);

// The first channel, in the document's channel order, whose messages hold
// `message_id`, with that message.
std::optional<std::pair<Channel, Message>> find_message_anywhere(const WorkspaceDoc& doc,
                                                                 std::string_view message_id);

// At most 8 workspaces (the current one first) within a budget of 72
// resources, then "People" with at most 23 people.
std::vector<zarn_actions::Resource> build_resource_tree(const ResourceSnapshot& snap,
                                                        const WorkspaceDoc& doc);
// The resource named by `uri`, or none.
std::optional<zarn_actions::Resource> resolve_resource(const ResourceSnapshot& snap,
                                                       const WorkspaceDoc& doc,
                                                       std::string_view uri);

// The widget's entry points: take the snapshot, then build or resolve.
template <class App>
requires requires(const App& app) {
  { app.resource_snapshot() } -> std::convertible_to<ResourceSnapshot>;
}
std::vector<zarn_actions::Resource> resource_tree_entry(const App& app, const WorkspaceDoc& doc) {
  return build_resource_tree(app.resource_snapshot(), doc);
}
template <class App>
requires requires(const App& app) {
  { app.resource_snapshot() } -> std::convertible_to<ResourceSnapshot>;
}
std::optional<zarn_actions::Resource> resolve_resource_entry(const App& app,
                                                             const WorkspaceDoc& doc,
                                                             std::string_view uri) {
  return resolve_resource(app.resource_snapshot(), doc, uri);
}

}  // namespace chat
