#pragma once

// Resources the application offers to the toolkit, the actions on them, the
// arguments a user gives those actions, and the address of one action.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "actions/encoded_action.hpp"

namespace zarn_actions {

// The text values a user gave an action's parameters, by parameter key.
class ActionArgs {
 public:
  ActionArgs() = default;
  ActionArgs with_text(std::string key, std::string value) &&;
  ActionArgs with_text(std::string key, std::string value) const&;
  void set_text(std::string key, std::string value);
  // The value given for `key`; none when it was not given.
  std::optional<std::string> text(std::string_view key) const;
  bool empty() const { return texts_.empty(); }

 private:
  std::map<std::string, std::string, std::less<>> texts_;
};

// One text parameter of an action, as the toolkit asks a user for it.
struct TextParam {
  std::string key;          // the args key the handler reads
  std::string label;        // e.g. "Name"
  std::string placeholder;  // e.g. "channel name…"
  bool multiline = false;
  bool required = false;
  friend bool operator==(const TextParam&, const TextParam&) = default;
};

// Turns the arguments into the payload to run.
using ActionHandler = std::function<EncodedAction(const ActionArgs&)>;

struct ParamHandler {
  std::vector<TextParam> params;
  ActionHandler handler;
};

class ActionSpec {
 public:
  // An action that carries its payload ready made.
  ActionSpec(std::string id, std::string label, EncodedAction payload);
  // An action whose payload is made from the user's arguments.
  ActionSpec(std::string id, std::string label, std::vector<TextParam> params,
             ActionHandler handler);

  // This spec, marked destructive (the toolkit asks before running it).
  ActionSpec destructive() &&;
  ActionSpec destructive() const&;
  // This spec, declared as an operation of `effect`.
  ActionSpec with_effect(EffectClass effect) &&;

  const std::string& id() const { return id_; }
  const std::string& label() const { return label_; }
  bool is_destructive() const { return destructive_; }
  void set_destructive(bool on) { destructive_ = on; }
  // The declared effect class: this action's own, else its ready payload's.
  std::optional<EffectClass> effect() const;

  bool has_payload() const { return std::holds_alternative<EncodedAction>(body_); }
  const EncodedAction* payload() const { return std::get_if<EncodedAction>(&body_); }
  // The parameters the handler reads (none for a ready payload).
  const std::vector<TextParam>& params() const;
  // The payload to run with `args`: the ready one, or the handler's answer.
  EncodedAction encoded(const ActionArgs& args) const;

 private:
  std::string id_;
  std::string label_;
  std::variant<EncodedAction, ParamHandler> body_;
  std::optional<EffectClass> effect_;
  bool destructive_ = false;
};

struct Resource {
  std::string kind;   // e.g. "chat.channel"
  std::string uri;    // e.g. "chat.channel:c_general"
  std::string title;  // e.g. "# general"
  std::vector<ActionSpec> actions;
  std::vector<Resource> children;

  Resource() = default;
  Resource(std::string k, std::string u, std::string t)
      : kind(std::move(k)), uri(std::move(u)), title(std::move(t)) {}

  Resource with_action(ActionSpec spec) &&;
  Resource with_action(ActionSpec spec) const&;
  Resource with_child(Resource child) &&;
  Resource with_child(Resource child) const&;

  const ActionSpec* find_action(std::string_view id) const;
  // This resource or the first descendant (depth first) with `uri`.
  const Resource* find(std::string_view uri) const;
};

// Names one action of one resource.
struct ActionAddress {
  std::string resource_uri;
  std::string action_id;

  // An unambiguous text: the uri, '#', the action id, where '%', '#' and
  // control characters of either part are written as %XX.
  std::string encode() const;
  // The address `encode` gave; none for any other text.
  static std::optional<ActionAddress> decode(std::string_view text);

  friend bool operator==(const ActionAddress&, const ActionAddress&) = default;
};

}  // namespace zarn_actions
