// The refresh of the view lists from the document, and the lookups over
// them. The screen never reads the document while drawing: it reads the
// lists built here.
//
// The lists are a function of the document's heads and a few fields
// (selection, local person, aliases). The refresh runs every frame, so it
// keeps what it built and reuses it while those are unchanged; when the
// document moved on it rebuilds. refresh_cache.hpp holds the cache, and a
// test checks after random edits that the kept lists equal a plain rebuild.

#include <algorithm>
#include <set>

#include "app/chat_app.hpp"
#include "app/refresh_cache.hpp"
#include "base/utf8.hpp"
#include "doc/readers.hpp"

namespace chat {

namespace {

// Joins the current channel id and the open thread's id into the thread draft's key (see
// thread_draft_key), so each thread in each channel keeps its own draft.
constexpr std::string_view kThreadKeySep = "::t::";

// The short form of an id for "Someone (...)": the part after the last '@'
// or ':', its last four characters; the whole id when that leaves nothing.
std::string short_id(std::string_view id) {
  std::string_view tail = id;
  if (auto cut = id.find_last_of("@:"); cut != std::string_view::npos) {
    tail = id.substr(cut + 1);
  }
  // Last four characters (UTF-8 code points).
  std::size_t start = tail.size();
  // Walks back from the end, skipping UTF-8 continuation bytes (10xxxxxx), so each step lands on
  // the first byte of a code point; for the tail "abcdef" it stops at start 2 and keeps "cdef".
  int chars = 0;
  while (start > 0 && chars < 4) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) --start;
    ++chars;
  }
  std::string_view last = tail.substr(start);
  // An id that ends in '@' or ':' leaves an empty tail, so "bob@" returns "bob@" whole.
  if (last.empty()) return std::string(id);
  return std::string(last);
}

}  // namespace

// --- the refresh ----------------------------------------------------------------

void ChatApp::sync_composer(WorkspaceDoc& doc) {
  // The cached road: the cache reuses, patches or rebuilds the lists, and fill_composers gets the
  // cache so each draft's text is read again only when its edit count moved.
  last_doc_ = &doc;
  refresh_cache().refresh(*this, doc);
  fill_composers(*this, doc, &refresh_cache());
}

// The plain road: every list is read from scratch, and no cache goes to fill_composers, so both
// drafts are read straight from the document.
void ChatApp::sync_composer_uncached(WorkspaceDoc& doc) {
  last_doc_ = &doc;
  rebuild_view_lists(*this, doc);
  fill_composers(*this, doc);
}

// Steps 1 to 10: the lists and the selection repairs.
void rebuild_view_lists(ChatApp& app, const WorkspaceDoc& doc) {
  // Order matters: the workspaces must be read before repair_context_workspace checks them, and
  // app.channels filled before repair_current_channel searches it.
  app.workspaces = read_workspaces(doc);
  std::vector<Channel> channels = read_channels(doc);
  app.categories = read_categories(doc);

  repair_context_workspace(app);
  app.channels.clear();
  app.channels.reserve(channels.size());
  for (Channel& ch : channels) app.channels.push_back(ChannelEntry{std::move(ch), 0});
  repair_current_channel(app);

  // Every channel's messages once: the inbox, the current channel, the
  // unread counts and the people set are all taken from these.
  std::vector<std::vector<Message>> per_channel;
  per_channel.reserve(app.channels.size());
  for (const ChannelEntry& ch : app.channels) per_channel.push_back(read_messages(doc, ch.id));

  const std::string& me = app.local_person.id;
  // The current channel always counts 0 unread; any other counts its root messages minus the local
  // person's read mark.
  for (std::size_t i = 0; i < app.channels.size(); ++i) {
    ChannelEntry& ch = app.channels[i];
    ch.unread = ch.id == app.current_channel
                    ? 0
                    : unread_from(count_roots(per_channel[i]), read_mark(doc, ch.id, me));
  }

  app.messages.clear();
  // The whole list was built again, so the layout must lay out everything, not a patch.
  app.message_edits.replaced();
  bool current_listed = false;
  for (std::size_t i = 0; i < app.channels.size(); ++i) {
    if (app.channels[i].id == app.current_channel) {
      app.messages.assign(per_channel[i].begin(), per_channel[i].end());
      current_listed = true;
      break;
    }
  }
  // A current channel missing from the channel list (the repair found no text channel to switch
  // to) still has its messages read directly.
  if (!current_listed) {
    const std::vector<Message> list = read_messages(doc, app.current_channel);
    app.messages.assign(list.begin(), list.end());
  }

  app.inbox_messages.clear();
  // One inbox part per channel, in app.channels order, copied from the same reads.
  for (const auto& list : per_channel) {
    Devector<Message> part;
    part.assign(list.begin(), list.end());
    app.inbox_messages.add(std::move(part));
  }

  app.document_people = read_people(doc);
  app.call_participants_by_channel = read_call_rooms(app, doc);

  // The people shown are those relevant here: me and my aliases, the authors, reactors and
  // mentioned users of the current workspace's channels, and the call participants anywhere it has
  // rooms.
  std::set<std::string, std::less<>> relevant = relevant_base(app);
  for (std::size_t i = 0; i < app.channels.size(); ++i) {
    if (app.channels[i].workspace != app.current_workspace) continue;
    add_message_people(relevant, per_channel[i]);
  }
  add_participant_people(relevant, app.call_participants_by_channel);
  app.people = shown_people(app, relevant);
}

