/*
 * Checks chat messages and stores them in the workspace document. The attachment checks build on
 * one another: the name, then the blob id, then limits that depend on the kind.
 * validate_send_message runs them after testing the conversation, the id format, id uniqueness and
 * text length. Id lookups go through the thread's message index, which returns locations in
 * conversation lists, and locate_message narrows those to one conversation. append_message writes
 * a message map with the fixed keys the readers expect, and insert_message is the same write
 * guarded by the uniqueness test.
 */
#include "doc/messages.hpp"

#include "base/utf8.hpp"
#include "doc/agent_work.hpp"
#include "doc/message_index.hpp"
#include "doc/model_glue.hpp"
#include "model/ids.hpp"

namespace chat {

using zarn::crdt::ObjKind;

// The byte limit is tested before decoding, so at most 255 bytes are walked. The loop relies on
// decode moving i past each code point, and a malformed sequence ends it with false.
bool is_valid_attachment_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxAttachmentNameBytes) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    auto cp = zarn::utf8::decode(name, i);
    if (!cp) return false;
    // Rejects C0 controls, DEL and C1 controls: a tab (0x09) or U+0085 fails, while U+00A0 and
    // everything above it passes.
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

bool is_blob_id(std::string_view text) {
  return text.size() == 64 && is_hex_digits(text);
}

// Limits differ by kind. An image needs both sides in 1..16384 and its size is not looked at. A
// video may have zero sides but needs a size from 1 byte to 32 MiB. A file is judged on size
// alone. Example: a 0x0 video of 10 bytes passes, and a 0x100 image fails.
bool is_valid_attachment(const Attachment& attachment) {
  const AttachmentFields f = attachment_fields(attachment);
  if (!is_valid_attachment_name(f.name) || !is_blob_id(f.blob)) return false;
  const auto size_ok = [&] { return f.size >= 1 && f.size <= kMaxAttachmentBytes; };
  switch (f.kind) {
    case AttachmentKind::Image:
      return f.w >= 1 && f.w <= kMaxAttachmentSide && f.h >= 1 && f.h <= kMaxAttachmentSide;
    case AttachmentKind::Video:
      return f.w <= kMaxAttachmentSide && f.h <= kMaxAttachmentSide && size_ok();
    case AttachmentKind::File:
      return size_ok();
  }
  return false;
}

// The id is looked for across every conversation, not only the one being written to.
bool message_id_taken(const WorkspaceDoc& doc, std::string_view id) {
  return !message_index(doc).find(doc, id).empty();
}

std::optional<MessageLocation> locate_message(const WorkspaceDoc& doc,
                                              std::string_view conversation, std::string_view id) {
  auto messages = get_object(doc, WorkspaceDoc::root(), kMessagesKey);
  if (!messages) return std::nullopt;
  auto list = get_list(doc, *messages, conversation);
  if (!list) return std::nullopt;
  std::optional<MessageLocation> first;
  // Only hits in this conversation's list count, and the lowest position wins: hits at positions 7
  // and 3 give 3.
  for (const auto& loc : message_index(doc).find(doc, id)) {
    if (loc.list == *list && (!first || loc.index < first->index)) first = loc;
  }
  return first;
}

bool validate_send_message(const WorkspaceDoc& doc, std::string_view conversation,
                           std::string_view id, std::size_t text_bytes,
                           const std::optional<std::string>& parent,
                           const std::optional<Attachment>& attachment) {
  auto channels = get_object(doc, WorkspaceDoc::root(), kChannelsKey);
  // The conversation must exist as a channel entry; its message list may still be absent.
  if (!channels || !get_object(doc, *channels, conversation)) return false;
  if (!is_valid_message_id(id)) return false;
  if (message_id_taken(doc, id)) return false;
  if (text_bytes > kMaxMessageTextBytes) return false;
  if (attachment && !is_valid_attachment(*attachment)) return false;
  // A message without a parent is a top-level one. A parent not found in this conversation is let
  // through. A parent that has a parent of its own is refused, which keeps threads one level deep.
  if (!parent || parent->empty()) return true;
  auto loc = locate_message(doc, conversation, *parent);
  if (!loc) return true;
  return get_str(doc, loc->map, "parent").empty();
}

