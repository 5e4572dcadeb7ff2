/*
 * Turns the workspace document into the chat model's records. Workspaces, categories, channels and
 * people are read from root maps, each record taking its map key as its id. Messages come from a
 * conversation's list, with reactions regrouped, mentions cleaned, and attachments and agent work
 * decoded. Unread counts compare a per-user read mark with the number of top-level messages.
 * Drafts are text objects in a drafts map, which only the writers create. Missing containers give
 * empty results, and entries that are not maps are skipped rather than reported.
 */
#include "doc/readers.hpp"

#include <algorithm>
#include <utility>

#include "doc/agent_work.hpp"
#include "doc/model_glue.hpp"

namespace chat {

namespace {

// Applies `read_entry` to every key of the root map `root_key`, in key order.
template <class Record, class ReadEntry>
std::vector<Record> read_root_entries(const WorkspaceDoc& doc, std::string_view root_key,
                                      ReadEntry read_entry) {
  // A missing root map or a failed key listing gives an empty vector rather than an error.
  std::vector<Record> out;
  auto map = get_object(doc, WorkspaceDoc::root(), root_key);
  if (!map) return out;
  auto keys = doc.keys(*map);
  if (!keys) return out;
  out.reserve(keys->size());
  for (const auto& key : *keys) {
    // Keys whose value is not a map are dropped, so the result can be shorter than the key list.
    if (auto rec = read_entry(doc, *map, key)) out.push_back(std::move(*rec));
  }
  return out;
}

// The sort is stable, so records with equal order stay in the key order they were read in.
template <class Record>
void sort_by_order(std::vector<Record>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const Record& a, const Record& b) { return a.order < b.order; });
}

// Keeps the low 32 bits: -1 becomes 4294967295, and 4294967301 (2^32 + 5) becomes 5.
std::uint32_t low32(std::int64_t v) {
  return static_cast<std::uint32_t>(v);
}

// The blob falls back to a "path" key when "blob" is empty. An attachment map whose kind is not
// image, video or file reads as no attachment. Sides go through low32, and a negative size
// converts to a large unsigned value.
std::optional<Attachment> read_attachment(const WorkspaceDoc& doc, ObjId msg) {
  auto att = get_object(doc, msg, "attachment");
  if (!att) return std::nullopt;
  std::string blob = get_str(doc, *att, "blob");
  if (blob.empty()) blob = get_str(doc, *att, "path");
  const std::string kind = get_str(doc, *att, "kind");
  if (kind == "image") {
    return make_image_attachment(get_str(doc, *att, "name"), std::move(blob),
                                 low32(get_int(doc, *att, "w")), low32(get_int(doc, *att, "h")));
  }
  if (kind == "video") {
    return make_video_attachment(get_str(doc, *att, "name"), std::move(blob),
                                 low32(get_int(doc, *att, "w")), low32(get_int(doc, *att, "h")),
                                 static_cast<std::uint64_t>(get_int(doc, *att, "size")));
  }
  if (kind == "file") {
    return make_file_attachment(get_str(doc, *att, "name"), std::move(blob),
                                static_cast<std::uint64_t>(get_int(doc, *att, "size")));
  }
  return std::nullopt;
}

}  // namespace

// Anything unrecognised, the empty string included, reads as Online, so a person with no stored
// status shows as online.
PresenceStatus parse_presence_status(std::string_view text) {
  if (text == "idle") return PresenceStatus::Idle;
  if (text == "dnd") return PresenceStatus::Dnd;
  if (text == "offline") return PresenceStatus::Offline;
  return PresenceStatus::Online;
}

// The inverse of parse_presence_status: each status round-trips through its text.
std::string_view presence_status_text(PresenceStatus status) {
  switch (status) {
    case PresenceStatus::Idle:
      return "idle";
    case PresenceStatus::Dnd:
      return "dnd";
    case PresenceStatus::Offline:
      return "offline";
    case PresenceStatus::Online:
      break;
  }
  return "online";
}

// Only the exact word "voice" matches; any other kind, including a missing one, makes a text
// channel.
bool is_voice_kind(std::string_view text) {
  return text == "voice";
}

std::string_view channel_kind_text(ChannelKind kind) {
  return kind == ChannelKind::Voice ? "voice" : "text";
}

