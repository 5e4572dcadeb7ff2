/*
 * Applies chat actions to the workspace document, and apply_chat_action at the end sends each
 * variant to one function. Many functions look up their target first and return without writing
 * when it is missing. Many also compare with the stored value, so repeating an action adds no
 * change. Channels, categories, messages, call rooms, drafts and read marks sit in separate root
 * maps keyed by id, which is why deleting a channel clears several maps. New channels and
 * categories are placed after the largest order in their group, found by reading every entry.
 */
#include "doc/apply.hpp"

#include <algorithm>

#include "doc/agent_work.hpp"
#include "doc/messages.hpp"
#include "doc/readers.hpp"

namespace chat {

namespace {

// Finds the root map and then the entry by id, never creating either; a missing level gives
// nullopt.
std::optional<ObjId> entry_map(const WorkspaceDoc& doc, std::string_view root_key,
                               std::string_view id) {
  auto root_map = get_object(doc, WorkspaceDoc::root(), root_key);
  if (!root_map) return std::nullopt;
  return get_object(doc, *root_map, id);
}

// True only when the lookup succeeds and the key holds a value.
bool has_key(const WorkspaceDoc& doc, ObjId map, std::string_view key) {
  auto r = doc.get(map, key);
  return r && r->has_value();
}

// The stored value under the key is exactly this scalar.
bool stored_equals(const WorkspaceDoc& doc, ObjId map, std::string_view key,
                   const zarn::crdt::Scalar& want) {
  // A missing key, or a value that is not a scalar such as a nested map, counts as unequal, so
  // callers then write.
  auto r = doc.get(map, key);
  if (!r || !r->has_value()) return false;
  const auto* s = std::get_if<zarn::crdt::Scalar>(&**r);
  return s != nullptr && *s == want;
}

// Deletes a key when it is there; deleting a missing key would only add a
// change that says nothing.
void delete_key_if_present(WorkspaceDoc& doc, ObjId map, std::string_view key) {
  if (has_key(doc, map, key)) (void)doc.delete_key(map, key);
}

// Creates the voice room and the participant map when missing, so call setters work on a call the
// user never joined.
ObjId participant_map(WorkspaceDoc& doc, std::string_view channel, std::string_view user) {
  const ObjId room = ensure_call_room(doc, channel);
  return ensure_map(doc, room, user);
}

// Returns a copy, so callers do not depend on the lifetime of the vector they passed in.
std::optional<Channel> find_channel_entry(const std::vector<Channel>& channels,
                                          std::string_view id) {
  auto it =
      std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.id == id; });
  if (it == channels.end()) return std::nullopt;
  return *it;
}

}  // namespace

// Both the voice root map and the room are created if absent.
ObjId ensure_call_room(WorkspaceDoc& doc, std::string_view conversation) {
  const ObjId voice = ensure_map(doc, WorkspaceDoc::root(), kVoiceKey);
  return ensure_map(doc, voice, conversation);
}

// Linear scan that returns the index of the first entry matching both emoji and user; entries that
// are not maps are skipped.
std::optional<std::size_t> find_reaction_entry(const WorkspaceDoc& doc, ObjId reactions,
                                               std::string_view emoji, std::string_view user) {
  const std::size_t n = length_or_zero(doc, reactions);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = get_map_at(doc, reactions, i);
    if (e && get_str(doc, *e, "emoji") == emoji && get_str(doc, *e, "user") == user) return i;
  }
  return std::nullopt;
}

// One past the largest order among channels with the same workspace and category. Orders 0 and 3
// give 4, and an empty group gives 0.
std::uint32_t next_channel_order(const WorkspaceDoc& doc, std::string_view workspace,
                                 std::string_view category) {
  std::optional<std::uint32_t> largest;
  for (const auto& c : read_channels(doc)) {
    if (c.workspace != workspace || c.category != category) continue;
    if (!largest || c.order > *largest) largest = c.order;
  }
  return largest ? static_cast<std::uint32_t>(*largest + 1U) : 0U;
}

