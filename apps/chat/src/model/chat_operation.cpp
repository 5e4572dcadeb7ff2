/*
 * Gives ChatOperation's six alternatives their names and field tables and builds its codec from
 * them, in the same way chat_action.cpp does for ChatAction.
 */
#include "model/chat_operation.hpp"

#include "model/detail/tagged_variants.hpp"

namespace chat {

using detail::field;
using detail::FieldDef;
using detail::Presence;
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
// parent is the only field of any operation marked Presence::Optional; every other field uses the
// default presence of field.
CHAT_DEF(RevealMessage, field<&O::RevealMessage::workspace>("workspace"),
         field<&O::RevealMessage::channel>("channel"), field<&O::RevealMessage::message>("message"),
         field<&O::RevealMessage::parent>("parent", Presence::Optional));
CHAT_DEF(OpenPerson, field<&O::OpenPerson::user>("user"));
CHAT_DEF(ImportAttachment, field<&O::ImportAttachment::channel>("channel"),
         field<&O::ImportAttachment::path>("path"));

#undef CHAT_DEF

constexpr std::string_view kPrefix = "struct variant ChatOperation::";
using Codec = detail::ExternallyTagged<ChatOperation, Def, kPrefix>;

}  // namespace

// Checked with at, so an index above 5 is caught by the check rather than read past the name
// table.
std::string_view ChatOperation::variant_name(std::size_t index) {
  return Codec::kNames.at(index);
}
// Unchecked, so this relies on the held alternative's index, 0 to 5, lying within kNames.
std::string_view ChatOperation::variant_name() const {
  return Codec::kNames[value.index()];
}

CHAT_MODEL_OPERATIONS(ChatOperation, Codec)

}  // namespace chat
