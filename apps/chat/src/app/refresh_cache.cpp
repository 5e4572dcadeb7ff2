#include "app/refresh_cache.hpp"

#include <algorithm>
#include <iterator>

#include "doc/readers.hpp"

namespace chat {

namespace {

using zarn::crdt::ObjId;
using zarn::crdt::ObjKind;
using zarn::crdt::ObjRef;

// The object an element or key holds, when it holds one.
std::optional<ObjRef> object_at(const WorkspaceDoc& doc, ObjId list, std::size_t i) {
  auto v = doc.get_at(list, i);
  if (!v || !*v) return std::nullopt;
  if (const auto* ref = std::get_if<ObjRef>(&**v)) return *ref;
  return std::nullopt;
}

// Every object held under `obj` (not `obj` itself), depth first.
void collect_objects(const WorkspaceDoc& doc, ObjId obj, ObjKind kind, std::vector<ObjId>& out) {
  auto visit = [&](const std::optional<zarn::crdt::Value>& v) {
    if (!v) return;
    if (const auto* ref = std::get_if<ObjRef>(&*v)) {
      out.push_back(ref->id);
      collect_objects(doc, ref->id, ref->kind, out);
    }
  };
  if (kind == ObjKind::map) {
    auto keys = doc.keys(obj);
    if (!keys) return;
    for (const std::string& k : *keys) {
      auto v = doc.get(obj, k);
      if (v) visit(*v);
    }
  } else if (kind == ObjKind::list) {
    const std::size_t n = length_or_zero(doc, obj);
    for (std::size_t i = 0; i < n; ++i) {
      auto v = doc.get_at(obj, i);
      if (v) visit(*v);
    }
  }
}

// A map that looks like a message (it has an author): a new one that no kept
// list accounts for means a list changed in a way the quick path missed.
bool looks_like_message(const WorkspaceDoc& doc, ObjId obj) {
  auto kind = doc.kind(obj);
  if (!kind || *kind != ObjKind::map) return false;
  auto author = doc.get(obj, "author");
  return author && author->has_value();
}

// Room to grow at the end: a long list that gains a message should not move
// every message it holds (first touches of fresh memory dominate that move).
std::size_t headroom(std::size_t n) {
  return n / 4 + 64;
}

// Fills `view` with the conversation's messages, with room in front for its
// older messages still to be read and at the end for new ones.
template <class Messages>
void fill_list(Devector<Message>& view, SlicedFree& let_go, std::size_t older,
               const Messages& messages) {
  let_go.clear(view);
  view.reserve(older, messages.size() + headroom(older + messages.size()));
  view.assign(messages.begin(), messages.end());
}

template <class Messages>
std::size_t roots_of(const Messages& messages) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [](const Message& m) { return !m.parent; }));
}

}  // namespace

RefreshCache::Inputs RefreshCache::inputs_of(const ChatApp& app) {
  return Inputs{app.current_workspace, app.context_workspace, app.current_channel, app.local_person,
                app.my_aliases};
}

void KeptDraft::read(const WorkspaceDoc& doc, std::string_view key, std::string& draft) {
  const std::optional<ObjId> object = draft_object(doc, key);
  std::optional<std::uint64_t> edits;
  if (object) {
    if (auto e = doc.text_edits(*object)) edits = *e;
  }
  if (!edits) {
    clear();
    draft.clear();
    return;
  }
  if (doc_ == doc.serial() && object_ == *object && edits_ == *edits) return;
  draft = doc.text(*object).value_or(std::string());
  doc_ = doc.serial();
  object_ = *object;
  edits_ = *edits;
}

void RefreshCache::clear() {
  draft_.clear();
  thread_draft_.clear();
  doc_ = nullptr;
  heads_.clear();
  inputs_.reset();
  messages_map_.reset();
  conversations_.clear();
  owner_.clear();
  list_owner_.clear();
  objects_of_.clear();
  messages_of_.reset();
  hidden_ = 0;
  incomplete_ = 0;
}