// Overwrites every field of an existing entry with the given values.
void put_channel(WorkspaceDoc& doc, std::string_view id, std::string_view workspace,
                 std::string_view category, std::string_view name, std::string_view topic,
                 ChannelKind kind, std::uint32_t order) {
  const ObjId channels = ensure_map(doc, WorkspaceDoc::root(), kChannelsKey);
  const ObjId c = ensure_map(doc, channels, id);
  put_str(doc, c, "workspace", workspace);
  put_str(doc, c, "category", category);
  put_str(doc, c, "name", name);
  put_str(doc, c, "topic", topic);
  put_str(doc, c, "kind", channel_kind_text(kind));
  put_int(doc, c, "order", order);
  // The message list is made with the channel, not by the first message: two
  // copies posting the first messages at once would each make a list under
  // the same key, and only one of them would be read.
  ensure_list(doc, ensure_map(doc, WorkspaceDoc::root(), kMessagesKey), id);
  // Voice channels get their call room up front, like the message list above.
  if (kind == ChannelKind::Voice) ensure_call_room(doc, id);
}

void put_category(WorkspaceDoc& doc, std::string_view id, std::string_view workspace,
                  std::string_view name, std::uint32_t order) {
  const ObjId categories = ensure_map(doc, WorkspaceDoc::root(), kCategoriesKey);
  const ObjId c = ensure_map(doc, categories, id);
  put_str(doc, c, "workspace", workspace);
  put_str(doc, c, "name", name);
  put_int(doc, c, "order", order);
  // Each put resets collapsed to false.
  put_bool(doc, c, "collapsed", false);
}

void send_message(WorkspaceDoc& doc, std::string_view channel, std::string_view id,
                  std::string_view author, std::int64_t ts, std::string_view text,
                  const std::optional<std::string>& parent,
                  const std::optional<Attachment>& attachment, const std::vector<Mention>& mentions,
                  const std::optional<ResourceRef>& reference) {
  // A rejected message writes nothing at all. A new message always starts unedited.
  if (!validate_send_message(doc, channel, id, text.size(), parent, attachment)) return;
  NewMessage m;
  m.author = std::string(author);
  m.ts = ts;
  m.text = std::string(text);
  m.parent = parent;
  m.edited = false;
  m.mentions = mentions;
  m.reference = reference;
  m.attachment = attachment;
  insert_message(doc, channel, id, m);
}

void edit_message(WorkspaceDoc& doc, std::string_view channel, std::string_view id,
                  std::string_view text, std::int64_t ts) {
  auto loc = locate_message(doc, channel, id);
  if (!loc) return;
  // Text equal to the stored text writes nothing, not even a history record.
  const std::string old = get_text(doc, loc->map, "text");
  if (old == text) return;
  // The old text and the edit time are appended to the history before the splice overwrites it, so
  // history holds earlier versions in edit order.
  const ObjId hist = ensure_list(doc, loc->map, "history");
  const ObjId rec = append_map_or_die(doc, hist, "hrec");
  put_int(doc, rec, "ts", ts);
  put_str(doc, rec, "text", old);
  const ObjId t = ensure_text(doc, loc->map, "text");
  (void)zarn::crdt::splice_text_diffed(doc, t, text);
  put_bool(doc, loc->map, "edited", true);
}

void delete_message(WorkspaceDoc& doc, std::string_view channel, std::string_view id) {
  auto loc = locate_message(doc, channel, id);
  if (!loc) return;
  (void)doc.delete_at(loc->list, loc->index);
}

void add_reaction(WorkspaceDoc& doc, std::string_view channel, std::string_view msg,
                  std::string_view emoji, std::string_view user) {
  auto loc = locate_message(doc, channel, msg);
  if (!loc) return;
  const ObjId rx = ensure_list(doc, loc->map, "reactions");
  // The same user adding the same emoji twice keeps a single entry.
  if (find_reaction_entry(doc, rx, emoji, user)) return;
  const ObjId e = append_map_or_die(doc, rx, "rxentry");
  put_str(doc, e, "emoji", emoji);
  put_str(doc, e, "user", user);
}

