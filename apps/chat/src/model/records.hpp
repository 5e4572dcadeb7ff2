#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "model/detail/variant_wrapper.hpp"

namespace chat {

// Every model value offers the same operations:
//   write_json(out)         appends its compact JSON text to a growing buffer; cannot fail
//   read_json_bytes(bytes)  reads it from a whole JSON text; the first failure as one error
//   read_json_str(text)     the same over text already known to be UTF-8
//   read_json(reader)       reads it from a reader positioned at the value (for enclosing readers)
//   debug_text(sink, alternate)  the debug form, one line or (alternate) one field a line
// Each type's .cpp defines them from a table of its fields or variants
// (model/detail/field_table.hpp and tagged_variants.hpp).
using JsonError = zarn::json::Error;
template <class T>
using JsonResult = zarn::json::Result<T>;

// What Span positions count.
struct SpanUnit {
  enum Value : std::uint8_t { Chars, Bytes };
  Value value = Chars;

  SpanUnit() = default;
  SpanUnit(Value v) : value(v) {}  // NOLINT: used like the enumeration itself
  friend bool operator==(SpanUnit, SpanUnit) = default;

  std::string_view name() const { return value == Chars ? "Chars" : "Bytes"; }
  void write_json(std::string& out) const;
  static JsonResult<SpanUnit> read_json(zarn::json::Reader& r);
  static JsonResult<SpanUnit> read_json_bytes(std::string_view bytes);
  static JsonResult<SpanUnit> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// A text channel or a voice channel.
struct ChannelKind {
  enum Value : std::uint8_t { Text, Voice };
  Value value = Text;

  ChannelKind() = default;
  ChannelKind(Value v) : value(v) {}  // NOLINT: used like the enumeration itself
  friend bool operator==(ChannelKind, ChannelKind) = default;

  std::string_view name() const { return value == Text ? "Text" : "Voice"; }
  void write_json(std::string& out) const;
  static JsonResult<ChannelKind> read_json(zarn::json::Reader& r);
  static JsonResult<ChannelKind> read_json_bytes(std::string_view bytes);
  static JsonResult<ChannelKind> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// A range of a message text; whether `end` is inclusive is the producer's
// matter: the record carries both ends unchanged.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  SpanUnit unit;

  friend bool operator==(const Span&, const Span&) = default;
  void write_json(std::string& out) const;
  static JsonResult<Span> read_json(zarn::json::Reader& r);
  static JsonResult<Span> read_json_bytes(std::string_view bytes);
  static JsonResult<Span> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// A reference from a message to a resource of the workspace.
struct ResourceRef {
  std::string kind;
  std::string id;
  std::string label;
  std::optional<Span> span;

  friend bool operator==(const ResourceRef&, const ResourceRef&) = default;
  void write_json(std::string& out) const;
  static JsonResult<ResourceRef> read_json(zarn::json::Reader& r);
  static JsonResult<ResourceRef> read_json_bytes(std::string_view bytes);
  static JsonResult<ResourceRef> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// One mention of a person inside a message text: as produced by mention
// detection, `start` is the byte offset of the "@" and `len` the byte length
// of the "@" and the name.
struct Mention {
  std::string user;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  bool is_agent = false;

  friend bool operator==(const Mention&, const Mention&) = default;
  void write_json(std::string& out) const;
  static JsonResult<Mention> read_json(zarn::json::Reader& r);
  static JsonResult<Mention> read_json_bytes(std::string_view bytes);
  static JsonResult<Mention> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

namespace attachment {

struct Image {
  std::string name;
  std::string blob;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const Image&, const Image&) = default;
};

struct Video {
  std::string name;
  std::string blob;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Video&, const Video&) = default;
};

struct File {
  std::string name;
  std::string blob;
  std::uint64_t size = 0;
  friend bool operator==(const File&, const File&) = default;
};

}  // namespace attachment

// The one attachment of a message; `blob` is a blob-store id.
struct Attachment
    : detail::VariantWrapper<std::variant<attachment::Image, attachment::Video, attachment::File>> {
  using Image = attachment::Image;
  using Video = attachment::Video;
  using File = attachment::File;

  using VariantWrapper::VariantWrapper;
  friend bool operator==(const Attachment&, const Attachment&) = default;

  std::string_view variant_name() const;
  const std::string& name() const;
  const std::string& blob() const;

  void write_json(std::string& out) const;
  static JsonResult<Attachment> read_json(zarn::json::Reader& r);
  static JsonResult<Attachment> read_json_bytes(std::string_view bytes);
  static JsonResult<Attachment> read_json_str(std::string_view text);
  void debug_text(std::string& sink, bool alternate = false) const;
};

// The debug text of any model value as a string.
template <class T>
std::string debug_string(const T& v, bool alternate = false) {
  std::string s;
  v.debug_text(s, alternate);
  return s;
}

}  // namespace chat