void RefreshCache::refresh(ChatApp& app, WorkspaceDoc& doc) {
  app.let_go.free_some();
  std::vector<zarn::crdt::ChangeHash> heads = doc.heads();
  const bool same_doc = doc_ == &doc && actor_ == doc.actor_id();
  if (same_doc && heads == heads_ && inputs_ && *inputs_ == inputs_of(app) && !reading_older() &&
      !((app.older_wanted || app.reveal_pending) && older_to_show())) {
    ++reuses_;
    return;
  }
  for (auto& [id, conv] : conversations_) {
    conv.dirty.clear();
    conv.old_size = conv.messages().size();
    conv.prepended = 0;
    conv.replaced = false;
    conv.touched = false;
  }
  if (!same_doc || !incremental(app, doc, heads)) {
    ++rebuilds_;
    full(app, doc);
  } else {
    ++patches_;
  }
  doc_ = &doc;
  actor_ = doc.actor_id();
  heads_ = std::move(heads);
  inputs_ = inputs_of(app);
}

// --- reading ---------------------------------------------------------------------------

RefreshCache::Conversation& RefreshCache::conversation(const std::string& id) {
  return conversations_[id];
}

std::optional<ObjId> RefreshCache::conversation_list(const WorkspaceDoc& doc,
                                                     const std::string& id) const {
  auto messages = get_object(doc, WorkspaceDoc::root(), kMessagesKey);
  if (!messages) return std::nullopt;
  return get_list(doc, *messages, id);
}

void RefreshCache::forget_message(ObjId map) {
  const std::vector<ObjId>* objects = objects_of_.find(map);
  if (objects == nullptr) return;
  for (ObjId o : *objects) owner_.erase(o);
  objects_of_.erase(map);
}

void RefreshCache::read_message(const WorkspaceDoc& doc, const std::string& conversation, ObjId map,
                                Message& msg) {
  forget_message(map);
  msg = read_message_map(doc, map, conversation);
  std::vector<ObjId> objects{map};
  collect_objects(doc, map, ObjKind::map, objects);
  for (ObjId o : objects) owner_[o] = {&conversation, map};
  objects_of_[map] = std::move(objects);
}

void RefreshCache::count_users(Conversation& conv, const Message& msg, int delta) {
  auto bump = [&](const std::string& user) {
    auto& n = conv.users[user];
    n += delta;
    if (n == 0) conv.users.erase(user);
  };
  bump(msg.author);
  for (const ReactionGroup& g : msg.reactions) {
    for (const std::string& u : g.users) bump(u);
  }
  for (const Mention& m : msg.mentions) bump(m.user);
}

void RefreshCache::read_conversation(const WorkspaceDoc& doc, const std::string& id,
                                     Conversation& conv, std::size_t count) {
  for (ObjId map : conv.elements) forget_message(map);
  if (conv.list) list_owner_.erase(*conv.list);
  conv.elements.clear();
  conv.messages().clear();
  conv.index.clear();
  conv.users.clear();
  conv.regular = true;
  conv.first_seq = 0;
  conv.from = 0;
  conv.list = conversation_list(doc, id);
  if (conv.list) {
    list_owner_[*conv.list] = &id;
    const std::size_t n = length_or_zero(doc, *conv.list);
    const std::size_t want = std::max(count, limits_.first_read);
    conv.from = n > want ? n - want : 0;
    // Room for the whole list: the older messages come in front a slice at
    // a time.
    conv.elements.reserve(conv.from, n - conv.from + headroom(n));
    conv.messages().reserve(conv.from, n - conv.from + headroom(n));
    for (std::size_t i = conv.from; i < n; ++i) {
      auto ref = object_at(doc, *conv.list, i);
      if (!ref || ref->kind != ObjKind::map) {
        conv.regular = false;
        continue;
      }
      conv.index[ref->id] = static_cast<std::int64_t>(conv.elements.size());
      conv.elements.push_back(ref->id);
      read_message(doc, id, ref->id, conv.messages().emplace_back());
      count_users(conv, conv.messages().back(), 1);
    }
  }
  conv.roots = roots_of(conv.messages());
  conv.replaced = true;
  conv.touched = true;
}

