/*
 * Defines JSON reading and writing and the debug text for the chat model's enumerations and
 * records. Each record has a constexpr field table and a Shape built from it on first use.
 * Writing, reading and debug output all pass that table or Shape to the detail helpers. Attachment
 * picks its alternative by variant index. kAttachmentNames must therefore stay in the same order
 * as the alternatives of its std::variant, because writing, reading, error texts and debug output
 * all index that table by position.
 */
#include "model/records.hpp"

#include <array>

#include "model/detail/support.hpp"

namespace chat {

using detail::Dbg;
using detail::field;
using detail::FieldDef;
using detail::Presence;
namespace json = zarn::json;

// ---- SpanUnit

namespace {
// Both tables follow the order of their Value enumerators and the texts name() returns; only
// read_json uses them, while writing goes through name().
constexpr std::array<std::string_view, 2> kSpanUnitNames = {"Chars", "Bytes"};
constexpr std::array<std::string_view, 2> kChannelKindNames = {"Text", "Voice"};
}  // namespace

void SpanUnit::write_json(std::string& out) const {
  // The text comes from name() rather than from kSpanUnitNames, so a rename must change both.
  detail::write_unit(out, name());
}

JsonResult<SpanUnit> SpanUnit::read_json(json::Reader& r) {
  return detail::read_unit<SpanUnit>(r, kSpanUnitNames);
}

JsonResult<SpanUnit> SpanUnit::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<SpanUnit>(bytes);
}

JsonResult<SpanUnit> SpanUnit::read_json_str(std::string_view text) {
  // Delegates to the byte reader, so text already known to be UTF-8 is parsed along exactly the
  // same path.
  return read_json_bytes(text);
}

void debug_into(Dbg& d, const SpanUnit& v) {
  d.word(v.name());
}

void SpanUnit::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- ChannelKind

void ChannelKind::write_json(std::string& out) const {
  detail::write_unit(out, name());
}

JsonResult<ChannelKind> ChannelKind::read_json(json::Reader& r) {
  return detail::read_unit<ChannelKind>(r, kChannelKindNames);
}

JsonResult<ChannelKind> ChannelKind::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<ChannelKind>(bytes);
}

void debug_into(Dbg& d, const ChannelKind& v) {
  d.word(v.name());
}

void ChannelKind::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- Span

namespace {
// The order here is the order of members on write and of fields in the debug text.
constexpr FieldDef<Span> kSpanFields[] = {
    field<&Span::start>("start"),
    field<&Span::end>("end"),
    field<&Span::unit>("unit"),
};
const detail::Shape<Span>& span_shape() {
  // Built once, on the first read; "struct " and "Span" together form the text errors use to name
  // this record.
  static const detail::ShapeStore<Span> s("struct ", "Span", kSpanFields);
  return s.shape;
}
}  // namespace

void Span::write_json(std::string& out) const {
  detail::write_record<Span>(out, kSpanFields, *this);
}

JsonResult<Span> Span::read_json(json::Reader& r) {
  Span v;
  // On failure the partly filled v is dropped and only the error is returned.
  ZARN_TRY(detail::read_record(r, span_shape(), v));
  return v;
}

JsonResult<Span> Span::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<Span>(bytes);
}

JsonResult<Span> Span::read_json_str(std::string_view text) {
  return read_json_bytes(text);
}

void debug_into(Dbg& d, const Span& v) {
  detail::debug_record<Span>(d, "Span", kSpanFields, v);
}

void Span::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- ResourceRef

namespace {
// Only span is marked Presence::Optional, matching its std::optional member; the other three
// fields have the default presence.
constexpr FieldDef<ResourceRef> kResourceRefFields[] = {
    field<&ResourceRef::kind>("kind"),
    field<&ResourceRef::id>("id"),
    field<&ResourceRef::label>("label"),
    field<&ResourceRef::span>("span", Presence::Optional),
};
const detail::Shape<ResourceRef>& resource_ref_shape() {
  static const detail::ShapeStore<ResourceRef> s("struct ", "ResourceRef", kResourceRefFields);
  return s.shape;
}
}  // namespace

void ResourceRef::write_json(std::string& out) const {
  detail::write_record<ResourceRef>(out, kResourceRefFields, *this);
}

JsonResult<ResourceRef> ResourceRef::read_json(json::Reader& r) {
  ResourceRef v;
  ZARN_TRY(detail::read_record(r, resource_ref_shape(), v));
  return v;
}

JsonResult<ResourceRef> ResourceRef::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<ResourceRef>(bytes);
}

JsonResult<ResourceRef> ResourceRef::read_json_str(std::string_view text) {
  return read_json_bytes(text);
}

void debug_into(Dbg& d, const ResourceRef& v) {
  detail::debug_record<ResourceRef>(d, "ResourceRef", kResourceRefFields, v);
}

void ResourceRef::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- Mention

