#pragma once

// The plain records the readers build out of the workspace document for the
// views and the call. They own their texts and hold no document handles.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "doc/model_types.hpp"

namespace chat {

enum class PresenceStatus : std::uint8_t { Online = 0, Idle = 1, Dnd = 2, Offline = 3 };

struct Workspace {
  std::string id;
  std::string name;
  std::string glyph;
  std::int64_t color_idx = 0;
  std::uint32_t order = 0;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct Category {
  std::string id;
  std::string workspace;
  std::string name;
  std::uint32_t order = 0;
  bool collapsed = false;
  friend bool operator==(const Category&, const Category&) = default;
};

struct Channel {
  std::string id;
  std::string workspace;
  std::string category;  // empty: no category
  std::string name;
  std::string topic;
  std::uint32_t order = 0;
  ChannelKind kind = ChannelKind::Text;
  bool archived = false;
  friend bool operator==(const Channel&, const Channel&) = default;
};

struct Person {
  std::string id;
  std::string name;
  std::string initials;
  std::int64_t color_idx = 0;
  bool is_agent = false;
  PresenceStatus status = PresenceStatus::Online;
  friend bool operator==(const Person&, const Person&) = default;
};

struct CallParticipant {
  std::string user;
  std::optional<std::string> ticket;  // absent when empty or missing
  bool talking = false;
  bool muted = false;
  bool deafened = false;
  bool audio_only = false;
  bool sharing = false;
  friend bool operator==(const CallParticipant&, const CallParticipant&) = default;
};

// The text of a message before one edit, and when that edit was made.
struct HistoryRecord {
  std::string text;
  std::int64_t ts = 0;
  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

// One emoji and the people who reacted with it (each at most once).
struct ReactionGroup {
  std::string emoji;
  std::vector<std::string> users;
  friend bool operator==(const ReactionGroup&, const ReactionGroup&) = default;
};

struct Message {
  std::string id;
  std::string channel;  // the conversation it was read from
  std::string author;
  std::int64_t ts = 0;
  std::string text;
  bool edited = false;
  bool pinned = false;
  std::optional<std::string> parent;  // absent for a top-level message
  std::vector<HistoryRecord> history;
  std::vector<ReactionGroup> reactions;
  std::vector<Mention> mentions;
  std::optional<ResourceRef> reference;
  std::optional<Attachment> attachment;
  std::optional<AgentWork> work;
  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace chat