void remove_reaction(WorkspaceDoc& doc, std::string_view channel, std::string_view msg,
                     std::string_view emoji, std::string_view user) {
  auto loc = locate_message(doc, channel, msg);
  if (!loc) return;
  auto rx = get_list(doc, loc->map, "reactions");
  if (!rx) return;
  // Removes only the first matching entry; a missing list or entry is a no-op.
  if (auto i = find_reaction_entry(doc, *rx, emoji, user)) (void)doc.delete_at(*rx, *i);
}

void pin_message(WorkspaceDoc& doc, std::string_view channel, std::string_view msg, bool pinned) {
  auto loc = locate_message(doc, channel, msg);
  if (!loc) return;
  // No write when the message already has the requested pin state.
  if (get_bool(doc, loc->map, "pinned") == pinned) return;
  put_bool(doc, loc->map, "pinned", pinned);
}

void create_channel(WorkspaceDoc& doc, std::string_view workspace, std::string_view category,
                    std::string_view id, std::string_view name, ChannelKind kind) {
  // A new channel goes to the end of its category and starts with an empty topic.
  const std::uint32_t order = next_channel_order(doc, workspace, category);
  put_channel(doc, id, workspace, category, name, "", kind, order);
}

void create_category(WorkspaceDoc& doc, std::string_view workspace, std::string_view id,
                     std::string_view name) {
  // Same rule per workspace: categories with orders 0 and 1 put the new one at 2.
  std::optional<std::uint32_t> largest;
  for (const auto& c : read_categories(doc)) {
    if (c.workspace != workspace) continue;
    if (!largest || c.order > *largest) largest = c.order;
  }
  const std::uint32_t order = largest ? static_cast<std::uint32_t>(*largest + 1U) : 0U;
  put_category(doc, id, workspace, name, order);
}

void rename_category(WorkspaceDoc& doc, std::string_view id, std::string_view name) {
  if (auto c = entry_map(doc, kCategoriesKey, id)) put_str(doc, *c, "name", name);
}

void rehome_channel(WorkspaceDoc& doc, std::string_view channel, std::string_view category) {
  // Looks the channel up through the reader so it knows the channel's workspace, which
  // next_channel_order needs.
  const auto found = find_channel_entry(read_channels(doc), channel);
  if (!found) return;
  // Computed before the category changes. Rehoming into the current category counts the channel's
  // own order, so it moves to the end.
  const std::uint32_t order = next_channel_order(doc, found->workspace, category);
  if (auto c = entry_map(doc, kChannelsKey, channel)) {
    put_str(doc, *c, "category", category);
    put_int(doc, *c, "order", order);
  }
}

void delete_category(WorkspaceDoc& doc, std::string_view id) {
  // Member ids are collected first because each rehome changes categories. Each call rereads the
  // channels, so members land one after another at the end of the uncategorized group.
  std::vector<std::string> members;
  for (const auto& c : read_channels(doc)) {
    if (c.category == id) members.push_back(c.id);
  }
  for (const auto& channel : members) rehome_channel(doc, channel, "");
  if (auto categories = get_object(doc, WorkspaceDoc::root(), kCategoriesKey)) {
    delete_key_if_present(doc, *categories, id);
  }
}

void set_category_collapsed(WorkspaceDoc& doc, std::string_view id, bool collapsed) {
  if (auto c = entry_map(doc, kCategoriesKey, id)) put_bool(doc, *c, "collapsed", collapsed);
}