void RefreshCache::resync_conversation(const WorkspaceDoc& doc, const std::string& id,
                                       Conversation& conv, const std::set<ObjId>& dirty) {
  // Read plainly, as many of the newest elements as were read (all, when all were).
  const std::size_t count = conv.whole() ? SIZE_MAX : conv.elements.size();
  if (!conv.regular || !conv.list) {
    read_conversation(doc, id, conv, count);
    return;
  }
  std::unordered_map<ObjId, Message, ObjIdHash> kept;
  for (std::size_t i = 0; i < conv.elements.size(); ++i) {
    if (!dirty.contains(conv.elements[i]))
      kept.emplace(conv.elements[i], std::move(conv.messages()[i]));
  }
  conv.elements.clear();
  conv.messages().clear();
  conv.index.clear();
  conv.users.clear();
  conv.first_seq = 0;
  const std::size_t n = length_or_zero(doc, *conv.list);
  conv.from = n <= count ? 0 : n - count;
  for (std::size_t i = conv.from; i < n; ++i) {
    auto ref = object_at(doc, *conv.list, i);
    if (!ref || ref->kind != ObjKind::map) {
      for (const auto& [map, msg] : kept) forget_message(map);
      read_conversation(doc, id, conv, count);
      return;
    }
    conv.index[ref->id] = static_cast<std::int64_t>(conv.elements.size());
    conv.elements.push_back(ref->id);
    if (auto k = kept.find(ref->id); k != kept.end()) {
      conv.messages().push_back(std::move(k->second));
      kept.erase(k);
    } else {
      read_message(doc, id, ref->id, conv.messages().emplace_back());
    }
    count_users(conv, conv.messages().back(), 1);
  }
  for (const auto& [map, msg] : kept) forget_message(map);  // removed from the list
  conv.roots = roots_of(conv.messages());
  conv.replaced = true;
  conv.touched = true;
}

void RefreshCache::read_small_lists(ChatApp& app, const WorkspaceDoc& doc) {
  app.workspaces = read_workspaces(doc);
  std::vector<Channel> channels = read_channels(doc);
  app.categories = read_categories(doc);
  app.channels.clear();
  app.channels.reserve(channels.size());
  for (Channel& ch : channels) app.channels.push_back(ChannelEntry{std::move(ch), 0});
  app.document_people = read_people(doc);
}

// --- the two roads ----------------------------------------------------------------------

void RefreshCache::full(ChatApp& app, WorkspaceDoc& doc) {
  std::optional<std::string> shown = std::move(messages_of_);
  clear();
  messages_of_ = std::move(shown);  // reading everything again opens no channel
  read_small_lists(app, doc);
  messages_map_ = get_object(doc, WorkspaceDoc::root(), kMessagesKey);
  for (const ChannelEntry& ch : app.channels) {
    auto [it, fresh] = conversations_.try_emplace(ch.id);
    if (fresh) read_conversation(doc, it->first, it->second);
  }
  derive(app, doc);
}

