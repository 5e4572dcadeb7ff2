/*
 * Declares the six records a ChatOperation can hold and the wrapper that names them and reads and
 * writes them as JSON. Each record is an aggregate of strings with a defaulted equality over all
 * its fields, and RevealMessage's parent is the only optional among them. Member order must match
 * the field tables in chat_operation.cpp, which list each record's fields in the order declared
 * here.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "model/detail/variant_wrapper.hpp"
#include "model/records.hpp"

namespace chat {

namespace operation {

struct OpenWorkspace {
  std::string workspace;
  friend bool operator==(const OpenWorkspace&, const OpenWorkspace&) = default;
};

struct OpenChannel {
  std::string workspace;
  std::string channel;
  friend bool operator==(const OpenChannel&, const OpenChannel&) = default;
};

struct OpenCategory {
  std::string workspace;
  std::string category;
  friend bool operator==(const OpenCategory&, const OpenCategory&) = default;
};

// parent may be absent, while workspace, channel and message carry no Optional marking in
// chat_operation.cpp.
struct RevealMessage {
  std::string workspace;
  std::string channel;
  std::string message;
  std::optional<std::string> parent;
  friend bool operator==(const RevealMessage&, const RevealMessage&) = default;
};

struct OpenPerson {
  std::string user;
  friend bool operator==(const OpenPerson&, const OpenPerson&) = default;
};

// path is a plain string; nothing at this level checks what it names.
struct ImportAttachment {
  std::string channel;
  std::string path;
  friend bool operator==(const ImportAttachment&, const ImportAttachment&) = default;
};

// The alternatives of ChatOperation, in the order of its variant index.
using Variant = std::variant<OpenWorkspace, OpenChannel, OpenCategory, RevealMessage, OpenPerson,
                             ImportAttachment>;

}  // namespace operation

// A request from outside the chat screen: navigate or start an effect. It
// does not change workspace content by itself. Ids are not checked here.
struct ChatOperation : detail::VariantWrapper<operation::Variant> {
  using OpenWorkspace = operation::OpenWorkspace;
  using OpenChannel = operation::OpenChannel;
  using OpenCategory = operation::OpenCategory;
  using RevealMessage = operation::RevealMessage;
  using OpenPerson = operation::OpenPerson;
  using ImportAttachment = operation::ImportAttachment;

  using VariantWrapper::VariantWrapper;
  friend bool operator==(const ChatOperation&, const ChatOperation&) = default;

  std::string_view variant_name() const;
  // The index runs from 0 for OpenWorkspace to 5 for ImportAttachment, following the order of
  // operation::Variant.
  static std::string_view variant_name(std::size_t index);

  void write_json(std::string& out) const;
  static JsonResult<ChatOperation> read_json(zarn::json::Reader& r);
  static JsonResult<ChatOperation> read_json_bytes(std::string_view bytes);
  static JsonResult<ChatOperation> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

}  // namespace chat
