#pragma once

// The pieces of the view refresh, and the cache that makes it cost what
// changed instead of what the workspace holds. Internal to the app folder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/chat_app.hpp"
#include "app/devector.hpp"
#include "app/sharded_map.hpp"

namespace chat {

// Steps 1 to 10 of the refresh, read plainly from the document: lists,
// selection repairs, unread counts, call rooms and the people shown.
void rebuild_view_lists(ChatApp& app, const WorkspaceDoc& doc);
class RefreshCache;
// Steps 11 to 14: drafts, placeholders, the forced text and the focus. With
// `kept`, the drafts come from what it kept while their texts are unchanged;
// without, they are read plainly.
void fill_composers(ChatApp& app, const WorkspaceDoc& doc, RefreshCache* kept = nullptr);

void repair_context_workspace(ChatApp& app);
void repair_current_channel(ChatApp& app);
std::size_t count_roots(std::span<const Message> messages);
// The unread count from the number of root messages and the read mark.
std::uint32_t unread_from(std::size_t roots, std::int64_t mark);
std::map<std::string, std::vector<CallParticipant>, std::less<>> read_call_rooms(
    const ChatApp& app, const WorkspaceDoc& doc);
std::set<std::string, std::less<>> relevant_base(const ChatApp& app);
void add_message_people(std::set<std::string, std::less<>>& ids, std::span<const Message> messages);
void add_participant_people(
    std::set<std::string, std::less<>>& ids,
    const std::map<std::string, std::vector<CallParticipant>, std::less<>>& rooms);
std::vector<Person> shown_people(const ChatApp& app,
                                 const std::set<std::string, std::less<>>& relevant);

struct ObjIdHash {
  std::size_t operator()(zarn::crdt::ObjId id) const {
    return std::hash<std::uint64_t>()(id.counter * 0x9E3779B97F4A7C15ull ^ id.actor);
  }
};

// Where a composer's draft was last read from: the document, the draft's
// text object and that text's edit count. The draft read is the window's own
// string (composer_draft, thread_draft), which only fill_composers writes; it
// is read again only when the document, the object or its characters
// changed, so that a long draft costs nothing from frame to frame. What it
// holds after read() is always what read_draft gives.
class KeptDraft {
 public:
  void read(const WorkspaceDoc& doc, std::string_view key, std::string& draft);
  // The next read reads the draft again (the string was written otherwise).
  void clear() { doc_ = 0; }

 private:
  std::uint64_t doc_ = 0;  // the document's serial; 0 while nothing is kept
  zarn::crdt::ObjId object_;
  std::uint64_t edits_ = 0;
};

// Keeps what the refresh read, per conversation, with the document's heads
// it was read at. The next refresh asks the document which objects changed
// since those heads and reads again only the messages those objects belong
// to (a message arriving at the end of a conversation is read alone); the
// small lists (workspaces, channels, categories, people, call rooms, read
// marks) are read again whenever anything changed. The view lists are then
// patched where their conversations changed. With the same heads and the
// same selection nothing is read at all.
//
// What cannot be told apart cheaply (a conversation list replaced, messages
// removed, an element that is not a message) makes that conversation, or the
// whole refresh, read again plainly.
//
// A conversation is first read from its newest end: the newest messages that
// fill a tall screen. Its older messages are read a bounded slice per refresh
// (the current channel's first), newest first, so that opening a channel of
// any size costs what the screen shows. Until a conversation is read to its
// start, its unread count and the people it names count what has been read;
// they equal the plain refresh once it is.
//
// The list shown (`messages`) is the current channel's newest part: opening
// a channel, however much of it was read or shown before, shows the newest
// messages that fill a tall screen, and each refresh while the person is near
// the top of what is shown (`older_wanted`) puts a bounded slice of the
// older messages read in front (a message to reveal brings in everything
// from it on). It equals the plain refresh's list once the
// conversation is read and shown to its start.
class RefreshCache {
 public:
  struct Limits {
    // Messages read when a conversation is first read: more than a screen shows.
    std::size_t first_read = 150;
    // Time one refresh spends reading older messages, and at most how many.
    std::chrono::microseconds older_budget{4000};
    std::size_t older_per_refresh = SIZE_MAX;
    // Messages added at a conversation's end that one refresh reads; when
    // more come at once (another copy's history), it is read again from its
    // newest end and the rest as older messages.
    std::size_t appended = 150;
    // Older messages put in front of the list shown by one refresh while the
    // person is near its top.
    std::size_t shown_per_refresh = 300;
  };
  // Forgets what was kept and reads by these limits from now on.
  void set_limits(const Limits& limits) {
    limits_ = limits;
    clear();
  }

