#pragma once

// What an action is about, for the host: a label for people, the application
// it comes from and the resource it touches.

#include <string>
#include <utility>
#include <vector>

namespace zarn_actions {

struct ActionSource {
  std::string provider_id;  // e.g. "org.zarn.Chat"
  std::string app_name;     // e.g. "Chat"
  bool empty() const { return provider_id.empty() && app_name.empty(); }
  friend bool operator==(const ActionSource&, const ActionSource&) = default;
};

struct ActionResource {
  std::string kind;   // e.g. "chat.channel"
  std::string uri;    // e.g. "chat.channel:c_general"
  std::string title;  // e.g. "c_general"
  bool empty() const { return kind.empty() && uri.empty() && title.empty(); }
  friend bool operator==(const ActionResource&, const ActionResource&) = default;
};

struct ActionContext {
  std::string label;
  ActionSource source;
  ActionResource resource;
  // Parts the chat application leaves empty.
  std::string description;  // a longer text for people
  std::string origin;       // what invoked it (a menu, a command)
  std::vector<std::pair<std::string, std::string>> attributes;  // free key/value pairs

  // This context with every empty part filled from `host`: the label, the
  // source and the resource each as a whole, the texts one by one, and the
  // host's attributes whose keys this context does not carry appended.
  ActionContext enriched_by(const ActionContext& host) const;

  friend bool operator==(const ActionContext&, const ActionContext&) = default;
};

}  // namespace zarn_actions
