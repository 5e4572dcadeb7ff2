#include "model/records.hpp"

#include <array>

#include "model/detail/tagged_variants.hpp"

namespace chat {

using detail::field;
using detail::FieldDef;
using detail::Presence;

namespace {

struct SpanUnitDef {
  static constexpr std::array<std::string_view, 2> tags = {"Chars", "Bytes"};
  static constexpr auto names = tags;
};
struct ChannelKindDef {
  static constexpr std::array<std::string_view, 2> tags = {"Text", "Voice"};
  static constexpr auto names = tags;
};

struct SpanDef {
  static constexpr std::string_view name = "Span";
  static constexpr FieldDef<Span> fields[] = {
      field<&Span::start>("start"),
      field<&Span::end>("end"),
      field<&Span::unit>("unit"),
  };
};

struct ResourceRefDef {
  static constexpr std::string_view name = "ResourceRef";
  static constexpr FieldDef<ResourceRef> fields[] = {
      field<&ResourceRef::kind>("kind"),
      field<&ResourceRef::id>("id"),
      field<&ResourceRef::label>("label"),
      field<&ResourceRef::span>("span", Presence::Optional),
  };
};

struct MentionDef {
  static constexpr std::string_view name = "Mention";
  static constexpr FieldDef<Mention> fields[] = {
      field<&Mention::user>("user"),
      field<&Mention::start>("start"),
      field<&Mention::len>("len"),
      field<&Mention::is_agent>("is_agent"),
  };
};

// The attachment variants.
template <class T>
struct AttachmentDef;
template <>
struct AttachmentDef<Attachment::Image> {
  using T = Attachment::Image;
  static constexpr std::string_view name = "Image";
  static constexpr FieldDef<T> fields[] = {
      field<&T::name>("name"),
      field<&T::blob>("blob"),
      field<&T::w>("w"),
      field<&T::h>("h"),
  };
};
template <>
struct AttachmentDef<Attachment::Video> {
  using T = Attachment::Video;
  static constexpr std::string_view name = "Video";
  static constexpr FieldDef<T> fields[] = {
      field<&T::name>("name"), field<&T::blob>("blob"), field<&T::w>("w"),
      field<&T::h>("h"),       field<&T::size>("size"),
  };
};
template <>
struct AttachmentDef<Attachment::File> {
  using T = Attachment::File;
  static constexpr std::string_view name = "File";
  static constexpr FieldDef<T> fields[] = {
      field<&T::name>("name"),
      field<&T::blob>("blob"),
      field<&T::size>("size"),
  };
};
constexpr std::string_view kAttachmentPrefix = "struct variant Attachment::";
using AttachmentCodec = detail::ExternallyTagged<Attachment, AttachmentDef, kAttachmentPrefix>;

using SpanUnitCodec = detail::UnitEnumCodec<SpanUnit, SpanUnitDef>;
using ChannelKindCodec = detail::UnitEnumCodec<ChannelKind, ChannelKindDef>;
using SpanCodec = detail::RecordCodec<Span, SpanDef>;
using ResourceRefCodec = detail::RecordCodec<ResourceRef, ResourceRefDef>;
using MentionCodec = detail::RecordCodec<Mention, MentionDef>;

}  // namespace

CHAT_MODEL_OPERATIONS(SpanUnit, SpanUnitCodec)
CHAT_MODEL_OPERATIONS(ChannelKind, ChannelKindCodec)
CHAT_MODEL_OPERATIONS(Span, SpanCodec)
CHAT_MODEL_OPERATIONS(ResourceRef, ResourceRefCodec)
CHAT_MODEL_OPERATIONS(Mention, MentionCodec)
CHAT_MODEL_OPERATIONS(Attachment, AttachmentCodec)

std::string_view Attachment::variant_name() const {
  return AttachmentCodec::kNames[value.index()];
}

const std::string& Attachment::name() const {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value);
}

const std::string& Attachment::blob() const {
  return std::visit([](const auto& v) -> const std::string& { return v.blob; }, value);
}

}  // namespace chat