// The record's id is the map key, and order is truncated to 32 bits by low32.
std::optional<Workspace> read_workspace_entry(const WorkspaceDoc& doc, ObjId parent,
                                              std::string_view key) {
  auto m = get_object(doc, parent, key);
  if (!m) return std::nullopt;
  Workspace w;
  w.id = std::string(key);
  w.name = get_str(doc, *m, "name");
  w.glyph = get_str(doc, *m, "glyph");
  w.color_idx = get_int(doc, *m, "color_idx");
  w.order = low32(get_int(doc, *m, "order"));
  return w;
}

std::optional<Category> read_category_entry(const WorkspaceDoc& doc, ObjId parent,
                                            std::string_view key) {
  auto m = get_object(doc, parent, key);
  if (!m) return std::nullopt;
  Category c;
  c.id = std::string(key);
  c.workspace = get_str(doc, *m, "workspace");
  c.name = get_str(doc, *m, "name");
  c.order = low32(get_int(doc, *m, "order"));
  c.collapsed = get_bool(doc, *m, "collapsed");
  return c;
}

std::optional<Channel> read_channel_entry(const WorkspaceDoc& doc, ObjId parent,
                                          std::string_view key) {
  auto m = get_object(doc, parent, key);
  if (!m) return std::nullopt;
  Channel c;
  c.id = std::string(key);
  c.workspace = get_str(doc, *m, "workspace");
  c.category = get_str(doc, *m, "category");
  c.name = get_str(doc, *m, "name");
  c.topic = get_str(doc, *m, "topic");
  c.kind = is_voice_kind(get_str(doc, *m, "kind")) ? ChannelKind::Voice : ChannelKind::Text;
  c.order = low32(get_int(doc, *m, "order"));
  c.archived = get_bool(doc, *m, "archived");
  return c;
}

std::optional<Person> read_person_entry(const WorkspaceDoc& doc, ObjId parent,
                                        std::string_view key) {
  auto m = get_object(doc, parent, key);
  if (!m) return std::nullopt;
  Person p;
  p.id = std::string(key);
  p.name = get_str(doc, *m, "name");
  p.initials = get_str(doc, *m, "initials");
  p.color_idx = get_int(doc, *m, "color_idx");
  p.status = parse_presence_status(get_str(doc, *m, "status"));
  p.is_agent = get_bool(doc, *m, "agent");
  return p;
}

std::optional<CallParticipant> read_participant_entry(const WorkspaceDoc& doc, ObjId parent,
                                                      std::string_view key) {
  auto m = get_object(doc, parent, key);
  if (!m) return std::nullopt;
  CallParticipant p;
  p.user = std::string(key);
  // An empty or missing ticket leaves the optional empty.
  std::string ticket = get_str(doc, *m, "ticket");
  if (!ticket.empty()) p.ticket = std::move(ticket);
  p.talking = get_bool(doc, *m, "talking");
  p.muted = get_bool(doc, *m, "muted");
  p.deafened = get_bool(doc, *m, "deafened");
  p.audio_only = get_bool(doc, *m, "audio_only");
  p.sharing = get_bool(doc, *m, "sharing");
  return p;
}

std::vector<Workspace> read_workspaces(const WorkspaceDoc& doc) {
  auto v = read_root_entries<Workspace>(doc, kWorkspacesKey, read_workspace_entry);
  sort_by_order(v);
  return v;
}

std::vector<Category> read_categories(const WorkspaceDoc& doc) {
  auto v = read_root_entries<Category>(doc, kCategoriesKey, read_category_entry);
  sort_by_order(v);
  return v;
}

std::vector<Channel> read_channels(const WorkspaceDoc& doc) {
  auto v = read_root_entries<Channel>(doc, kChannelsKey, read_channel_entry);
  sort_by_order(v);
  return v;
}

// Unlike the other root readers, this one is not sorted: people come in key order.
std::vector<Person> read_people(const WorkspaceDoc& doc) {
  return read_root_entries<Person>(doc, kUsersKey, read_person_entry);
}

