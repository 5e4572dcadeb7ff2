#pragma once

// Seed content (the home workspace of a live run, the demo workspaces of the
// screenshot scenes), the local person's entry, and the once-per-run repair of
// demo attachments stored with a "path" instead of a "blob".

#include <cstdint>
#include <string_view>

#include "doc/messages.hpp"
#include "doc/records.hpp"
#include "doc/schema.hpp"

namespace chat {

// Both seeds do nothing once "seeded" is set, and set it before anything else.
void ensure_home_workspace(WorkspaceDoc& doc, std::string_view user, std::string_view name,
                           std::string_view initials);
void seed_demo_content(WorkspaceDoc& doc);

// Scans at most 256 conversations and 256 list elements; repairs at most 32.
void migrate_demo_attachment_paths(WorkspaceDoc& doc);

// Writes only the fields that differ; true when anything was written.
bool upsert_person(WorkspaceDoc& doc, std::string_view id, std::string_view name,
                   std::string_view initials, std::int64_t color_idx, PresenceStatus status);
void put_person(WorkspaceDoc& doc, std::string_view id, std::string_view name,
                std::string_view initials, std::int64_t color_idx, PresenceStatus status);
void put_workspace(WorkspaceDoc& doc, std::string_view id, std::string_view name,
                   std::string_view glyph, std::int64_t color_idx, std::int64_t order);
// Inserts the message under a new random "m_" id.
void seed_message(WorkspaceDoc& doc, std::string_view conversation, const NewMessage& msg);

}  // namespace chat