void insert_message(WorkspaceDoc& doc, std::string_view conversation, std::string_view id,
                    const NewMessage& msg) {
  // A taken id makes this a silent no-op, so the caller cannot tell from the call whether anything
  // was written.
  if (message_id_taken(doc, id)) return;
  append_message(doc, conversation, id, msg);
}

void append_message(WorkspaceDoc& doc, std::string_view conversation, std::string_view id,
                    const NewMessage& msg) {
  // Both containers are created when missing, so the first message of a conversation also creates
  // its list.
  const ObjId messages = ensure_map(doc, WorkspaceDoc::root(), kMessagesKey);
  const ObjId list = ensure_list(doc, messages, conversation);
  const ObjId m = append_map_or_die(doc, list, "insert msg");

  put_str(doc, m, "id", id);
  put_str(doc, m, "author", msg.author);
  put_int(doc, m, "ts", msg.ts);
  // No parent is stored as an empty string, which the readers take as a top-level message.
  put_str(doc, m, "parent", msg.parent ? std::string_view(*msg.parent) : std::string_view());
  put_bool(doc, m, "edited", msg.edited);

  const ObjId text = put_object_or_die(doc, m, "text", ObjKind::text, "text");
  // The text object exists even for an empty message; only non-empty text is spliced in.
  if (!msg.text.empty()) (void)doc.splice_text(text, 0, 0, msg.text);

  const ObjId rx = put_object_or_die(doc, m, "reactions", ObjKind::list, "rx");
  // Reactions are flattened to one map per emoji and user pair, and read_message_map regroups
  // them.
  for (const auto& group : msg.reactions) {
    for (const auto& user : group.users) {
      const ObjId e = append_map_or_die(doc, rx, "rxentry");
      put_str(doc, e, "emoji", group.emoji);
      put_str(doc, e, "user", user);
    }
  }

  const ObjId mentions = put_object_or_die(doc, m, "mentions", ObjKind::list, "mentions");
  for (const auto& mention : msg.mentions) {
    const ObjId e = append_map_or_die(doc, mentions, "mention");
    put_str(doc, e, "user", mention.user);
    put_int(doc, e, "start", static_cast<std::int64_t>(mention.start));
    put_int(doc, e, "len", static_cast<std::int64_t>(mention.len));
    put_bool(doc, e, "agent", mention.is_agent);
  }

  if (msg.reference) put_str(doc, m, "reference", resource_ref_json(*msg.reference));
  if (msg.work) write_agent_work(doc, m, *msg.work);

  const ObjId hist = put_object_or_die(doc, m, "history", ObjKind::list, "hist");
  for (const auto& rec : msg.history) {
    const ObjId e = append_map_or_die(doc, hist, "hrec");
    put_int(doc, e, "ts", rec.ts);
    put_str(doc, e, "text", rec.text);
  }

  if (msg.attachment) {
    const AttachmentFields f = attachment_fields(*msg.attachment);
    const ObjId att = put_object_or_die(doc, m, "attachment", ObjKind::map, "att");
    // Each kind writes only the numbers it has: images get no size and files get no sides,
    // matching the zeros AttachmentFields gives those kinds.
    switch (f.kind) {
      case AttachmentKind::Image:
        put_str(doc, att, "kind", "image");
        put_str(doc, att, "name", f.name);
        put_str(doc, att, "blob", f.blob);
        put_int(doc, att, "w", f.w);
        put_int(doc, att, "h", f.h);
        break;
      case AttachmentKind::Video:
        put_str(doc, att, "kind", "video");
        put_str(doc, att, "name", f.name);
        put_str(doc, att, "blob", f.blob);
        put_int(doc, att, "w", f.w);
        put_int(doc, att, "h", f.h);
        put_int(doc, att, "size", static_cast<std::int64_t>(f.size));
        break;
      case AttachmentKind::File:
        put_str(doc, att, "kind", "file");
        put_str(doc, att, "name", f.name);
        put_str(doc, att, "blob", f.blob);
        put_int(doc, att, "size", static_cast<std::int64_t>(f.size));
        break;
    }
  }
}

}  // namespace chat