  void refresh(ChatApp& app, WorkspaceDoc& doc);

  // Messages of the current channel without a parent, as root_message_count
  // gives them; taken from the kept lists while they are current. None while
  // the current channel's older messages are still being read.
  std::optional<std::size_t> root_count(const ChatApp& app, WorkspaceDoc& doc) const;

  // Whether some kept conversation still has older messages to read (each
  // refresh reads a slice of them).
  bool reading_older() const { return incomplete_ != 0; }
  // Whether older messages read are still to be put in front of the list
  // shown (as the person nears its top).
  bool older_to_show() const { return hidden_ > 0; }
  // Whether the conversation is kept and read to its start, and when it is
  // the one shown, shown to its start.
  bool read_whole(std::string_view id) const;
  // Whether the list shown holds the current channel's every message: read
  // and shown to its start.
  bool shows_whole(const ChatApp& app) const {
    return messages_of_ == app.current_channel && read_whole(app.current_channel);
  }

  std::uint64_t reuses() const { return reuses_; }
  std::uint64_t patches() const { return patches_; }
  std::uint64_t rebuilds() const { return rebuilds_; }
  // Forgets what was kept (the next refresh reads everything).
  void clear();

  // The drafts of the channel's composer and of the thread's, as
  // fill_composers last read them.
  KeptDraft& kept_draft(bool thread) { return thread ? thread_draft_ : draft_; }

 private:
  using ObjId = zarn::crdt::ObjId;

  // One conversation as last read: the list's elements from `from` on.
  struct Conversation {
    std::optional<ObjId> list;
    std::size_t from = 0;      // the list position of the oldest element read
    Devector<ObjId> elements;  // the message maps, parallel to `messages`
    // Older ones come in front. Shared with the inbox, which shows them as
    // they stand after each refresh.
    std::shared_ptr<Devector<Message>> shared = std::make_shared<Devector<Message>>();
    // Message map -> its sequence number: `messages[seq - first_seq]`. Older
    // messages read later take numbers below `first_seq`, so that reading
    // them leaves the others' numbers alone.
    ShardedMap<ObjId, std::int64_t, ObjIdHash> index;
    std::int64_t first_seq = 0;
    bool regular = true;  // every element read is a message map
    std::size_t roots = 0;
    // User id -> how often the messages name it (author, reactions, mentions).
    std::map<std::string, int, std::less<>> users;
    // What changed in this refresh, for patching the view lists.
    std::vector<std::size_t> dirty;  // indices below `old_size` read again
    std::size_t old_size = 0;        // messages before the refresh (appended after)
    std::size_t prepended = 0;       // older messages read in this refresh (in front)
    bool replaced = false;           // read again whole
    bool touched = false;

    Devector<Message>& messages() { return *shared; }
    const Devector<Message>& messages() const { return *shared; }
    bool whole() const { return from == 0; }
    std::size_t position(ObjId map) const {
      return static_cast<std::size_t>(index.at(map) - first_seq);
    }
  };

  struct Inputs {
    std::string current_workspace;
    std::string context_workspace;
    std::string current_channel;
    LocalPerson local_person;
    std::vector<std::string> my_aliases;
    friend bool operator==(const Inputs&, const Inputs&) = default;
  };
  static Inputs inputs_of(const ChatApp& app);