bool RefreshCache::incremental(ChatApp& app, WorkspaceDoc& doc,
                               const std::vector<zarn::crdt::ChangeHash>& heads) {
  if (get_object(doc, WorkspaceDoc::root(), kMessagesKey) != messages_map_) return false;
  zarn::crdt::ChangedObjects changed;
  if (heads != heads_) {
    auto c = doc.changed_objects(heads_, heads);
    if (!c) return false;
    changed = std::move(*c);
  }
  if (!changed.empty()) {
    read_small_lists(app, doc);
    if (messages_map_ && changed.contains(*messages_map_)) reread_replaced_lists(doc);

    // Which messages and lists the changed objects belong to.
    std::map<const std::string*, std::set<ObjId>> dirty;
    std::set<const std::string*> lists;
    std::set<ObjId> unknown;
    for (ObjId x : changed.objects) {
      if (const auto* o = owner_.find(x)) {
        dirty[o->first].insert(o->second);
      } else if (auto l = list_owner_.find(x); l != list_owner_.end()) {
        lists.insert(l->second);
      } else if (looks_like_message(doc, x)) {
        unknown.insert(x);
      }
    }

    std::set<const std::string*> appended;
    for (const std::string* id : lists) {
      Conversation& conv = conversations_[*id];
      if (conv.replaced) continue;
      if (many_new(doc, conv)) {
        // More arrived than one refresh reads (another copy's history
        // coming in): read from the newest end again, the rest as older
        // messages, so that the frame costs what the screen shows.
        read_conversation(doc, *id, conv);
      } else if (append_new(doc, *id, conv, unknown)) {
        appended.insert(id);
      } else {
        resync_conversation(doc, *id, conv, dirty[id]);
      }
    }
    // A new message the quick path did not find lies inside a list: read
    // those lists' elements again. (A message older than what was read is
    // read when its turn comes.)
    std::erase_if(unknown, [&](ObjId x) { return owner_.contains(x); });
    if (!unknown.empty()) {
      for (const std::string* id : appended) {
        resync_conversation(doc, *id, conversations_[*id], dirty[id]);
      }
    }
    reread_changed(doc, dirty);
  }

  // Conversations not kept yet (new channels, another current channel).
  for (const ChannelEntry& ch : app.channels) {
    auto [it, fresh] = conversations_.try_emplace(ch.id);
    if (fresh) read_conversation(doc, it->first, it->second);
  }
  derive(app, doc);
  return true;
}

// A conversation list added or replaced under "messages".
void RefreshCache::reread_replaced_lists(const WorkspaceDoc& doc) {
  for (auto& [id, conv] : conversations_) {
    if (conversation_list(doc, id) != conv.list) read_conversation(doc, id, conv);
  }
}

bool RefreshCache::many_new(const WorkspaceDoc& doc, const Conversation& conv) const {
  if (!conv.list) return false;
  const std::size_t len = length_or_zero(doc, *conv.list);
  const std::size_t kept = conv.from + conv.elements.size();
  return len > kept && len - kept > limits_.appended;
}

// Reads the messages added at the end of a changed list; false when the list
// changed otherwise (the caller reads its elements again).
bool RefreshCache::append_new(const WorkspaceDoc& doc, const std::string& id, Conversation& conv,
                              std::set<ObjId>& unknown) {
  const std::size_t n = conv.elements.size();
  const std::size_t len = conv.list ? length_or_zero(doc, *conv.list) : 0;
  if (!conv.regular || !conv.list || len < conv.from + n) return false;
  if (n > 0) {
    // Both ends where they were: an element put in or taken out before the
    // kept part, or inside it, moves one of them.
    auto last = object_at(doc, *conv.list, conv.from + n - 1);
    if (!last || last->id != conv.elements[n - 1]) return false;
    auto first = object_at(doc, *conv.list, conv.from);
    if (!first || first->id != conv.elements[0]) return false;
  }
  for (std::size_t i = conv.from + n; i < len; ++i) {
    auto ref = object_at(doc, *conv.list, i);
    if (!ref || ref->kind != ObjKind::map) return false;
    conv.index[ref->id] = conv.first_seq + static_cast<std::int64_t>(conv.elements.size());
    conv.elements.push_back(ref->id);
    read_message(doc, id, ref->id, conv.messages().emplace_back());
    count_users(conv, conv.messages().back(), 1);
    if (!conv.messages().back().parent) ++conv.roots;
    unknown.erase(ref->id);
  }
  conv.touched = true;
  return true;
}

