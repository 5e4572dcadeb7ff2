/*
 * Looks up messages by id and attachment blob across all conversation lists of a workspace
 * document. message_index keeps up to four indexes per thread, each tied to one document serial.
 * Each lookup first calls update, which either rebuilds everything or adds only the objects
 * changed since the last committed heads it saw. Entries are added but never removed, so find and
 * names_blob check every candidate against the current document before trusting it.
 */
#include "doc/message_index.hpp"

#include <array>

#include "doc/messages.hpp"

namespace chat {

using zarn::crdt::ObjKind;

namespace {

// Blob ids are hexadecimal digits in either case; the index keeps them lower.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    // Only ASCII letters are changed, which covers the hex digits A to F.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

MessageIndex& message_index(const WorkspaceDoc& doc) {
  constexpr std::size_t kKept = 4;
  // thread_local gives each thread its own slots, so no index is shared between threads.
  thread_local std::array<MessageIndex, kKept> kept;
  thread_local std::array<std::uint64_t, kKept> used{};
  thread_local std::uint64_t clock = 0;
  std::size_t pick = 0;
  // A slot already holding this serial is reused. Otherwise the slot with the smallest use stamp
  // is handed out, and its next update sees a serial mismatch and rebuilds for this document.
  for (std::size_t i = 0; i < kKept; ++i) {
    if (kept[i].serial() == doc.serial()) {
      pick = i;
      break;
    }
    if (used[i] < used[pick]) pick = i;
  }
  used[pick] = ++clock;
  return kept[pick];
}

std::vector<MessageLocation> MessageIndex::find(const WorkspaceDoc& doc, std::string_view id) {
  update(doc);
  std::vector<MessageLocation> out;
  if (!messages_) return out;
  auto [first, last] = by_id_.equal_range(std::string(id));
  for (auto it = first; it != last; ++it) {
    const Entry& e = it->second;
    auto key = lists_.find(e.list);
    // Skips entries whose list no longer sits under its conversation key.
    if (key == lists_.end() || get_list(doc, *messages_, key->second) != e.list) continue;
    auto at = doc.index_of(e.list, e.map);
    // Skips maps that are gone from the list. The id is compared again because old ids stay in
    // by_id_ after a rewrite.
    if (!at || !*at || get_str(doc, e.map, "id") != id) continue;
    out.push_back(MessageLocation{e.list, **at, e.map});
  }
  return out;
}

bool MessageIndex::names_blob(const WorkspaceDoc& doc, std::string_view blob) {
  update(doc);
  if (!messages_) return false;
  const std::string want = lower_ascii(std::string(blob));
  auto [first, last] = by_blob_.equal_range(want);
  for (auto it = first; it != last; ++it) {
    const Entry& e = it->second;
    auto key = lists_.find(e.list);
    if (key == lists_.end() || get_list(doc, *messages_, key->second) != e.list) continue;
    auto at = doc.index_of(e.list, e.map);
    if (!at || !*at) continue;
    auto att = get_object(doc, e.map, "attachment");
    if (att && lower_ascii(get_str(doc, *att, "blob")) == want) return true;
  }
  return false;
}

bool document_names_blob(const WorkspaceDoc& doc, std::string_view blob) {
  return message_index(doc).names_blob(doc, blob);
}

void MessageIndex::update(const WorkspaceDoc& doc) {
  // A different serial means the slot last served another document.
  if (serial_ != doc.serial()) return rebuild(doc);
  auto changed = doc.changed_since(heads_);
  // If the changes since the kept heads cannot be listed, the whole index is rebuilt.
  if (!changed) return rebuild(doc);
  // The heads advance before the early returns below, so the same changes are not handled twice.
  heads_ = doc.committed_heads();
  if (changed->empty()) return;
  // A rebuild is needed when the root now points at a different messages object.
  if (changed->contains(WorkspaceDoc::root()) &&
      get_object(doc, WorkspaceDoc::root(), kMessagesKey) != messages_) {
    return rebuild(doc);
  }
  if (!messages_) return;
  // Picks up conversations whose keys were added to the messages map.
  if (changed->contains(*messages_)) take_conversations(doc);
  // Only maps created directly inside a known list are taken as new messages.
  for (const auto& c : changed->created) {
    if (lists_.contains(c.parent)) take_message(doc, c.parent, c.object);
  }
  // A message whose id was rewritten is found under its new id too.
  for (ObjId o : changed->objects) {
    if (auto it = maps_.find(o); it != maps_.end()) take_message(doc, it->second.first, o);
  }
}

void MessageIndex::rebuild(const WorkspaceDoc& doc) {
  serial_ = doc.serial();
  heads_ = doc.committed_heads();
  lists_.clear();
  maps_.clear();
  by_id_.clear();
  by_blob_.clear();
  messages_ = get_object(doc, WorkspaceDoc::root(), kMessagesKey);
  if (messages_) take_conversations(doc);
}

// Lists seen once stay known: a conversation's list that lost its key to a
// concurrent one may win it back later, and its entries are checked anyway.
void MessageIndex::take_conversations(const WorkspaceDoc& doc) {
  auto keys = doc.keys(*messages_);
  if (!keys) return;
  for (const auto& key : *keys) {
    auto list = get_list(doc, *messages_, key);
    if (!list || lists_.contains(*list)) continue;
    lists_.emplace(*list, key);
    take_list(doc, *list);
  }
}

void MessageIndex::take_list(const WorkspaceDoc& doc, ObjId list) {
  const std::size_t n = length_or_zero(doc, list);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto m = get_map_at(doc, list, i)) take_message(doc, list, *m);
  }
}

void MessageIndex::take_message(const WorkspaceDoc& doc, ObjId list, ObjId map) {
  auto kind = doc.kind(map);
  if (!kind || *kind != ObjKind::map) return;
  std::string id = get_str(doc, map, "id");
  // The list and id are recorded the first time a map is seen. The attachment blob is read only on
  // that first sight.
  auto [it, fresh] = maps_.try_emplace(map, list, id);
  if (fresh) {
    if (auto att = get_object(doc, map, "attachment")) {
      std::string blob = lower_ascii(get_str(doc, *att, "blob"));
      if (!blob.empty()) by_blob_.emplace(std::move(blob), Entry{list, map});
    }
  } else {
    // An unchanged id adds nothing. A new id adds a second by_id_ entry, and find filters out the
    // old one.
    if (it->second.second == id) return;
    it->second.second = id;
  }
  by_id_.emplace(std::move(id), Entry{list, map});
}

}  // namespace chat