// Keeps the context workspace while it still exists; otherwise falls back to the current
// workspace, then to the first one; with no workspaces at all it is left unchanged.
void repair_context_workspace(ChatApp& app) {
  auto has = [&](std::string_view id) {
    return std::any_of(app.workspaces.begin(), app.workspaces.end(),
                       [&](const Workspace& w) { return w.id == id; });
  };
  if (has(app.context_workspace)) return;
  if (has(app.current_workspace)) {
    app.context_workspace = app.current_workspace;
  } else if (!app.workspaces.empty()) {
    app.context_workspace = app.workspaces.front().id;
  }
}

// The current channel stays only if it is listed and in the current workspace; otherwise the first
// unarchived text channel of that workspace by order is chosen, and with none it is left
// unchanged.
void repair_current_channel(ChatApp& app) {
  const ChannelEntry* cur = find_channel(app, app.current_channel);
  if (cur != nullptr && cur->workspace == app.current_workspace) return;
  for (const ChannelEntry* ch : app.sorted_workspace_channels()) {
    if (ch->kind == ChannelKind::Text) {
      app.current_channel = ch->id;
      return;
    }
  }
}

std::size_t count_roots(std::span<const Message> messages) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [](const Message& m) { return !m.parent; }));
}

// For example 10 roots with a mark of 7 give 3 unread; a mark at or past the root count gives 0.
std::uint32_t unread_from(std::size_t roots, std::int64_t mark) {
  const auto r = static_cast<std::int64_t>(roots);
  if (mark >= r) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(r) -
                                    static_cast<std::uint64_t>(mark));
}

// Only voice channels of the current workspace, and only those with someone in the call, get an
// entry; call_participants returns an empty span for the rest.
std::map<std::string, std::vector<CallParticipant>, std::less<>> read_call_rooms(
    const ChatApp& app, const WorkspaceDoc& doc) {
  std::map<std::string, std::vector<CallParticipant>, std::less<>> rooms;
  for (const ChannelEntry& ch : app.channels) {
    if (!is_voice_channel_here(app, ch)) continue;
    auto list = read_call_participants(doc, ch.id);
    if (!list.empty()) rooms.insert_or_assign(ch.id, std::move(list));
  }
  return rooms;
}

std::set<std::string, std::less<>> relevant_base(const ChatApp& app) {
  std::set<std::string, std::less<>> ids;
  ids.insert(app.local_person.id);
  ids.insert(app.my_aliases.begin(), app.my_aliases.end());
  return ids;
}

void add_message_people(std::set<std::string, std::less<>>& ids,
                        std::span<const Message> messages) {
  for (const Message& m : messages) {
    ids.insert(m.author);
    for (const ReactionGroup& g : m.reactions) ids.insert(g.users.begin(), g.users.end());
    for (const Mention& mention : m.mentions) ids.insert(mention.user);
  }
}