// Messages changed in place, read again where they stand.
void RefreshCache::reread_changed(const WorkspaceDoc& doc,
                                  const std::map<const std::string*, std::set<ObjId>>& dirty) {
  for (const auto& [id, maps] : dirty) {
    Conversation& conv = conversations_[*id];
    if (conv.replaced) continue;
    for (ObjId map : maps) {
      if (!conv.index.contains(map)) continue;  // no longer listed
      const std::size_t i = conv.position(map);
      if (i >= conv.old_size) continue;  // read just now
      Message& msg = conv.messages()[i];
      count_users(conv, msg, -1);
      const bool was_root = !msg.parent;
      read_message(doc, *id, map, msg);
      count_users(conv, msg, 1);
      conv.roots += (msg.parent ? 0 : 1);
      conv.roots -= (was_root ? 1 : 0);
      conv.dirty.push_back(i);
      conv.touched = true;
    }
  }
}

// --- older messages ------------------------------------------------------------------------

void RefreshCache::read_older(const WorkspaceDoc& doc, const std::string& current,
                              std::chrono::steady_clock::time_point until) {
  if (incomplete_ == 0) return;
  std::size_t left = limits_.older_per_refresh;
  if (auto it = conversations_.find(current); it != conversations_.end()) {
    read_older_of(doc, it->first, it->second, until, left);
  }
  for (auto& [id, conv] : conversations_) read_older_of(doc, id, conv, until, left);
}

void RefreshCache::read_older_of(const WorkspaceDoc& doc, const std::string& id, Conversation& conv,
                                 std::chrono::steady_clock::time_point until, std::size_t& left) {
  if (conv.whole() || !conv.list || left == 0) return;
  // Newest first, each put in front; the clock is read every few messages.
  constexpr std::size_t kBetweenClockReads = 16;
  Devector<Message>& messages = conv.messages();
  std::size_t pos = conv.from;
  while (pos > 0 && left > 0) {
    if ((conv.from - pos) % kBetweenClockReads == 0 && std::chrono::steady_clock::now() >= until) {
      break;
    }
    --pos;
    --left;
    auto ref = object_at(doc, *conv.list, pos);
    if (!ref || ref->kind != ObjKind::map) {
      conv.regular = false;
      continue;
    }
    conv.elements.emplace_front(ref->id);
    conv.index[ref->id] = --conv.first_seq;
    Message& msg = messages.emplace_front();
    read_message(doc, id, ref->id, msg);
    count_users(conv, msg, 1);
    if (!msg.parent) ++conv.roots;
    ++conv.prepended;
  }
  if (pos != conv.from) conv.touched = true;
  conv.from = pos;
}

void RefreshCache::count_incomplete() {
  incomplete_ = static_cast<std::size_t>(
      std::count_if(conversations_.begin(), conversations_.end(),
                    [](const auto& entry) { return !entry.second.whole(); }));
}

bool RefreshCache::read_whole(std::string_view id) const {
  auto it = conversations_.find(std::string(id));
  return it != conversations_.end() && it->second.whole() && (messages_of_ != id || hidden_ == 0);
}

// --- the view lists from the kept conversations -------------------------------------------

void RefreshCache::patch_list(Devector<Message>& view, MessageEdits& edits,
                              const Conversation& conv, std::size_t hidden) {
  // The old messages now stand behind the older ones read in front, which
  // stay out of the list with the others not shown.
  const std::size_t p = conv.prepended;
  for (std::size_t i : conv.dirty) {
    if (i < hidden) continue;
    view[i - hidden] = conv.messages()[p + i];
    edits.changed(i - hidden);
  }
  const std::size_t old_end = view.size();
  view.insert(view.end(), conv.messages().begin() + static_cast<std::ptrdiff_t>(p + conv.old_size),
              conv.messages().end());
  edits.appended(view.size() - old_end);
}

