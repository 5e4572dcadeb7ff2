/*
 * Declares the 22 record types a ChatAction can hold, the variant that orders them, and the
 * ChatAction wrapper with its naming, JSON and debug members. It also declares free constructor
 * functions for 19 of the alternatives. Each record is a plain aggregate of public fields with a
 * defaulted equality, so two records compare equal only when every field matches. The member order
 * of each record matters in two places: the field tables in chat_action.cpp follow it, and the
 * constructor functions fill records by position.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/agent_work.hpp"
#include "model/detail/variant_wrapper.hpp"
#include "model/records.hpp"

namespace chat {

namespace action {

// Only ts has an explicit default (0). The optionals and the vector start empty, so a
// default-constructed SendMessage has no parent, attachment, mentions or reference.
struct SendMessage {
  std::string channel;
  std::string id;
  std::string author;
  std::int64_t ts = 0;
  std::string text;
  // This is the one string member here that may be absent; its table entry is Presence::Optional,
  // as attachment's is.
  std::optional<std::string> parent;
  std::optional<Attachment> attachment;
  // Marked Presence::Default in the field table, as reference is.
  std::vector<Mention> mentions;
  std::optional<ResourceRef> reference;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};

// Carries a fresh ts alongside the new text, and has no author, parent or attachment fields.
struct EditMessage {
  std::string channel;
  std::string id;
  std::string text;
  std::int64_t ts = 0;
  friend bool operator==(const EditMessage&, const EditMessage&) = default;
};

struct DeleteMessage {
  std::string channel;
  std::string id;
  friend bool operator==(const DeleteMessage&, const DeleteMessage&) = default;
};

struct AddReaction {
  std::string channel;
  std::string msg;
  std::string emoji;
  std::string user;
  friend bool operator==(const AddReaction&, const AddReaction&) = default;
};

struct RemoveReaction {
  std::string channel;
  std::string msg;
  std::string emoji;
  std::string user;
  friend bool operator==(const RemoveReaction&, const RemoveReaction&) = default;
};

// One record type serves both directions, told apart only by pinned.
struct PinMessage {
  std::string channel;
  std::string msg;
  bool pinned = false;
  friend bool operator==(const PinMessage&, const PinMessage&) = default;
};

struct CreateChannel {
  std::string workspace;
  std::string category;
  std::string id;
  std::string name;
  // kind has no default initialiser, so a default-constructed CreateChannel relies on
  // ChannelKind's own default constructor.
  ChannelKind kind;
  friend bool operator==(const CreateChannel&, const CreateChannel&) = default;
};

struct CreateCategory {
  std::string workspace;
  std::string id;
  std::string name;
  friend bool operator==(const CreateCategory&, const CreateCategory&) = default;
};

struct RenameCategory {
  std::string id;
  std::string name;
  friend bool operator==(const RenameCategory&, const RenameCategory&) = default;
};

struct DeleteCategory {
  std::string id;
  friend bool operator==(const DeleteCategory&, const DeleteCategory&) = default;
};

// Like PinMessage, a single bool decides the direction, and false is the default.
struct SetCategoryCollapsed {
  std::string id;
  bool collapsed = false;
  friend bool operator==(const SetCategoryCollapsed&, const SetCategoryCollapsed&) = default;
};

// up selects the direction; the record holds no distance, only the id and the flag.
struct ReorderChannel {
  std::string id;
  bool up = false;
  friend bool operator==(const ReorderChannel&, const ReorderChannel&) = default;
};

struct RenameChannel {
  std::string id;
  std::string name;
  friend bool operator==(const RenameChannel&, const RenameChannel&) = default;
};

struct DeleteChannel {
  std::string id;
  friend bool operator==(const DeleteChannel&, const DeleteChannel&) = default;
};

struct ArchiveChannel {
  std::string id;
  bool archived = false;
  friend bool operator==(const ArchiveChannel&, const ArchiveChannel&) = default;
};

// count is a signed 64-bit value that starts at 0; no range is enforced by the type.
struct MarkRead {
  std::string channel;
  std::string user;
  std::int64_t count = 0;
  friend bool operator==(const MarkRead&, const MarkRead&) = default;
};

struct SetAgentWork {
  std::string channel;
  std::string msg;
  // work holds a whole AgentWork record, and say is an optional string that the table marks
  // Presence::Default.
  AgentWork work;
  std::optional<std::string> say;
  friend bool operator==(const SetAgentWork&, const SetAgentWork&) = default;
};

// JoinCall and LeaveCall have identical fields, so only the alternative tells them apart.
struct JoinCall {
  std::string channel;
  std::string user;
  friend bool operator==(const JoinCall&, const JoinCall&) = default;
};

struct LeaveCall {
  std::string channel;
  std::string user;
  friend bool operator==(const LeaveCall&, const LeaveCall&) = default;
};

struct SetCallState {
  std::string channel;
  std::string user;
  // talking and muted are independent flags. call_state_action sets talking to !muted, but a
  // record built directly or read from JSON may hold any pair, including both true.
  bool talking = false;
  bool muted = false;
  bool deafened = false;
  bool audio_only = false;
  friend bool operator==(const SetCallState&, const SetCallState&) = default;
};

// A single flag covers both starting and stopping a share.
struct SetScreenShare {
  std::string channel;
  std::string user;
  bool sharing = false;
  friend bool operator==(const SetScreenShare&, const SetScreenShare&) = default;
};

struct SetCallTicket {
  std::string channel;
  std::string user;
  std::string ticket;
  friend bool operator==(const SetCallTicket&, const SetCallTicket&) = default;
};

// The alternatives of ChatAction, in the order of its variant index.
using Variant = std::variant<SendMessage, EditMessage, DeleteMessage, AddReaction, RemoveReaction,
                             PinMessage, CreateChannel, CreateCategory, RenameCategory,
                             DeleteCategory, SetCategoryCollapsed, ReorderChannel, RenameChannel,
                             DeleteChannel, ArchiveChannel, MarkRead, SetAgentWork, JoinCall,
                             LeaveCall, SetCallState, SetScreenShare, SetCallTicket>;

}  // namespace action

// The value by which workspace content changes: exactly one of 22 variants,
// each a record of named fields. The variant index is the position in
// ChatAction::Variant (0 to 21); JSON carries the variant name, never the index.
// Ids and times are not checked here; that happens where an action is applied.
struct ChatAction : detail::VariantWrapper<action::Variant> {
  using SendMessage = action::SendMessage;
  using EditMessage = action::EditMessage;
  using DeleteMessage = action::DeleteMessage;
  using AddReaction = action::AddReaction;
  using RemoveReaction = action::RemoveReaction;
  using PinMessage = action::PinMessage;
  using CreateChannel = action::CreateChannel;
  using CreateCategory = action::CreateCategory;
  using RenameCategory = action::RenameCategory;
  using DeleteCategory = action::DeleteCategory;
  using SetCategoryCollapsed = action::SetCategoryCollapsed;
  using ReorderChannel = action::ReorderChannel;
  using RenameChannel = action::RenameChannel;
  using DeleteChannel = action::DeleteChannel;
  using ArchiveChannel = action::ArchiveChannel;
  using MarkRead = action::MarkRead;
  using SetAgentWork = action::SetAgentWork;
  using JoinCall = action::JoinCall;
  using LeaveCall = action::LeaveCall;
  using SetCallState = action::SetCallState;
  using SetScreenShare = action::SetScreenShare;
  using SetCallTicket = action::SetCallTicket;

  using VariantWrapper::VariantWrapper;
  // Defaulted, so it compares the VariantWrapper base, and that base must be comparable for this
  // to compile.
  friend bool operator==(const ChatAction&, const ChatAction&) = default;

  // The variant's name, as JSON and the debug text carry it.
  std::string_view variant_name() const;
  // The static form accepts an index from 0 for SendMessage to 21 for SetCallTicket and checks it;
  // the instance form reads the held index unchecked.
  static std::string_view variant_name(std::size_t index);

  // Only the variant name goes into the output, so reordering action::Variant changes indexes
  // without making older JSON unreadable.
  void write_json(std::string& out) const;
  static JsonResult<ChatAction> read_json(zarn::json::Reader& r);
  static JsonResult<ChatAction> read_json_bytes(std::string_view bytes);
  static JsonResult<ChatAction> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// Constructors of the variants that commands, sync and resource actions
// build, taking the variant's fields in declaration order.
ChatAction send_message_action(std::string channel, std::string id, std::string author,
                               std::int64_t ts, std::string text, std::optional<std::string> parent,
                               std::optional<Attachment> attachment, std::vector<Mention> mentions,
                               std::optional<ResourceRef> reference);
ChatAction edit_message_action(std::string channel, std::string id, std::string text,
                               std::int64_t ts);
ChatAction delete_message_action(std::string channel, std::string id);
ChatAction add_reaction_action(std::string channel, std::string msg, std::string emoji,
                               std::string user);
ChatAction remove_reaction_action(std::string channel, std::string msg, std::string emoji,
                                  std::string user);
ChatAction pin_message_action(std::string channel, std::string msg, bool pinned);
// The first four parameters are all strings, so callers must keep workspace, category, id and name
// in this order by hand.
ChatAction create_channel_action(std::string workspace, std::string category, std::string id,
                                 std::string name, ChannelKind kind);
ChatAction create_category_action(std::string workspace, std::string id, std::string name);
ChatAction rename_category_action(std::string id, std::string name);
ChatAction delete_category_action(std::string id);
ChatAction collapse_category_action(std::string id, bool collapsed);
ChatAction reorder_channel_action(std::string id, bool up);
ChatAction rename_channel_action(std::string id, std::string name);
ChatAction delete_channel_action(std::string id);
ChatAction archive_channel_action(std::string id, bool archived);
// count is taken as given; this declaration places no limit on it.
ChatAction mark_read_action(std::string channel, std::string user, std::int64_t count);
ChatAction join_call_action(std::string channel, std::string user);
ChatAction leave_call_action(std::string channel, std::string user);
// `talking` is set to the opposite of `muted`.
ChatAction call_state_action(std::string channel, std::string user, bool muted, bool deafened,
                             bool audio_only);

}  // namespace chat