void reorder_channel(WorkspaceDoc& doc, std::string_view id, bool up) {
  const auto channels = read_channels(doc);
  const auto found = find_channel_entry(channels, id);
  if (!found) return;
  // Siblings share workspace and category with the channel; only they take part in the swap.
  std::vector<const Channel*> siblings;
  for (const auto& c : channels) {
    if (c.workspace == found->workspace && c.category == found->category) siblings.push_back(&c);
  }
  // read_channels is already sorted stably by order.
  std::size_t p = 0;
  while (p < siblings.size() && siblings[p]->id != id) ++p;
  if (p == siblings.size()) return;
  std::size_t q = 0;
  if (up) {
    if (p == 0) return;
    q = p - 1;
  } else {
    if (p + 1 >= siblings.size()) return;
    q = p + 1;
  }
  // Both orders are captured before either write, so the two channels trade values. Moving up from
  // the first position or down from the last does nothing.
  const std::uint32_t op = siblings[p]->order;
  const std::uint32_t oq = siblings[q]->order;
  if (auto c = entry_map(doc, kChannelsKey, siblings[p]->id)) put_int(doc, *c, "order", oq);
  if (auto c = entry_map(doc, kChannelsKey, siblings[q]->id)) put_int(doc, *c, "order", op);
}

void rename_channel(WorkspaceDoc& doc, std::string_view id, std::string_view name) {
  if (auto c = entry_map(doc, kChannelsKey, id)) put_str(doc, *c, "name", name);
}

void delete_channel(WorkspaceDoc& doc, std::string_view id) {
  // Clears the channel's entry, messages, call room and drafts; categories and read marks are left
  // as they are.
  for (std::string_view root_key : {kChannelsKey, kMessagesKey, kVoiceKey, kDraftsKey}) {
    if (auto m = get_object(doc, WorkspaceDoc::root(), root_key)) {
      delete_key_if_present(doc, *m, id);
    }
  }
}

void archive_channel(WorkspaceDoc& doc, std::string_view id, bool archived) {
  auto c = entry_map(doc, kChannelsKey, id);
  if (!c) return;
  // Writes only when the archived flag actually changes.
  if (get_bool(doc, *c, "archived") == archived) return;
  put_bool(doc, *c, "archived", archived);
}

void mark_read(WorkspaceDoc& doc, std::string_view channel, std::string_view user,
               std::int64_t count) {
  // Read marks are stored per user, then per channel. Storing the same count again adds no change.
  const ObjId read = ensure_map(doc, WorkspaceDoc::root(), kReadKey);
  const ObjId marks = ensure_map(doc, read, user);
  if (stored_equals(doc, marks, channel, zarn::crdt::Scalar::i64(count))) return;
  put_int(doc, marks, channel, count);
}

void join_call(WorkspaceDoc& doc, std::string_view channel, std::string_view user) {
  const ObjId p = participant_map(doc, channel, user);
  // The "talking" key marks a participant who already joined, so joining again does not reset
  // their flags.
  if (has_key(doc, p, "talking")) return;
  for (std::string_view key : {"talking", "muted", "deafened", "audio_only", "sharing"}) {
    put_bool(doc, p, key, false);
  }
}

void leave_call(WorkspaceDoc& doc, std::string_view channel, std::string_view user) {
  auto voice = get_object(doc, WorkspaceDoc::root(), kVoiceKey);
  if (!voice) return;
  auto room = get_object(doc, *voice, channel);
  if (!room) return;
  // Removes only the participant; the room stays even when it becomes empty.
  delete_key_if_present(doc, *room, user);
}

void set_call_state(WorkspaceDoc& doc, std::string_view channel, std::string_view user,
                    bool talking, bool muted, bool deafened, bool audio_only) {
  const ObjId p = participant_map(doc, channel, user);
  // All four flags are written on every call. Sharing and ticket are left untouched.
  put_bool(doc, p, "talking", talking);
  put_bool(doc, p, "muted", muted);
  put_bool(doc, p, "deafened", deafened);
  put_bool(doc, p, "audio_only", audio_only);
}

void set_screen_share(WorkspaceDoc& doc, std::string_view channel, std::string_view user,
                      bool sharing) {
  const ObjId p = participant_map(doc, channel, user);
  // Screen sharing and the ticket are written only when they change.
  if (stored_equals(doc, p, "sharing", zarn::crdt::Scalar::boolean(sharing))) return;
  put_bool(doc, p, "sharing", sharing);
}