void RefreshCache::derive_shown(ChatApp& app, const Conversation& current) {
  const Devector<Message>& read = current.messages();
  const bool opening = messages_of_ != app.current_channel;
  if (!opening && !current.replaced && app.messages.size() + hidden_ == current.old_size) {
    if (current.touched) patch_list(app.messages, app.message_edits, current, hidden_);
    hidden_ += current.prepended;
  } else {
    // Opened (or read again): the newest messages that fill a tall screen,
    // or as many as were shown when the same channel was read again.
    const std::size_t want = std::max(limits_.first_read, opening ? 0 : app.messages.size());
    const std::size_t shown = std::min(want, read.size());
    hidden_ = read.size() - shown;
    fill_list(
        app.messages, app.let_go, current.from + hidden_,
        std::span<const Message>(read.begin() + static_cast<std::ptrdiff_t>(hidden_), read.end()));
    app.message_edits.replaced();
  }
  messages_of_ = app.current_channel;
  // Near the top of what is shown: a slice of the older messages in front;
  // a message to reveal that was read but is not shown: all from it on.
  std::size_t n = app.older_wanted ? std::min(hidden_, limits_.shown_per_refresh) : 0;
  if (app.reveal_pending && app.revealed_message) {
    for (std::size_t i = hidden_; i-- > 0;) {
      if (read[i].id == *app.revealed_message) {
        n = std::max(n, hidden_ - i);
        break;
      }
    }
  }
  if (n > 0) {
    hidden_ -= n;
    const auto first = read.begin() + static_cast<std::ptrdiff_t>(hidden_);
    app.messages.insert(app.messages.begin(), first, first + static_cast<std::ptrdiff_t>(n));
    app.message_edits.prepended(n);
  }
}

void RefreshCache::derive(ChatApp& app, const WorkspaceDoc& doc) {
  repair_context_workspace(app);
  repair_current_channel(app);

  // The current channel's conversation is kept too, listed or not.
  auto [cur_it, fresh] = conversations_.try_emplace(app.current_channel);
  if (fresh) read_conversation(doc, cur_it->first, cur_it->second);
  const Conversation& current = cur_it->second;
  count_incomplete();
  // The frame that opens a channel (shows it first, read from its newest
  // end) has spent its time: older messages are read from the next one on.
  if (!current.replaced || messages_of_ == app.current_channel) {
    read_older(doc, app.current_channel, std::chrono::steady_clock::now() + limits_.older_budget);
    count_incomplete();
  }

  const std::string& me = app.local_person.id;
  for (ChannelEntry& ch : app.channels) {
    ch.unread = ch.id == app.current_channel
                    ? 0
                    : unread_from(conversations_[ch.id].roots, read_mark(doc, ch.id, me));
  }

  derive_shown(app, current);

  derive_inbox(app);

  app.call_participants_by_channel = read_call_rooms(app, doc);
  std::set<std::string, std::less<>> relevant = relevant_base(app);
  for (const ChannelEntry& ch : app.channels) {
    if (ch.workspace != app.current_workspace) continue;
    for (const auto& [user, n] : conversations_[ch.id].users) relevant.insert(user);
  }
  add_participant_people(relevant, app.call_participants_by_channel);
  app.people = shown_people(app, relevant);
}

// The inbox: every listed channel's messages in the order of the list, each
// channel's part the kept conversation itself.
void RefreshCache::derive_inbox(ChatApp& app) {
  app.inbox_messages.clear();
  for (const ChannelEntry& ch : app.channels) app.inbox_messages.add(conversations_[ch.id].shared);
}

std::optional<std::size_t> RefreshCache::root_count(const ChatApp& app, WorkspaceDoc& doc) const {
  if (doc_ == &doc && actor_ == doc.actor_id()) {
    auto it = conversations_.find(app.current_channel);
    if (it != conversations_.end() && !it->second.whole()) return std::nullopt;
    if (it != conversations_.end() && heads_ == doc.heads()) return it->second.roots;
  }
  return root_message_count(doc, app.current_channel);
}

}  // namespace chat
