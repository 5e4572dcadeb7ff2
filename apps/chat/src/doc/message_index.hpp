#pragma once

// Messages by id, kept beside the document so that a lookup does not read
// every message.
//
// The index remembers the document (by serial) and the version it last saw;
// each lookup first takes in what changed since (the document's change
// query), so it costs what changed and the messages with that id, not the
// size of the workspace. A different document, or one whose history no
// longer holds that version, is read whole once. Entries may go stale (a
// message deleted, a conversation replaced, an id rewritten): every answer
// is checked against the document before it is given, so the index only
// ever speeds up what a scan of the messages would answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "doc/schema.hpp"

namespace chat {

struct MessageLocation;

class MessageIndex {
 public:
  // Every stored message with this id: in a conversation's current list, at
  // a visible element, with exactly this "id". In no particular order.
  std::vector<MessageLocation> find(const WorkspaceDoc& doc, std::string_view id);
  // Whether a stored message carries an attachment whose blob is `blob`.
  bool names_blob(const WorkspaceDoc& doc, std::string_view blob);
  // The document last read (its serial), 0 for none.
  std::uint64_t serial() const { return serial_; }

 private:
  struct Entry {
    ObjId list;
    ObjId map;
  };
  struct IdHash {
    std::size_t operator()(ObjId id) const {
      return static_cast<std::size_t>(id.counter * 0x9E3779B97F4A7C15ull ^ id.actor);
    }
  };

  void update(const WorkspaceDoc& doc);
  void rebuild(const WorkspaceDoc& doc);
  void take_conversations(const WorkspaceDoc& doc);
  void take_list(const WorkspaceDoc& doc, ObjId list);
  void take_message(const WorkspaceDoc& doc, ObjId list, ObjId map);

  std::uint64_t serial_ = 0;  // 0: nothing indexed yet
  std::vector<zarn::crdt::ChangeHash> heads_;
  std::optional<ObjId> messages_;
  std::unordered_map<ObjId, std::string, IdHash> lists_;  // conversation list -> its key
  std::unordered_map<ObjId, std::pair<ObjId, std::string>, IdHash> maps_;  // -> list, id
  std::unordered_multimap<std::string, Entry> by_id_;
  std::unordered_multimap<std::string, Entry> by_blob_;  // attachment blob -> message
};

// Whether a message of the document names the blob as its attachment: what
// another copy may be given (the document exchange asks).
bool document_names_blob(const WorkspaceDoc& doc, std::string_view blob);

// The index this thread keeps for `doc`. The UI thread reads one document;
// a few more (tests, benchmarks, a fork being looked at) each keep their own,
// the least recently used giving way to a new one.
MessageIndex& message_index(const WorkspaceDoc& doc);

}  // namespace chat