std::vector<CallParticipant> read_call_participants(const WorkspaceDoc& doc,
                                                    std::string_view conversation) {
  std::vector<CallParticipant> out;
  auto voice = get_object(doc, WorkspaceDoc::root(), kVoiceKey);
  if (!voice) return out;
  auto room = get_object(doc, *voice, conversation);
  if (!room) return out;
  auto keys = doc.keys(*room);
  if (!keys) return out;
  for (const auto& key : *keys) {
    if (auto p = read_participant_entry(doc, *room, key)) out.push_back(std::move(*p));
  }
  // Talking participants come first, and within each group they are ordered by user id.
  std::stable_sort(out.begin(), out.end(), [](const CallParticipant& a, const CallParticipant& b) {
    if (a.talking != b.talking) return a.talking;
    return a.user < b.user;
  });
  return out;
}

// Groups form in first-seen order. Entries with an empty emoji are skipped, and a user counts once
// per emoji. Then larger groups come first, with ties ordered by emoji. Example:
// (x,a),(y,b),(x,a),(x,c) gives x with a and c, then y with b.
std::vector<ReactionGroup> group_reactions(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<ReactionGroup> groups;
  for (const auto& [emoji, user] : pairs) {
    if (emoji.empty()) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const ReactionGroup& x) { return x.emoji == emoji; });
    if (g == groups.end()) {
      groups.push_back(ReactionGroup{emoji, {}});
      // g held end(), so after push_back it is set to the new last group.
      g = groups.end() - 1;
    }
    if (std::find(g->users.begin(), g->users.end(), user) == g->users.end()) {
      g->users.push_back(user);
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ReactionGroup& a, const ReactionGroup& b) {
                     if (a.users.size() != b.users.size()) return a.users.size() > b.users.size();
                     return a.emoji < b.emoji;
                   });
  return groups;
}

// Each nested list is read position by position. Entries that are not maps are skipped, so a
// damaged entry loses only itself.
Message read_message_map(const WorkspaceDoc& doc, ObjId m, std::string_view conversation) {
  Message msg;
  std::string parent = get_str(doc, m, "parent");
  // An empty parent string means a top-level message.
  if (!parent.empty()) msg.parent = std::move(parent);
  msg.id = get_str(doc, m, "id");
  msg.author = get_str(doc, m, "author");
  msg.channel = std::string(conversation);
  msg.ts = get_int(doc, m, "ts");
  msg.text = get_text(doc, m, "text");
  msg.edited = get_bool(doc, m, "edited");
  msg.pinned = get_bool(doc, m, "pinned");

  if (auto hist = get_list(doc, m, "history")) {
    const std::size_t n = length_or_zero(doc, *hist);
    for (std::size_t i = 0; i < n; ++i) {
      auto rec = get_map_at(doc, *hist, i);
      if (!rec) continue;
      msg.history.push_back(HistoryRecord{get_str(doc, *rec, "text"), get_int(doc, *rec, "ts")});
    }
  }

  if (auto rx = get_list(doc, m, "reactions")) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const std::size_t n = length_or_zero(doc, *rx);
    for (std::size_t i = 0; i < n; ++i) {
      auto e = get_map_at(doc, *rx, i);
      if (!e) continue;
      pairs.emplace_back(get_str(doc, *e, "emoji"), get_str(doc, *e, "user"));
    }
    msg.reactions = group_reactions(pairs);
  }

  if (auto mentions = get_list(doc, m, "mentions")) {
    const std::size_t n = length_or_zero(doc, *mentions);
    for (std::size_t i = 0; i < n; ++i) {
      auto e = get_map_at(doc, *mentions, i);
      if (!e) continue;
      std::string user = get_str(doc, *e, "user");
      // Mentions without a user are dropped. A negative start or len is clamped to 0 before the
      // unsigned conversion, so a start of -3 becomes 0.
      if (user.empty()) continue;
      const auto start = std::max<std::int64_t>(0, get_int(doc, *e, "start"));
      const auto len = std::max<std::int64_t>(0, get_int(doc, *e, "len"));
      msg.mentions.push_back(make_mention(std::move(user), static_cast<std::uint64_t>(start),
                                          static_cast<std::uint64_t>(len),
                                          get_bool(doc, *e, "agent")));
    }
  }

  const std::string reference = get_str(doc, m, "reference");
  // A reference that fails to parse leaves the message without one.
  if (!reference.empty()) msg.reference = parse_resource_ref(reference);
  msg.attachment = read_attachment(doc, m);
  msg.work = read_agent_work(doc, m);
  return msg;
}