void set_call_ticket(WorkspaceDoc& doc, std::string_view channel, std::string_view user,
                     std::string_view ticket) {
  const ObjId p = participant_map(doc, channel, user);
  if (stored_equals(doc, p, "ticket", zarn::crdt::Scalar::str(std::string(ticket)))) return;
  put_str(doc, p, "ticket", ticket);
}

// The static_assert in the last branch makes a variant with no branch fail to compile. The result
// of set_agent_work is discarded here.
void apply_chat_action(const ChatAction& action, WorkspaceDoc& doc) {
  using A = ChatAction;
  std::visit(
      [&doc](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::SendMessage>) {
          send_message(doc, a.channel, a.id, a.author, a.ts, a.text, a.parent, a.attachment,
                       a.mentions, a.reference);
        } else if constexpr (std::is_same_v<T, A::EditMessage>) {
          edit_message(doc, a.channel, a.id, a.text, a.ts);
        } else if constexpr (std::is_same_v<T, A::DeleteMessage>) {
          delete_message(doc, a.channel, a.id);
        } else if constexpr (std::is_same_v<T, A::AddReaction>) {
          add_reaction(doc, a.channel, a.msg, a.emoji, a.user);
        } else if constexpr (std::is_same_v<T, A::RemoveReaction>) {
          remove_reaction(doc, a.channel, a.msg, a.emoji, a.user);
        } else if constexpr (std::is_same_v<T, A::PinMessage>) {
          pin_message(doc, a.channel, a.msg, a.pinned);
        } else if constexpr (std::is_same_v<T, A::CreateChannel>) {
          create_channel(doc, a.workspace, a.category, a.id, a.name, a.kind);
        } else if constexpr (std::is_same_v<T, A::CreateCategory>) {
          create_category(doc, a.workspace, a.id, a.name);
        } else if constexpr (std::is_same_v<T, A::RenameCategory>) {
          rename_category(doc, a.id, a.name);
        } else if constexpr (std::is_same_v<T, A::DeleteCategory>) {
          delete_category(doc, a.id);
        } else if constexpr (std::is_same_v<T, A::SetCategoryCollapsed>) {
          set_category_collapsed(doc, a.id, a.collapsed);
        } else if constexpr (std::is_same_v<T, A::ReorderChannel>) {
          reorder_channel(doc, a.id, a.up);
        } else if constexpr (std::is_same_v<T, A::RenameChannel>) {
          rename_channel(doc, a.id, a.name);
        } else if constexpr (std::is_same_v<T, A::DeleteChannel>) {
          delete_channel(doc, a.id);
        } else if constexpr (std::is_same_v<T, A::ArchiveChannel>) {
          archive_channel(doc, a.id, a.archived);
        } else if constexpr (std::is_same_v<T, A::MarkRead>) {
          mark_read(doc, a.channel, a.user, a.count);
        } else if constexpr (std::is_same_v<T, A::SetAgentWork>) {
          (void)set_agent_work(doc, a.channel, a.msg, a.work, a.say);
        } else if constexpr (std::is_same_v<T, A::JoinCall>) {
          join_call(doc, a.channel, a.user);
        } else if constexpr (std::is_same_v<T, A::LeaveCall>) {
          leave_call(doc, a.channel, a.user);
        } else if constexpr (std::is_same_v<T, A::SetCallState>) {
          set_call_state(doc, a.channel, a.user, a.talking, a.muted, a.deafened, a.audio_only);
        } else if constexpr (std::is_same_v<T, A::SetScreenShare>) {
          set_screen_share(doc, a.channel, a.user, a.sharing);
        } else if constexpr (std::is_same_v<T, A::SetCallTicket>) {
          set_call_ticket(doc, a.channel, a.user, a.ticket);
        } else {
          static_assert(sizeof(T) == 0, "every ChatAction variant is applied");
        }
      },
      action.value);
}

}  // namespace chat