  void full(ChatApp& app, WorkspaceDoc& doc);
  bool incremental(ChatApp& app, WorkspaceDoc& doc,
                   const std::vector<zarn::crdt::ChangeHash>& heads);
  // The steps of the quick road: lists replaced under "messages", messages
  // appended at a list's end, messages changed in place.
  void reread_replaced_lists(const WorkspaceDoc& doc);
  bool append_new(const WorkspaceDoc& doc, const std::string& id, Conversation& conv,
                  std::set<ObjId>& unknown);
  // Whether the list grew by more elements than one refresh reads.
  bool many_new(const WorkspaceDoc& doc, const Conversation& conv) const;
  void reread_changed(const WorkspaceDoc& doc,
                      const std::map<const std::string*, std::set<ObjId>>& dirty);
  void read_small_lists(ChatApp& app, const WorkspaceDoc& doc);
  void derive(ChatApp& app, const WorkspaceDoc& doc);
  void derive_inbox(ChatApp& app);
  Conversation& conversation(const std::string& id);
  // Reads the newest `count` elements of the conversation's list (at least
  // the first read), forgetting what was kept of it.
  void read_conversation(const WorkspaceDoc& doc, const std::string& id, Conversation& conv,
                         std::size_t count = 0);
  // Reads older messages of the kept conversations until `until`, the
  // current channel's first.
  void read_older(const WorkspaceDoc& doc, const std::string& current,
                  std::chrono::steady_clock::time_point until);
  void read_older_of(const WorkspaceDoc& doc, const std::string& id, Conversation& conv,
                     std::chrono::steady_clock::time_point until, std::size_t& left);
  void count_incomplete();
  // Reads the list's elements again, keeping the messages that did not change.
  void resync_conversation(const WorkspaceDoc& doc, const std::string& id, Conversation& conv,
                           const std::set<ObjId>& dirty);
  // Reads the message map at `map` into `msg`, registering every object it
  // holds as belonging to it.
  void read_message(const WorkspaceDoc& doc, const std::string& conversation, ObjId map,
                    Message& msg);
  void forget_message(ObjId map);
  void count_users(Conversation& conv, const Message& msg, int delta);
  std::optional<ObjId> conversation_list(const WorkspaceDoc& doc, const std::string& id) const;
  // Brings a list that held the conversation's messages as they were before
  // this refresh up to date: it costs what changed.
  // `hidden` of its oldest messages were not in the list (kept in front of
  // it): changes to those are left out.
  static void patch_list(Devector<Message>& view, MessageEdits& edits, const Conversation& conv,
                         std::size_t hidden);
  // The list shown from the current conversation: patched where it changed,
  // or filled again from its newest end; then older messages put in front
  // while the person is near its top.
  void derive_shown(ChatApp& app, const Conversation& current);

  const WorkspaceDoc* doc_ = nullptr;
  zarn::crdt::ActorId actor_{};
  std::vector<zarn::crdt::ChangeHash> heads_;
  std::optional<Inputs> inputs_;
  std::optional<ObjId> messages_map_;
  std::unordered_map<std::string, Conversation> conversations_;
  // Every object of a kept message -> (conversation id, message map).
  ShardedMap<ObjId, std::pair<const std::string*, ObjId>, ObjIdHash> owner_;
  // Conversation list -> conversation id.
  std::unordered_map<ObjId, const std::string*, ObjIdHash> list_owner_;
  // Message map -> its object ids (to forget them when it is read again).
  ShardedMap<ObjId, std::vector<ObjId>, ObjIdHash> objects_of_;
  // The conversation the view list `messages` was built from.
  std::optional<std::string> messages_of_;
  // Of that conversation's messages read, how many of the oldest are not in
  // the list (they come in front as the person scrolls up).
  std::size_t hidden_ = 0;
  std::size_t incomplete_ = 0;
  Limits limits_;  // kept conversations not read to their start

  KeptDraft draft_;
  KeptDraft thread_draft_;

  std::uint64_t reuses_ = 0;
  std::uint64_t patches_ = 0;
  std::uint64_t rebuilds_ = 0;
};

}  // namespace chat
