#pragma once

// Message storage: the message map inside the conversation's list under
// "messages", the one writer that creates it, lookups by id, and the checks a
// new message must pass before it is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/model_types.hpp"
#include "doc/records.hpp"
#include "doc/schema.hpp"

namespace chat {

// What `insert_message` stores.
struct NewMessage {
  std::string author;
  std::int64_t ts = 0;
  std::string text;
  std::optional<std::string> parent;
  bool edited = false;
  std::vector<ReactionGroup> reactions;
  std::vector<Mention> mentions;
  std::optional<ResourceRef> reference;
  std::optional<AgentWork> work;
  std::vector<HistoryRecord> history;
  std::optional<Attachment> attachment;
};

// Limits of a message that may be sent.
inline constexpr std::size_t kMaxMessageTextBytes = 65536;
inline constexpr std::size_t kMaxAttachmentNameBytes = 255;
inline constexpr std::uint32_t kMaxAttachmentSide = 16384;
inline constexpr std::uint64_t kMaxAttachmentBytes = 33554432;  // 32 MiB

struct MessageLocation {
  ObjId list;
  std::size_t index = 0;
  ObjId map;
};

// Appends the message map to the conversation's list; does nothing when the
// id is already taken anywhere in the document.
void insert_message(WorkspaceDoc& doc, std::string_view conversation, std::string_view id,
                    const NewMessage& msg);
// Appends the message map without looking for the id first: for bulk loads
// whose ids are known to be new. `insert_message` is this after the check.
void append_message(WorkspaceDoc& doc, std::string_view conversation, std::string_view id,
                    const NewMessage& msg);
// True when a message map anywhere in the document has this id. Both
// lookups go through the message index (doc/message_index.hpp): they cost
// what changed since the last lookup, not the number of messages.
bool message_id_taken(const WorkspaceDoc& doc, std::string_view id);
// The first message map with this id in the conversation.
std::optional<MessageLocation> locate_message(const WorkspaceDoc& doc,
                                              std::string_view conversation, std::string_view id);
bool validate_send_message(const WorkspaceDoc& doc, std::string_view conversation,
                           std::string_view id, std::size_t text_bytes,
                           const std::optional<std::string>& parent,
                           const std::optional<Attachment>& attachment);
// 1 to 255 bytes of valid UTF-8 without control characters (below U+0020 and
// U+007F to U+009F).
bool is_valid_attachment_name(std::string_view name);
// Exactly 64 hexadecimal digits.
bool is_blob_id(std::string_view text);
// An attachment's name, blob and numbers are within the limits for its kind.
bool is_valid_attachment(const Attachment& attachment);

}  // namespace chat
