#pragma once

// The presence sync: copies what the host's presence context says about the
// local user and the people present into the application's fields.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "doc/identity.hpp"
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
    const std::string_view trimmed = trim_whitespace(name);
    if (trimmed.empty()) continue;
    presence_names[user] = std::string(trimmed);
    user_colors[user] = presence.color_for(user);
  }
}

// The same on anything that holds the four fields under their names (the
// application widget).
template <class App>
void sync_presence(App& app, const zarn_ui::PresenceCtx& presence) {
  sync_presence(app.local_person, app.my_aliases, app.presence_names, app.user_colors, presence);
}

}  // namespace chat
