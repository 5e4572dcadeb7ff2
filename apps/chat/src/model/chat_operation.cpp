#include "model/chat_operation.hpp"

#include <array>
#include <utility>

#include "model/detail/support.hpp"

namespace chat {

using detail::field;
using detail::FieldDef;
using detail::Presence;
namespace json = zarn::json;
using O = ChatOperation;

namespace {

template <class T>
struct Def;

#define CHAT_DEF(T, ...)                                      \
  template <>                                                 \
  struct Def<O::T> {                                          \
    static constexpr std::string_view name = #T;              \
    static constexpr FieldDef<O::T> fields[] = {__VA_ARGS__}; \
  }

CHAT_DEF(OpenWorkspace, field<&O::OpenWorkspace::workspace>("workspace"));
CHAT_DEF(OpenChannel, field<&O::OpenChannel::workspace>("workspace"),
         field<&O::OpenChannel::channel>("channel"));
CHAT_DEF(OpenCategory, field<&O::OpenCategory::workspace>("workspace"),
         field<&O::OpenCategory::category>("category"));
CHAT_DEF(RevealMessage, field<&O::RevealMessage::workspace>("workspace"),
         field<&O::RevealMessage::channel>("channel"), field<&O::RevealMessage::message>("message"),
         field<&O::RevealMessage::parent>("parent", Presence::Optional));
CHAT_DEF(OpenPerson, field<&O::OpenPerson::user>("user"));
CHAT_DEF(ImportAttachment, field<&O::ImportAttachment::channel>("channel"),
         field<&O::ImportAttachment::path>("path"));

#undef CHAT_DEF

template <std::size_t... I>
constexpr auto variant_names(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      Def<std::variant_alternative_t<I, O::Variant>>::name...};
}
constexpr auto kNames = variant_names(std::make_index_sequence<O::kVariantCount>());

template <class T>
const detail::Shape<T>& shape() {
  static const detail::ShapeStore<T> s("struct variant ChatOperation::", Def<T>::name,
                                       Def<T>::fields);
  return s.shape;
}

using ReadFn = json::Result<void> (*)(json::Reader&, ChatOperation&);

template <class T>
json::Result<void> read_variant(json::Reader& r, ChatOperation& out) {
  T v;
  CHAT_TRY(detail::read_record(r, shape<T>(), v));
  out.value = std::move(v);
  return {};
}

template <std::size_t... I>
constexpr auto readers(std::index_sequence<I...>) {
  return std::array<ReadFn, sizeof...(I)>{
      &read_variant<std::variant_alternative_t<I, O::Variant>>...};
}
constexpr auto kReaders = readers(std::make_index_sequence<O::kVariantCount>());

}  // namespace

std::string_view ChatOperation::variant_name(std::size_t index) {
  return kNames.at(index);
}
std::string_view ChatOperation::variant_name() const {
  return kNames[value.index()];
}

void ChatOperation::write_json(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        out += "{\"";
        out += Def<T>::name;
        out += "\":";
        detail::write_record<T>(out, Def<T>::fields, v);
        out += '}';
      },
      value);
}

JsonResult<ChatOperation> ChatOperation::read_json(json::Reader& r) {
  ChatOperation op;
  auto idx =
      detail::read_enum_with_fields(r, kNames, [&](std::size_t i) { return kReaders[i](r, op); });
  if (!idx) return json::fail(std::move(idx.error()));
  return op;
}

JsonResult<ChatOperation> ChatOperation::read_json_bytes(std::string_view bytes) {
  return detail::read_whole<ChatOperation>(bytes, [](json::Reader& r) { return read_json(r); });
}

}  // namespace chat