void add_participant_people(
    std::set<std::string, std::less<>>& ids,
    const std::map<std::string, std::vector<CallParticipant>, std::less<>>& rooms) {
  for (const auto& [channel, list] : rooms) {
    for (const CallParticipant& p : list) ids.insert(p.user);
  }
}

std::vector<Person> shown_people(const ChatApp& app,
                                 const std::set<std::string, std::less<>>& relevant) {
  std::vector<Person> out;
  for (const Person& p : app.document_people) {
    if (relevant.contains(p.id)) out.push_back(p);
  }
  // Any alias counts as me here, so the local person is added (as Online, not an agent) only when
  // no listed person is me under any id.
  const bool has_me =
      std::any_of(out.begin(), out.end(), [&](const Person& p) { return app.is_me(p.id); });
  if (!has_me) {
    out.push_back(Person{app.local_person.id, app.local_person.name, app.local_person.initials,
                         static_cast<std::int64_t>(app.local_person.color), false,
                         PresenceStatus::Online});
  }
  if (out.size() >= 2) {
    // By name, then by id, so two people of the same name keep a fixed order between refreshes.
    std::stable_sort(out.begin(), out.end(), [](const Person& a, const Person& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.id < b.id;
    });
  }
  return out;
}

// Steps 11 to 14: the drafts into the composers, the forced text, the focus.
void fill_composers(ChatApp& app, const WorkspaceDoc& doc, RefreshCache* kept) {
  const std::string& me = app.local_person.id;
  // Without a cache the draft is read outright (empty when there is no key); with one, the kept
  // draft skips the read while the object and its edit count are unchanged; no key clears both.
  const auto take = [&](std::string& draft, bool thread, const std::optional<std::string>& key) {
    if (kept == nullptr) {
      draft = key ? read_draft(doc, *key) : std::string();
    } else if (key) {
      kept->kept_draft(thread).read(doc, *key, draft);
    } else {
      kept->kept_draft(thread).clear();
      draft.clear();
    }
  };

  take(app.composer_draft, false, app.current_channel);
  app.composer.set_text(app.composer_draft);
  std::string name;
  if (const ChannelEntry* ch = find_channel(app, app.current_channel)) name = ch->name;
  app.composer.set_placeholder("Message #" + name);
  app.composer.set_local_author(me);

  // The thread key exists only while a thread is open, so with none the thread composer is
  // emptied.
  take(app.thread_draft, true, app.thread_draft_key());
  app.thread_composer.set_text(app.thread_draft);
  app.thread_composer.set_placeholder("Reply\xE2\x80\xA6");
  app.thread_composer.set_local_author(me);

  // Forced text wins over the draft loaded above, with the cursor at its end in bytes; the kept
  // draft is cleared so that the next cached read cannot skip and leave the forced text standing
  // as the draft.
  if (app.forced_composer_text) {
    app.composer.set_text(*app.forced_composer_text);
    app.composer.set_cursor_pos(app.forced_composer_text->size());
    app.composer_draft = *app.forced_composer_text;
    if (kept != nullptr) kept->kept_draft(false).clear();
  }
  // Focus is set last, once both composers hold their final text.
  app.refocus();
}

// --- lookups ----------------------------------------------------------------------

const ChannelEntry* find_channel(const ChatApp& app, std::string_view id) {
  // The lookups scan linearly; the pointers they return point into lists that the next refresh may
  // reassign.
  for (const ChannelEntry& ch : app.channels) {
    if (ch.id == id) return &ch;
  }
  return nullptr;
}

