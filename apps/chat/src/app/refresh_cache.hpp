#pragma once

// The pieces of the view refresh, and the cache that makes it cost what
// changed instead of what the workspace holds. Internal to the app folder.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/chat_app.hpp"

namespace chat {

// Steps 1 to 10 of the refresh, read plainly from the document: lists,
// selection repairs, unread counts, call rooms and the people shown.
void rebuild_view_lists(ChatApp& app, const WorkspaceDoc& doc);
// Steps 11 to 14: drafts, placeholders, the forced text and the focus.
void fill_composers(ChatApp& app, const WorkspaceDoc& doc);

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
class RefreshCache {
 public:
  void refresh(ChatApp& app, WorkspaceDoc& doc);

  // Messages of the current channel without a parent, as root_message_count
  // gives them; taken from the kept lists while they are current.
  std::size_t root_count(const ChatApp& app, WorkspaceDoc& doc) const;

  std::uint64_t reuses() const { return reuses_; }
  std::uint64_t patches() const { return patches_; }
  std::uint64_t rebuilds() const { return rebuilds_; }
  // Forgets what was kept (the next refresh reads everything).
  void clear();

 private:
  using ObjId = zarn::crdt::ObjId;

  // One conversation as last read.
  struct Conversation {
    std::optional<ObjId> list;
    std::vector<ObjId> elements;  // the message maps, parallel to `messages`
    std::vector<Message> messages;
    std::unordered_map<ObjId, std::size_t, ObjIdHash> index;  // message map -> position
    bool regular = true;  // every element of the list is a message map
    std::size_t roots = 0;
    // User id -> how often the messages name it (author, reactions, mentions).
    std::map<std::string, int, std::less<>> users;
    // What changed in this refresh, for patching the view lists.
    std::vector<std::size_t> dirty;  // indices below `old_size` read again
    std::size_t old_size = 0;        // messages before the refresh (appended after)
    bool replaced = false;           // read again whole
    bool touched = false;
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
  void read_small_lists(ChatApp& app, const WorkspaceDoc& doc);
  void derive(ChatApp& app, const WorkspaceDoc& doc);
  Conversation& conversation(const std::string& id);
  void read_conversation(const WorkspaceDoc& doc, const std::string& id, Conversation& conv);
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
  void patch_view(std::vector<Message>& view, std::size_t offset, const Conversation& conv) const;

  const WorkspaceDoc* doc_ = nullptr;
  zarn::crdt::ActorId actor_{};
  std::vector<zarn::crdt::ChangeHash> heads_;
  std::optional<Inputs> inputs_;
  std::optional<ObjId> messages_map_;
  std::unordered_map<std::string, Conversation> conversations_;
  // Every object of a kept message -> (conversation id, message map).
  std::unordered_map<ObjId, std::pair<const std::string*, ObjId>, ObjIdHash> owner_;
  // Conversation list -> conversation id.
  std::unordered_map<ObjId, const std::string*, ObjIdHash> list_owner_;
  // Message map -> its object ids (to forget them when it is read again).
  std::unordered_map<ObjId, std::vector<ObjId>, ObjIdHash> objects_of_;
  // What the view lists were built from: the inbox's channel order and
  // lengths, and the conversation `messages` holds.
  std::vector<std::pair<std::string, std::size_t>> inbox_segments_;
  std::optional<std::string> messages_of_;

  std::uint64_t reuses_ = 0;
  std::uint64_t patches_ = 0;
  std::uint64_t rebuilds_ = 0;
};

}  // namespace chat
