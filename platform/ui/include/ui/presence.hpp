#pragma once

// What the host tells the application about people: who the local user is
// and who else is present, with their names and colours.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/geom.hpp"

namespace zarn_ui {

namespace presence {
// A stable 24-bit colour for a user id (red in the low byte, then green, then
// blue), from a fixed palette of readable hues.
u32 user_color(std::string_view user_id);
}  // namespace presence

struct PresencePerson {
  std::string user_id;
  std::string name;
  std::optional<u32> color;  // 24-bit; none: presence::user_color
  // The host's word on the person's presence, in the document's words
  // ("online", "idle", "dnd", "offline"); empty: the host has none.
  std::string status;
};

class PresenceCtx {
 public:
  static PresenceCtx empty() { return PresenceCtx{}; }
  // What the document exchange knows: these users are reachable (online),
  // everyone else is away.
  static PresenceCtx from_reachable(std::span<const std::string> users);

  const std::optional<std::string>& user_id() const { return user_id_; }
  std::optional<std::string> self_name() const { return self_name_; }
  // The listed people, user id -> name.
  std::map<std::string, std::string> people() const;
  const std::vector<PresencePerson>& persons() const { return people_; }
  bool lists(std::string_view user_id) const;
  u32 color_for(std::string_view user_id) const;

  PresenceCtx& set_user(std::string user_id, std::optional<std::string> name) {
    user_id_ = std::move(user_id);
    self_name_ = std::move(name);
    return *this;
  }
  PresenceCtx& add_person(PresencePerson p) {
    people_.push_back(std::move(p));
    return *this;
  }
  // The host lists everyone it can reach (the copies connected now): a
  // person it does not list is away.
  bool lists_everyone_reachable() const { return everyone_reachable_; }
  PresenceCtx& set_lists_everyone_reachable(bool yes) {
    everyone_reachable_ = yes;
    return *this;
  }

 private:
  std::optional<std::string> user_id_;
  std::optional<std::string> self_name_;
  std::vector<PresencePerson> people_;
  bool everyone_reachable_ = false;
};

}  // namespace zarn_ui
