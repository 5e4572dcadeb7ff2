#pragma once

// The failure of a dispatch, a decode or an encode.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "crdt/document.hpp"
#include "json/error.hpp"

namespace zarn_actions {

// A JSON reader or writer failure as carried in an `ActionError`: the JSON
// library's error (a reader's with the line and column where it stopped).
using JsonFault = zarn::json::Error;

// Which kind of failure an `ActionError` is.
enum class ActionErrc : std::uint8_t { document, unknown_type, decode, encode, refused };

// A CodedError like every library's: `code` to branch on and `message`, the
// whole text. It also keeps what failed (the document's own error, the JSON
// fault with its position), for the callers that look inside. Made by
// fail(): `return fail(ActionError::Refused{"read only"});`.
class ActionError : public zarn::CodedError<ActionErrc> {
 public:
  using Errc = ActionErrc;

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

  // The message, by kind: "document error: unknown object",
  // "unknown action type: chat.foo",
  // "cannot decode chat.action payload: <reader error text>",
  // "cannot encode action payload: <writer error text>",
  // "action refused: <reason>".
  ActionError(Document v) : CodedError{Errc::document, describe(v)}, v_(std::move(v)) {}
  ActionError(UnknownType v) : CodedError{Errc::unknown_type, describe(v)}, v_(std::move(v)) {}
  ActionError(Decode v) : CodedError{Errc::decode, describe(v)}, v_(std::move(v)) {}
  ActionError(Encode v) : CodedError{Errc::encode, describe(v)}, v_(std::move(v)) {}
  ActionError(Refused v) : CodedError{Errc::refused, describe(v)}, v_(std::move(v)) {}
  ActionError(zarn::crdt::Error e) : ActionError(Document{std::move(e)}) {}

  const Variant& value() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

  friend bool operator==(const ActionError&, const ActionError&) = default;

 private:
  static std::string describe(const Document& d);
  static std::string describe(const UnknownType& u);
  static std::string describe(const Decode& d);
  static std::string describe(const Encode& e);
  static std::string describe(const Refused& r);

  Variant v_;
};

// `return fail(ActionError::Refused{"..."});` from a function whose error is
// an ActionError.
inline std::unexpected<ActionError> fail(ActionError error) {
  return std::unexpected(std::move(error));
}

}  // namespace zarn_actions
