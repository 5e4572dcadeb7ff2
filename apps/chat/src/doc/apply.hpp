#pragma once

// Applying chat actions to the workspace document. `apply_chat_action` is the
// one place where a ChatAction changes the document; each variant has its own
// small writer below. Writers check that what they touch exists and otherwise
// change nothing; several compare before they write so that a repeated action
// leaves no new change; none reports a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/model_types.hpp"
#include "doc/schema.hpp"

namespace chat {

// Applies the action; always succeeds (an invalid or stale action changes
// nothing).
void apply_chat_action(const ChatAction& action, WorkspaceDoc& doc);

// --- the writers, one per variant ------------------------------------------------
void send_message(WorkspaceDoc& doc, std::string_view channel, std::string_view id,
                  std::string_view author, std::int64_t ts, std::string_view text,
                  const std::optional<std::string>& parent,
                  const std::optional<Attachment>& attachment, const std::vector<Mention>& mentions,
                  const std::optional<ResourceRef>& reference);
void edit_message(WorkspaceDoc& doc, std::string_view channel, std::string_view id,
                  std::string_view text, std::int64_t ts);
void delete_message(WorkspaceDoc& doc, std::string_view channel, std::string_view id);
void add_reaction(WorkspaceDoc& doc, std::string_view channel, std::string_view msg,
                  std::string_view emoji, std::string_view user);
void remove_reaction(WorkspaceDoc& doc, std::string_view channel, std::string_view msg,
                     std::string_view emoji, std::string_view user);
void pin_message(WorkspaceDoc& doc, std::string_view channel, std::string_view msg, bool pinned);
void create_channel(WorkspaceDoc& doc, std::string_view workspace, std::string_view category,
                    std::string_view id, std::string_view name, ChannelKind kind);
void create_category(WorkspaceDoc& doc, std::string_view workspace, std::string_view id,
                     std::string_view name);
void rename_category(WorkspaceDoc& doc, std::string_view id, std::string_view name);
void delete_category(WorkspaceDoc& doc, std::string_view id);
void set_category_collapsed(WorkspaceDoc& doc, std::string_view id, bool collapsed);
void reorder_channel(WorkspaceDoc& doc, std::string_view id, bool up);
void rename_channel(WorkspaceDoc& doc, std::string_view id, std::string_view name);
void delete_channel(WorkspaceDoc& doc, std::string_view id);
void archive_channel(WorkspaceDoc& doc, std::string_view id, bool archived);
void mark_read(WorkspaceDoc& doc, std::string_view channel, std::string_view user,
               std::int64_t count);
// set_agent_work: doc/agent_work.hpp.
void join_call(WorkspaceDoc& doc, std::string_view channel, std::string_view user);
void leave_call(WorkspaceDoc& doc, std::string_view channel, std::string_view user);
void set_call_state(WorkspaceDoc& doc, std::string_view channel, std::string_view user,
                    bool talking, bool muted, bool deafened, bool audio_only);
void set_screen_share(WorkspaceDoc& doc, std::string_view channel, std::string_view user,
                      bool sharing);
void set_call_ticket(WorkspaceDoc& doc, std::string_view channel, std::string_view user,
                     std::string_view ticket);

// --- helpers ------------------------------------------------------------------------
// 1 + the largest order (as 32-bit unsigned, wrapping) of the channels of this
// workspace and category; 0 when there are none.
std::uint32_t next_channel_order(const WorkspaceDoc& doc, std::string_view workspace,
                                 std::string_view category);
// Moves a channel into `category`, after the channels already there.
void rehome_channel(WorkspaceDoc& doc, std::string_view channel, std::string_view category);
// The call room of a conversation under "voice", made when missing.
ObjId ensure_call_room(WorkspaceDoc& doc, std::string_view conversation);
// Index of the first (emoji, user) entry of a reactions list.
std::optional<std::size_t> find_reaction_entry(const WorkspaceDoc& doc, ObjId reactions,
                                               std::string_view emoji, std::string_view user);
// Writes a channel or category entry; every field is written. A channel gets
// its (empty) message list with it.
void put_channel(WorkspaceDoc& doc, std::string_view id, std::string_view workspace,
                 std::string_view category, std::string_view name, std::string_view topic,
                 ChannelKind kind, std::uint32_t order);
void put_category(WorkspaceDoc& doc, std::string_view id, std::string_view workspace,
                  std::string_view name, std::uint32_t order);

}  // namespace chat
