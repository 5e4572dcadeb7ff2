#pragma once

// An action in transit: a payload kind (for example "chat.action") and the
// payload bytes, which for the chat kinds are compact JSON.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn_actions {

// The class an operation payload is performed with. One byte on the wire;
// only `view` and `effect` have a meaning, every other value is "some other
// class" and is carried unchanged.
enum class EffectClass : std::uint8_t { view = 0, effect = 1 };

struct EncodedAction {
  std::string kind;
  std::vector<std::uint8_t> payload;
  // Set on operation payloads (see `enforce_operation_type`); empty for
  // typed actions.
  std::optional<EffectClass> effect;

  EncodedAction() = default;
  EncodedAction(std::string k, std::vector<std::uint8_t> bytes)
      : kind(std::move(k)), payload(std::move(bytes)) {}
  // The payload given as text (JSON), copied byte for byte.
  static EncodedAction from_text(std::string kind, std::string_view text);

  std::string_view payload_text() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
  std::span<const std::uint8_t> bytes() const { return payload; }

  friend bool operator==(const EncodedAction&, const EncodedAction&) = default;
};

// Declares the class an encoded operation must be performed with; the toolkit
// performs it with exactly that class.
EncodedAction enforce_operation_type(EncodedAction encoded, EffectClass effect);

}  // namespace zarn_actions
