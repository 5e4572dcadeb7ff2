#pragma once

// The pieces of the view refresh, and the cache that keeps its result while
// its inputs are unchanged. Internal to the app folder.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/chat_app.hpp"

namespace chat {

// Steps 1 to 10 of the refresh: lists, selection repairs, unread counts,
// call rooms and the people shown.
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

// Keeps the lists of the last refresh together with what they were built
// from: the document's heads and the fields the refresh reads. A refresh with
// the same heads and fields keeps the lists as they are; anything else
// rebuilds them.
class RefreshCache {
 public:
  void refresh(ChatApp& app, WorkspaceDoc& doc);

  // Messages of the current channel without a parent, as root_message_count
  // gives them; taken from the kept list while it is current.
  std::size_t root_count(const ChatApp& app, WorkspaceDoc& doc) const;

  std::uint64_t reuses() const { return reuses_; }
  std::uint64_t rebuilds() const { return rebuilds_; }
  // Forgets what was kept (the next refresh rebuilds).
  void clear() { key_.reset(); }

 private:
  struct Key {
    std::vector<zarn::crdt::ChangeHash> heads;
    std::string current_workspace;
    std::string context_workspace;
    std::string current_channel;
    LocalPerson local_person;
    std::vector<std::string> my_aliases;
    friend bool operator==(const Key&, const Key&) = default;
  };
  static Key key_of(const ChatApp& app, std::vector<zarn::crdt::ChangeHash> heads);

  std::optional<Key> key_;
  std::uint64_t reuses_ = 0;
  std::uint64_t rebuilds_ = 0;
};

}  // namespace chat
