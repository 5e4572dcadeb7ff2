#pragma once

// The workspace document's schema and the typed access layer through which
// every reader and writer touches it.
//
// Root keys: "workspaces", "categories", "channels", "users", "messages",
// "drafts", "read", "voice" (maps) and "seeded" (a boolean). Readers never
// fail: a missing key, a failed read or a value of the wrong type gives the
// fallback of each function. Containers are made on demand; a container the
// document refuses to make ends the program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/document.hpp"

namespace chat {

using WorkspaceDoc = zarn::crdt::Document;
using ObjId = zarn::crdt::ObjId;

// Root keys.
inline constexpr std::string_view kWorkspacesKey = "workspaces";
inline constexpr std::string_view kCategoriesKey = "categories";
inline constexpr std::string_view kChannelsKey = "channels";
inline constexpr std::string_view kUsersKey = "users";
inline constexpr std::string_view kMessagesKey = "messages";
inline constexpr std::string_view kDraftsKey = "drafts";
inline constexpr std::string_view kReadKey = "read";
inline constexpr std::string_view kVoiceKey = "voice";
inline constexpr std::string_view kSeededKey = "seeded";

// --- containers made on demand ----------------------------------------------
// Each returns the object of the wanted kind under `key` of the map `parent`;
// anything else there (missing, a scalar, another kind of object) is replaced
// by a new empty one. A refused creation ends the program ("put map", ...).
ObjId ensure_map(WorkspaceDoc& doc, ObjId parent, std::string_view key);
ObjId ensure_list(WorkspaceDoc& doc, ObjId parent, std::string_view key);
ObjId ensure_text(WorkspaceDoc& doc, ObjId parent, std::string_view key);

// Makes a new object under a key or appends one to a list; a refusal ends the
// program with `context` as the first words of the message.
ObjId put_object_or_die(WorkspaceDoc& doc, ObjId parent, std::string_view key,
                        zarn::crdt::ObjKind kind, std::string_view context);
ObjId append_map_or_die(WorkspaceDoc& doc, ObjId list, std::string_view context);

// --- typed reads ---------------------------------------------------------------
std::optional<ObjId> get_object(const WorkspaceDoc& doc, ObjId parent, std::string_view key);
std::optional<ObjId> get_list(const WorkspaceDoc& doc, ObjId parent, std::string_view key);
std::int64_t get_int(const WorkspaceDoc& doc, ObjId parent, std::string_view key);
std::string get_str(const WorkspaceDoc& doc, ObjId parent, std::string_view key);
bool get_bool(const WorkspaceDoc& doc, ObjId parent, std::string_view key);
std::string get_text(const WorkspaceDoc& doc, ObjId parent, std::string_view key);
bool is_seeded(const WorkspaceDoc& doc);

// The text object under `key`, when there is one (for edits that must not make
// a text object where there is none).
std::optional<ObjId> get_text_object(const WorkspaceDoc& doc, ObjId parent, std::string_view key);
// The map at index `i` of a list, or none (failed read, missing, not a map).
std::optional<ObjId> get_map_at(const WorkspaceDoc& doc, ObjId list, std::size_t i);
// Length of a list or map; 0 when it cannot be read.
std::size_t length_or_zero(const WorkspaceDoc& doc, ObjId obj);

// Integer value of a scalar by the rules of `get_int` (signed as is, unsigned
// reinterpreted, floats truncated and clamped, counters and timestamps by
// their value; anything else 0).
std::int64_t scalar_to_int(const zarn::crdt::Scalar& s);

// --- scalar writes ---------------------------------------------------------------
// The document may refuse a write; the writers go on as if it had not been
// asked (the document is left as it was).
void put_str(WorkspaceDoc& doc, ObjId map, std::string_view key, std::string_view value);
void put_int(WorkspaceDoc& doc, ObjId map, std::string_view key, std::int64_t value);
void put_bool(WorkspaceDoc& doc, ObjId map, std::string_view key, bool value);

// --- byte scans -----------------------------------------------------------------
// Every byte is an ASCII hexadecimal digit (the empty text counts).
bool is_hex_digits(std::string_view s);
// Exactly eight ASCII digits.
bool is_digit_key(std::string_view s);

}  // namespace chat