namespace {
constexpr FieldDef<Mention> kMentionFields[] = {
    field<&Mention::user>("user"),
    field<&Mention::start>("start"),
    field<&Mention::len>("len"),
    field<&Mention::is_agent>("is_agent"),
};
const detail::Shape<Mention>& mention_shape() {
  static const detail::ShapeStore<Mention> s("struct ", "Mention", kMentionFields);
  return s.shape;
}
}  // namespace

void Mention::write_json(std::string& out) const {
  detail::write_record<Mention>(out, kMentionFields, *this);
}

JsonResult<Mention> Mention::read_json(json::Reader& r) {
  Mention v;
  ZARN_TRY(detail::read_record(r, mention_shape(), v));
  return v;
}

JsonResult<Mention> Mention::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<Mention>(bytes);
}

void debug_into(Dbg& d, const Mention& v) {
  detail::debug_record<Mention>(d, "Mention", kMentionFields, v);
}

void Mention::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

// ---- Attachment

namespace {
using Image = Attachment::Image;
using Video = Attachment::Video;
using File = Attachment::File;

// Each alternative's table lists its fields in its JSON member order; all three start with name
// and blob.
constexpr FieldDef<Image> kImageFields[] = {
    field<&Image::name>("name"),
    field<&Image::blob>("blob"),
    field<&Image::w>("w"),
    field<&Image::h>("h"),
};
constexpr FieldDef<Video> kVideoFields[] = {
    field<&Video::name>("name"), field<&Video::blob>("blob"), field<&Video::w>("w"),
    field<&Video::h>("h"),       field<&Video::size>("size"),
};
constexpr FieldDef<File> kFileFields[] = {
    field<&File::name>("name"),
    field<&File::blob>("blob"),
    field<&File::size>("size"),
};
// Entry i names alternative i of Attachment::Variant. The names used by variant_name, write_json,
// attachment_shape and the switch in read_json all depend on this order.
constexpr std::array<std::string_view, 3> kAttachmentNames = {"Image", "Video", "File"};

// Selects the field table by type at compile time; each of the three alternatives has its own
// branch.
template <class T>
std::span<const FieldDef<T>> attachment_fields() {
  if constexpr (std::is_same_v<T, Image>) return kImageFields;
  if constexpr (std::is_same_v<T, Video>) return kVideoFields;
  if constexpr (std::is_same_v<T, File>) return kFileFields;
}

template <class T>
const detail::Shape<T>& attachment_shape() {
  // Builds a default T inside the variant at compile time to learn its alternative index; for
  // example, Video gives 1 and so the name "Video".
  constexpr auto idx = Attachment::Variant(T{}).index();
  // Error texts then name the alternative as "struct variant Attachment::Video", and likewise for
  // the others.
  static const detail::ShapeStore<T> s("struct variant Attachment::", kAttachmentNames[idx],
                                       attachment_fields<T>());
  return s.shape;
}

template <class T>
json::Result<void> read_attachment_variant(json::Reader& r, Attachment& out) {
  // The record is read into a fresh T and moved into out only on success, so a failed read leaves
  // out as it was.
  T v;
  ZARN_TRY(detail::read_record(r, attachment_shape<T>(), v));
  out.value = std::move(v);
  return {};
}
}  // namespace

std::string_view Attachment::variant_name() const {
  return kAttachmentNames[value.index()];
}

const std::string& Attachment::name() const {
  // Every alternative has name and blob as std::string, so one generic lambda serves all three and
  // returns a reference into the held alternative.
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value);
}

const std::string& Attachment::blob() const {
  return std::visit([](const auto& v) -> const std::string& { return v.blob; }, value);
}

void Attachment::write_json(std::string& out) const {
  // For an Image the output is {"Image": followed by its record and a closing brace.
  out += "{\"";
  out += variant_name();
  out += "\":";
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        detail::write_record<T>(out, attachment_fields<T>(), v);
      },
      value);
  out += '}';
}

JsonResult<Attachment> Attachment::read_json(json::Reader& r) {
  Attachment a;
  // The callback receives the name's position in kAttachmentNames; a bare string or an unknown
  // name has already failed before it runs.
  ZARN_TRY(detail::read_enum_with_fields(r, kAttachmentNames, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_attachment_variant<Image>(r, a);
      case 1:
        return read_attachment_variant<Video>(r, a);
      // Positions 0 and 1 are handled above, so position 2, File, reaches this case.
      default:
        return read_attachment_variant<File>(r, a);
    }
  }));
  return a;
}

JsonResult<Attachment> Attachment::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<Attachment>(bytes);
}

void debug_into(Dbg& d, const Attachment& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The name comes from variant_name, the same table that writing and reading use.
        detail::debug_record<T>(d, v.variant_name(), attachment_fields<T>(), x);
      },
      v.value);
}

void Attachment::debug_text(std::string& sink, bool alternate) const {
  detail::debug_text(sink, alternate, *this);
}

}  // namespace chat
