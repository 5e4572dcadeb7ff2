#pragma once

// A small typed action of the tests' own: writes one integer under a key of
// the document's root map, or refuses before writing anything.

#include <cstdint>
#include <string>

#include "actions/action_host.hpp"
#include "actions/typed_action.hpp"

namespace test_actions {

struct SetNumber final : zarn_actions::TypedAction {
  std::string key;
  std::int64_t value = 0;
  bool refuse = false;
  bool local_only = false;

  SetNumber(std::string k, std::int64_t v) : key(std::move(k)), value(v) {}

  std::string debug_text() const override {
    return "SetNumber { key: \"" + key + "\", value: " + std::to_string(value) + " }";
  }
  std::expected<void, zarn_actions::ActionError> apply(zarn::crdt::Document& doc) const override {
    if (refuse) return std::unexpected(zarn_actions::ActionError::Refused{"no " + key});
    auto put = doc.put(zarn::crdt::Document::root(), key, zarn::crdt::Scalar::i64(value));
    if (!put) return std::unexpected(zarn_actions::ActionError(put.error()));
    return {};
  }
  bool is_local_only() const override { return local_only; }

  std::string json() const {
    return R"({"SetNumber":{"key":")" + key + R"(","value":)" + std::to_string(value) + "}}";
  }
  zarn_actions::ActionHost::PayloadWriter writer() const {
    return
        [text = json()]() -> std::expected<std::string, zarn_actions::JsonFault> { return text; };
  }
};

}  // namespace test_actions