const Person* find_person(const ChatApp& app, std::string_view id) {
  for (const Person& p : app.people) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const Category* find_category(const ChatApp& app, std::string_view id) {
  for (const Category& c : app.categories) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const Message* find_message(const ChatApp& app, std::string_view id) {
  for (const Message& m : app.messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

bool has_other_people(const ChatApp& app) {
  return std::any_of(app.people.begin(), app.people.end(),
                     [&](const Person& p) { return !app.is_me(p.id); });
}

// The span points into the map's vector and holds only until the next refresh replaces the map.
std::span<const CallParticipant> ChatApp::call_participants(std::string_view channel_id) const {
  auto it = call_participants_by_channel.find(channel_id);
  if (it == call_participants_by_channel.end()) return {};
  return it->second;
}

bool ChatApp::is_me(std::string_view user_id) const {
  if (user_id == local_person.id) return true;
  return std::find(my_aliases.begin(), my_aliases.end(), user_id) != my_aliases.end();
}

// Looks in order at presence names, the shown people, then the local name when the id is mine,
// skipping blank names; failing all, the id itself.
std::string ChatApp::presence_name(std::string_view user_id) const {
  if (auto it = presence_names.find(user_id);
      it != presence_names.end() && !zarn::utf8::is_blank(it->second)) {
    return it->second;
  }
  for (const Person& p : people) {
    if (p.id == user_id && !zarn::utf8::is_blank(p.name)) return p.name;
  }
  if (is_me(user_id) && !zarn::utf8::is_blank(local_person.name)) return local_person.name;
  return std::string(user_id);
}

std::string ChatApp::author_label(std::string_view user_id) const {
  // A name equal to the id means nothing better was found, so a short form is shown instead:
  // "@alice:host" becomes "Someone (host)".
  if (is_me(user_id)) return "You";
  std::string name = presence_name(user_id);
  if (name != user_id && !zarn::utf8::is_blank(name)) return name;
  return "Someone (" + short_id(user_id) + ")";
}

std::optional<std::string> ChatApp::thread_draft_key() const {
  if (!open_thread) return std::nullopt;
  std::string key = current_channel;
  key += kThreadKeySep;
  key += *open_thread;
  return key;
}

// Only unarchived channels of the current workspace; the stable sort keeps channels of equal order
// in list order.
std::vector<const ChannelEntry*> ChatApp::sorted_workspace_channels() const {
  std::vector<const ChannelEntry*> out;
  for (const ChannelEntry& ch : channels) {
    if (is_open_channel(*this, ch)) out.push_back(&ch);
  }
  std::stable_sort(out.begin(), out.end(), [](const ChannelEntry* a, const ChannelEntry* b) {
    return a->order < b->order;
  });
  return out;
}

// Shown people come first, then ids known only from presence (never marked as agents); each id
// appears once, and all are sorted stably by display name.
std::vector<KnownPerson> ChatApp::known_people() const {
  std::vector<KnownPerson> out;
  std::set<std::string_view> seen;
  for (const Person& p : people) {
    out.push_back(KnownPerson{p.id, presence_name(p.id), p.is_agent});
    seen.insert(p.id);
  }
  for (const auto& [id, name] : presence_names) {
    if (seen.contains(id)) continue;
    out.push_back(KnownPerson{id, presence_name(id), false});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const KnownPerson& a, const KnownPerson& b) { return a.name < b.name; });
  return out;
}

// --- view predicates -----------------------------------------------------------------

bool in_current_workspace(const ChatApp& app, const Channel& ch) {
  return ch.workspace == app.current_workspace;
}
bool is_open_channel(const ChatApp& app, const Channel& ch) {
  return in_current_workspace(app, ch) && !ch.archived;
}
bool is_open_channel_of_category(const ChatApp& app, const Channel& ch, std::string_view category) {
  return in_current_workspace(app, ch) && ch.category == category && !ch.archived;
}
bool is_open_text_channel(const ChatApp& app, const Channel& ch) {
  return in_current_workspace(app, ch) && ch.kind == ChannelKind::Text && !ch.archived;
}
// Unlike the other predicates this one keeps archived channels, so their call rooms are still
// read.
bool is_voice_channel_here(const ChatApp& app, const Channel& ch) {
  return in_current_workspace(app, ch) && ch.kind == ChannelKind::Voice;
}
// A nullopt parent matches the root messages, which have no parent.
bool is_reply_of(const Message& msg, const std::optional<std::string>& parent) {
  return msg.parent == parent;
}

}  // namespace chat
