#pragma once

// Readers that turn the workspace document into the view records, and the
// draft writers. Every reader is total: missing or malformed parts of the
// document give empty lists, absent fields or defaults, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/records.hpp"
#include "doc/schema.hpp"

namespace chat {

// Sorted stably by order (compared as 32-bit unsigned); equal orders keep
// ascending id order.
std::vector<Workspace> read_workspaces(const WorkspaceDoc& doc);
std::vector<Category> read_categories(const WorkspaceDoc& doc);
std::vector<Channel> read_channels(const WorkspaceDoc& doc);
// In ascending id order.
std::vector<Person> read_people(const WorkspaceDoc& doc);
// Talking participants first, then by user id.
std::vector<CallParticipant> read_call_participants(const WorkspaceDoc& doc,
                                                    std::string_view conversation);
// In stored order.
std::vector<Message> read_messages(const WorkspaceDoc& doc, std::string_view conversation);
// Messages of the conversation without a parent.
std::size_t root_message_count(const WorkspaceDoc& doc, std::string_view conversation);
std::int64_t read_mark(const WorkspaceDoc& doc, std::string_view conversation,
                       std::string_view user);
std::uint32_t unread_count(const WorkspaceDoc& doc, std::string_view conversation,
                           std::string_view user);

// One entry of a root map, read from its parent map and key.
std::optional<Workspace> read_workspace_entry(const WorkspaceDoc& doc, ObjId parent,
                                              std::string_view key);
std::optional<Category> read_category_entry(const WorkspaceDoc& doc, ObjId parent,
                                            std::string_view key);
std::optional<Channel> read_channel_entry(const WorkspaceDoc& doc, ObjId parent,
                                          std::string_view key);
std::optional<Person> read_person_entry(const WorkspaceDoc& doc, ObjId parent,
                                        std::string_view key);
std::optional<CallParticipant> read_participant_entry(const WorkspaceDoc& doc, ObjId parent,
                                                      std::string_view key);
// One message map, read as a message of `conversation`.
Message read_message_map(const WorkspaceDoc& doc, ObjId map, std::string_view conversation);

// Drafts: a text object per conversation key under "drafts".
std::string read_draft(const WorkspaceDoc& doc, std::string_view key);
// The text object read_draft reads, when the draft has one.
std::optional<ObjId> draft_object(const WorkspaceDoc& doc, std::string_view key);
ObjId draft_text(WorkspaceDoc& doc, std::string_view key);
void set_draft(WorkspaceDoc& doc, std::string_view key, std::string_view text);
void clear_draft(WorkspaceDoc& doc, std::string_view key);

// "idle", "dnd", "offline" by exact bytes; everything else is Online.
PresenceStatus parse_presence_status(std::string_view text);
std::string_view presence_status_text(PresenceStatus status);
// Exactly "voice".
bool is_voice_kind(std::string_view text);
std::string_view channel_kind_text(ChannelKind kind);

// Groups (emoji, user) pairs by emoji in order of first occurrence, each user
// once per group, then sorts stably: more users first, then by emoji bytes.
std::vector<ReactionGroup> group_reactions(
    const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace chat