// Entries that are not maps are skipped, so a position in the returned vector need not equal the
// list position that MessageLocation::index refers to.
std::vector<Message> read_messages(const WorkspaceDoc& doc, std::string_view conversation) {
  std::vector<Message> out;
  auto messages = get_object(doc, WorkspaceDoc::root(), kMessagesKey);
  if (!messages) return out;
  auto list = get_list(doc, *messages, conversation);
  if (!list) return out;
  const std::size_t n = length_or_zero(doc, *list);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto m = get_map_at(doc, *list, i);
    if (!m) continue;
    out.push_back(read_message_map(doc, *m, conversation));
  }
  return out;
}

std::size_t root_message_count(const WorkspaceDoc& doc, std::string_view conversation) {
  // Counts exactly the messages `read_messages` gives without a parent, without
  // building the records.
  auto messages = get_object(doc, WorkspaceDoc::root(), kMessagesKey);
  if (!messages) return 0;
  auto list = get_list(doc, *messages, conversation);
  if (!list) return 0;
  const std::size_t n = length_or_zero(doc, *list);
  std::size_t roots = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto m = get_map_at(doc, *list, i);
    // Uses the same test as read_message_map: an empty parent makes a root. Entries that are not
    // maps are skipped here just as read_messages skips them.
    if (m && get_str(doc, *m, "parent").empty()) ++roots;
  }
  return roots;
}

// Marks live under the read map, then the user, then the conversation; a missing read map or user
// map gives 0. unread_count compares the mark with the root count.
std::int64_t read_mark(const WorkspaceDoc& doc, std::string_view conversation,
                       std::string_view user) {
  auto read = get_object(doc, WorkspaceDoc::root(), kReadKey);
  if (!read) return 0;
  auto marks = get_object(doc, *read, user);
  if (!marks) return 0;
  return get_int(doc, *marks, conversation);
}

// Unread is the root count minus the mark, and never below 0. Example: 10 roots with mark 4 give
// 6, and mark 12 gives 0. With 3 roots and mark -2, the unsigned subtraction wraps back to 5.
std::uint32_t unread_count(const WorkspaceDoc& doc, std::string_view conversation,
                           std::string_view user) {
  const auto roots = static_cast<std::int64_t>(root_message_count(doc, conversation));
  const std::int64_t mark = read_mark(doc, conversation, user);
  // roots - mark without overflow for any stored mark.
  if (mark >= roots) return 0;
  const auto diff = static_cast<std::uint64_t>(roots) - static_cast<std::uint64_t>(mark);
  return static_cast<std::uint32_t>(diff);
}

// Reading never creates anything; a missing drafts map gives an empty string.
std::string read_draft(const WorkspaceDoc& doc, std::string_view key) {
  auto drafts = get_object(doc, WorkspaceDoc::root(), kDraftsKey);
  if (!drafts) return {};
  return get_text(doc, *drafts, key);
}

// Like read_draft, it only looks, and it gives none when the drafts map is absent.
std::optional<ObjId> draft_object(const WorkspaceDoc& doc, std::string_view key) {
  auto drafts = get_object(doc, WorkspaceDoc::root(), kDraftsKey);
  if (!drafts) return std::nullopt;
  return get_text_object(doc, *drafts, key);
}

// Creates the drafts map and the key's text object when they are missing, so it needs a writable
// document.
ObjId draft_text(WorkspaceDoc& doc, std::string_view key) {
  const ObjId drafts = ensure_map(doc, WorkspaceDoc::root(), kDraftsKey);
  return ensure_text(doc, drafts, key);
}

// Goes through draft_text so the text object exists before it is written; the splice's result is
// discarded.
void set_draft(WorkspaceDoc& doc, std::string_view key, std::string_view text) {
  const ObjId t = draft_text(doc, key);
  (void)zarn::crdt::splice_text_diffed(doc, t, text);
}

// Clearing writes empty text, so the text object remains, and it is created if it was missing.
void clear_draft(WorkspaceDoc& doc, std::string_view key) {
  set_draft(doc, key, {});
}

}  // namespace chat
