/*
 * Describes resources and their actions: argument maps, action specs, and trees of resources. An
 * action spec carries either a fixed encoded payload or a parameter list with a handler. Builders
 * come in pairs: the rvalue form changes the object and moves it out, and the const form copies
 * first and then delegates to the rvalue form. A resource URI and an action id can also be joined
 * into one text address and split back, with escaping so the pair is recovered exactly.
 */
#include "actions/resource.hpp"

#include <cstdint>

namespace zarn_actions {

ActionArgs ActionArgs::with_text(std::string key, std::string value) && {
  set_text(std::move(key), std::move(value));
  return std::move(*this);
}

ActionArgs ActionArgs::with_text(std::string key, std::string value) const& {
  ActionArgs copy = *this;
  return std::move(copy).with_text(std::move(key), std::move(value));
}

void ActionArgs::set_text(std::string key, std::string value) {
  // insert_or_assign means a repeated key keeps its last value.
  texts_.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> ActionArgs::text(std::string_view key) const {
  auto it = texts_.find(key);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

ActionSpec::ActionSpec(std::string id, std::string label, EncodedAction payload)
    : id_(std::move(id)), label_(std::move(label)), body_(std::move(payload)) {}

ActionSpec::ActionSpec(std::string id, std::string label, std::vector<TextParam> params,
                       ActionHandler handler)
    : id_(std::move(id)),
      label_(std::move(label)),
      body_(ParamHandler{std::move(params), std::move(handler)}) {}

ActionSpec ActionSpec::destructive() && {
  destructive_ = true;
  return std::move(*this);
}

ActionSpec ActionSpec::destructive() const& {
  ActionSpec copy = *this;
  return std::move(copy).destructive();
}

ActionSpec ActionSpec::with_effect(EffectClass effect) && {
  effect_ = effect;
  return std::move(*this);
}

std::optional<EffectClass> ActionSpec::effect() const {
  // An effect set on the spec wins over the payload's own. A handler spec without one has no
  // effect.
  if (effect_) return effect_;
  if (const auto* p = payload()) return p->effect;
  return std::nullopt;
}

const std::vector<TextParam>& ActionSpec::params() const {
  // Specs without parameters return a reference to one shared empty list, so the reference stays
  // valid after the call.
  static const std::vector<TextParam> none;
  if (const auto* h = std::get_if<ParamHandler>(&body_)) return h->params;
  return none;
}

EncodedAction ActionSpec::encoded(const ActionArgs& args) const {
  // A fixed payload is returned as is and the arguments are ignored. A handler spec whose handler
  // is empty gives a default EncodedAction.
  if (const auto* p = payload()) return *p;
  const auto& h = std::get<ParamHandler>(body_);
  if (!h.handler) return EncodedAction{};
  return h.handler(args);
}

Resource Resource::with_action(ActionSpec spec) && {
  actions.push_back(std::move(spec));
  return std::move(*this);
}

Resource Resource::with_action(ActionSpec spec) const& {
  Resource copy = *this;
  return std::move(copy).with_action(std::move(spec));
}

Resource Resource::with_child(Resource child) && {
  children.push_back(std::move(child));
  return std::move(*this);
}

Resource Resource::with_child(Resource child) const& {
  Resource copy = *this;
  return std::move(copy).with_child(std::move(child));
}

const ActionSpec* Resource::find_action(std::string_view id) const {
  for (const auto& a : actions) {
    if (a.id() == id) return &a;
  }
  return nullptr;
}

const Resource* Resource::find(std::string_view wanted) const {
  // Searches depth-first, checking each node before its children in order. The resource itself
  // counts, and the first match wins.
  if (uri == wanted) return this;
  for (const auto& c : children) {
    if (const auto* hit = c.find(wanted)) return hit;
  }
  return nullptr;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void escape_into(std::string& out, std::string_view part) {
  for (char c : part) {
    const auto b = static_cast<std::uint8_t>(c);
    // Escapes the separator, the escape character and control bytes as '%' plus two upper-case hex
    // digits, so '#' becomes %23 and '%' becomes %25. Every other byte passes through, non-ASCII
    // ones included.
    if (c == '%' || c == '#' || b < 0x20 || b == 0x7f) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    const auto b = static_cast<std::uint8_t>(c);
    // A raw '#' or control byte never appears in an escaped part, so it is rejected outright.
    if (c == '#' || b < 0x20 || b == 0x7f) return std::nullopt;
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Two characters must follow '%'. For "a%4" at i = 1, i + 2 is 3, which equals the size, so
    // the truncated escape is rejected.
    if (i + 2 >= part.size()) return std::nullopt;
    const int hi = hex_value(part[i + 1]);
    const int lo = hex_value(part[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::string ActionAddress::encode() const {
  std::string out;
  out.reserve(resource_uri.size() + action_id.size() + 1);
  escape_into(out, resource_uri);
  out.push_back('#');
  escape_into(out, action_id);
  return out;
}

std::optional<ActionAddress> ActionAddress::decode(std::string_view text) {
  const auto sep = text.find('#');
  // Splits at the first '#', which encode writes unescaped exactly once. Any later '#' lands in
  // the action part, where unescape rejects it.
  if (sep == std::string_view::npos) return std::nullopt;
  auto uri = unescape(text.substr(0, sep));
  auto action = unescape(text.substr(sep + 1));
  if (!uri || !action) return std::nullopt;
  ActionAddress address{std::move(*uri), std::move(*action)};
  // Only the one spelling encode() gives (upper-case hex, nothing needlessly escaped).
  if (address.encode() != text) return std::nullopt;
  return address;
}

}  // namespace zarn_actions
