#pragma once

// The presence sync: copies what the host's presence context says about the
// local user and the people present into the application's fields.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "doc/identity.hpp"
#include "doc/readers.hpp"
#include "ui/presence.hpp"

namespace chat {

// Keeps only the entries whose user id the presence context lists.
template <class Map>
void prune_absent_people(Map& by_user, const zarn_ui::PresenceCtx& presence) {
  for (auto it = by_user.begin(); it != by_user.end();) {
    if (presence.lists(it->first)) {
      ++it;
    } else {
      it = by_user.erase(it);
    }
  }
}

// Updates the local person (id, colour, name, initials), remembers a replaced
// id as an alias, and refreshes the names and colours of the people present.
template <class Names, class Colors>
void sync_presence(LocalPerson& local_person, std::vector<std::string>& my_aliases,
                   Names& presence_names, Colors& user_colors,
                   const zarn_ui::PresenceCtx& presence) {
  if (const auto& id = presence.user_id(); id && *id != local_person.id) {
    std::string previous = std::exchange(local_person.id, *id);
    local_person.color = color_index(local_person.id);
    if (std::find(my_aliases.begin(), my_aliases.end(), previous) == my_aliases.end()) {
      my_aliases.push_back(std::move(previous));
    }
  }
  if (auto name = presence.self_name(); name && *name != local_person.name) {
    local_person.name = std::move(*name);
    local_person.initials = initials_for(local_person.name);
  }
  prune_absent_people(presence_names, presence);
  prune_absent_people(user_colors, presence);
  for (const auto& [user, name] : presence.people()) {
    const std::string_view trimmed = zarn::utf8::trim_white_space(name);
    if (trimmed.empty()) continue;
    presence_names[user] = std::string(trimmed);
    user_colors[user] = presence.color_for(user);
  }
}

// Who the host can reach, when it says: user id -> the presence it gives.
using Reachability = std::optional<std::map<std::string, PresenceStatus, std::less<>>>;

// What the presence context says about reachability: nothing unless it lists
// everyone reachable.
inline Reachability reachability_of(const zarn_ui::PresenceCtx& presence) {
  if (!presence.lists_everyone_reachable()) return std::nullopt;
  std::map<std::string, PresenceStatus, std::less<>> out;
  for (const auto& p : presence.persons()) out[p.user_id] = parse_presence_status(p.status);
  return out;
}

// The presence a person is shown with. Where the host knows who is
// reachable: the local person is always online to itself, a person none of
// whose copies is reachable is offline and one that is reachable is not
// offline. Otherwise (and for agents, which have no copies) the document's
// word.
inline PresenceStatus shown_presence(std::string_view user, PresenceStatus in_document,
                                     bool is_agent, bool is_me, const Reachability& reach) {
  if (!reach) return in_document;
  if (is_me) return PresenceStatus::Online;
  if (is_agent) return in_document;
  auto it = reach->find(user);
  if (it == reach->end()) return PresenceStatus::Offline;
  if (it->second != PresenceStatus::Online) return it->second;
  return in_document == PresenceStatus::Offline ? PresenceStatus::Online : in_document;
}

// The same on anything that holds the four fields under their names (the
// application widget).
template <class App>
void sync_presence(App& app, const zarn_ui::PresenceCtx& presence) {
  sync_presence(app.local_person, app.my_aliases, app.presence_names, app.user_colors, presence);
}

}  // namespace chat
