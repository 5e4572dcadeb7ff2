#pragma once

// The failure of a dispatch, a decode or an encode.

#include <cstdint>
#include <string>
#include <variant>

#include "crdt/document.hpp"
#include "json/error.hpp"

namespace zarn_actions {

// A JSON reader or writer failure as carried in an `ActionError`: the JSON
// library's error (a reader's with the line and column where it stopped).
using JsonFault = zarn::json::Error;

class ActionError {
 public:
  // The document refused a write or a read failed.
  struct Document {
    zarn::crdt::Error error;
    friend bool operator==(const Document&, const Document&) = default;
  };
  // No decoder is registered for the payload kind.
  struct UnknownType {
    std::string type_id;
    friend bool operator==(const UnknownType&, const UnknownType&) = default;
  };
  // The payload did not decode as the registered kind.
  struct Decode {
    std::string type_id;
    JsonFault source;
    friend bool operator==(const Decode&, const Decode&) = default;
  };
  // The action could not be written as a payload.
  struct Encode {
    JsonFault source;
    friend bool operator==(const Encode&, const Encode&) = default;
  };
  // The executor or the action declined.
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  using Variant = std::variant<Document, UnknownType, Decode, Encode, Refused>;

  ActionError(Document v) : v_(std::move(v)) {}
  ActionError(UnknownType v) : v_(std::move(v)) {}
  ActionError(Decode v) : v_(std::move(v)) {}
  ActionError(Encode v) : v_(std::move(v)) {}
  ActionError(Refused v) : v_(std::move(v)) {}
  ActionError(zarn::crdt::Error e) : v_(Document{std::move(e)}) {}

  // Which of the above it is, in their order.
  enum class Errc : std::uint8_t { document, unknown_type, decode, encode, refused };
  Errc code() const { return static_cast<Errc>(v_.index()); }

  const Variant& value() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

  // "document error: unknown object", "unknown action type: chat.foo",
  // "cannot decode chat.action payload: <reader error text>",
  // "cannot encode action payload: <writer error text>",
  // "action refused: <reason>".
  std::string text() const;

  friend bool operator==(const ActionError&, const ActionError&) = default;

 private:
  Variant v_;
};

}  // namespace zarn_actions
