/*
 * Binds each of ChatAction's 22 alternatives to a name and a field table, builds the codec from
 * them, and defines functions that make the commonly built actions. Each Def<T> specialisation
 * pairs the struct's own spelling as its name with FieldDefs for its members. Codec gathers these
 * definitions and holds the name table kNames behind both variant_name forms. The constructor
 * functions fill each alternative by braced aggregate initialisation, and ChatAction's inherited
 * constructors wrap the result.
 */
#include "model/chat_action.hpp"

#include "model/detail/tagged_variants.hpp"

namespace chat {

using detail::field;
using detail::FieldDef;
using detail::Presence;
using A = ChatAction;

namespace {

// Each variant's name and fields in declaration order.
template <class T>
struct Def;

// #T turns the alternative's type name into Def's name, so renaming a struct in the action
// namespace also changes the variant name taken from here.
#define CHAT_DEF(T, ...)                                      \
  template <>                                                 \
  struct Def<A::T> {                                          \
    static constexpr std::string_view name = #T;              \
    static constexpr FieldDef<A::T> fields[] = {__VA_ARGS__}; \
  }

// Four fields carry a Presence argument: parent and attachment are Optional, and mentions and
// reference are Default. The first five fields use the default presence of field.
CHAT_DEF(SendMessage, field<&A::SendMessage::channel>("channel"), field<&A::SendMessage::id>("id"),
         field<&A::SendMessage::author>("author"), field<&A::SendMessage::ts>("ts"),
         field<&A::SendMessage::text>("text"),
         field<&A::SendMessage::parent>("parent", Presence::Optional),
         field<&A::SendMessage::attachment>("attachment", Presence::Optional),
         field<&A::SendMessage::mentions>("mentions", Presence::Default),
         field<&A::SendMessage::reference>("reference", Presence::Default));
CHAT_DEF(EditMessage, field<&A::EditMessage::channel>("channel"), field<&A::EditMessage::id>("id"),
         field<&A::EditMessage::text>("text"), field<&A::EditMessage::ts>("ts"));
CHAT_DEF(DeleteMessage, field<&A::DeleteMessage::channel>("channel"),
         field<&A::DeleteMessage::id>("id"));
CHAT_DEF(AddReaction, field<&A::AddReaction::channel>("channel"),
         field<&A::AddReaction::msg>("msg"), field<&A::AddReaction::emoji>("emoji"),
         field<&A::AddReaction::user>("user"));
CHAT_DEF(RemoveReaction, field<&A::RemoveReaction::channel>("channel"),
         field<&A::RemoveReaction::msg>("msg"), field<&A::RemoveReaction::emoji>("emoji"),
         field<&A::RemoveReaction::user>("user"));
CHAT_DEF(PinMessage, field<&A::PinMessage::channel>("channel"), field<&A::PinMessage::msg>("msg"),
         field<&A::PinMessage::pinned>("pinned"));
CHAT_DEF(CreateChannel, field<&A::CreateChannel::workspace>("workspace"),
         field<&A::CreateChannel::category>("category"), field<&A::CreateChannel::id>("id"),
         field<&A::CreateChannel::name>("name"), field<&A::CreateChannel::kind>("kind"));
CHAT_DEF(CreateCategory, field<&A::CreateCategory::workspace>("workspace"),
         field<&A::CreateCategory::id>("id"), field<&A::CreateCategory::name>("name"));
CHAT_DEF(RenameCategory, field<&A::RenameCategory::id>("id"),
         field<&A::RenameCategory::name>("name"));
CHAT_DEF(DeleteCategory, field<&A::DeleteCategory::id>("id"));
CHAT_DEF(SetCategoryCollapsed, field<&A::SetCategoryCollapsed::id>("id"),
         field<&A::SetCategoryCollapsed::collapsed>("collapsed"));
CHAT_DEF(ReorderChannel, field<&A::ReorderChannel::id>("id"), field<&A::ReorderChannel::up>("up"));
CHAT_DEF(RenameChannel, field<&A::RenameChannel::id>("id"), field<&A::RenameChannel::name>("name"));
CHAT_DEF(DeleteChannel, field<&A::DeleteChannel::id>("id"));
CHAT_DEF(ArchiveChannel, field<&A::ArchiveChannel::id>("id"),
         field<&A::ArchiveChannel::archived>("archived"));
CHAT_DEF(MarkRead, field<&A::MarkRead::channel>("channel"), field<&A::MarkRead::user>("user"),
         field<&A::MarkRead::count>("count"));
// say is the only SetAgentWork field given a Presence, namely Presence::Default.
CHAT_DEF(SetAgentWork, field<&A::SetAgentWork::channel>("channel"),
         field<&A::SetAgentWork::msg>("msg"), field<&A::SetAgentWork::work>("work"),
         field<&A::SetAgentWork::say>("say", Presence::Default));
CHAT_DEF(JoinCall, field<&A::JoinCall::channel>("channel"), field<&A::JoinCall::user>("user"));
CHAT_DEF(LeaveCall, field<&A::LeaveCall::channel>("channel"), field<&A::LeaveCall::user>("user"));
// talking and muted are separate table entries, so a value read from JSON keeps whatever both
// fields hold, even though call_state_action below ties talking to !muted.
CHAT_DEF(SetCallState, field<&A::SetCallState::channel>("channel"),
         field<&A::SetCallState::user>("user"), field<&A::SetCallState::talking>("talking"),
         field<&A::SetCallState::muted>("muted"), field<&A::SetCallState::deafened>("deafened"),
         field<&A::SetCallState::audio_only>("audio_only"));
CHAT_DEF(SetScreenShare, field<&A::SetScreenShare::channel>("channel"),
         field<&A::SetScreenShare::user>("user"), field<&A::SetScreenShare::sharing>("sharing"));
CHAT_DEF(SetCallTicket, field<&A::SetCallTicket::channel>("channel"),
         field<&A::SetCallTicket::user>("user"), field<&A::SetCallTicket::ticket>("ticket"));

#undef CHAT_DEF

constexpr std::string_view kPrefix = "struct variant ChatAction::";
using Codec = detail::ExternallyTagged<ChatAction, Def, kPrefix>;

}  // namespace

// Looks the name up with at, so an index outside the table is caught by the check instead of being
// read past the end, unlike the instance form below.
std::string_view ChatAction::variant_name(std::size_t index) {
  return Codec::kNames.at(index);
}
// Indexes kNames with the held alternative's position, without a bounds check. For example, a
// value holding MarkRead, which is position 15 in action::Variant, reads kNames[15].
std::string_view ChatAction::variant_name() const {
  return Codec::kNames[value.index()];
}

// Instantiates the shared model operations for ChatAction over Codec, so they work from the Def
// tables above.
CHAT_MODEL_OPERATIONS(ChatAction, Codec)

// ---- constructors

ChatAction send_message_action(std::string channel, std::string id, std::string author,
                               std::int64_t ts, std::string text, std::optional<std::string> parent,
                               std::optional<Attachment> attachment, std::vector<Mention> mentions,
                               std::optional<ResourceRef> reference) {
  // Braced initialisation fills SendMessage by member order, and channel, id, author and text are
  // all strings. Reordering those struct members would therefore swap values here without a
  // compile error. The strings, optionals and vector are moved; ts is copied.
  return A::SendMessage{
      std::move(channel),  std::move(id),     std::move(author),     ts,
      std::move(text),     std::move(parent), std::move(attachment), std::move(mentions),
      std::move(reference)};
}

ChatAction edit_message_action(std::string channel, std::string id, std::string text,
                               std::int64_t ts) {
  // This has the same member-order dependence: the three strings go in first and ts comes last, as
  // in EditMessage.
  return A::EditMessage{std::move(channel), std::move(id), std::move(text), ts};
}

ChatAction delete_message_action(std::string channel, std::string id) {
  return A::DeleteMessage{std::move(channel), std::move(id)};
}

ChatAction add_reaction_action(std::string channel, std::string msg, std::string emoji,
                               std::string user) {
  // The four strings are moved into channel, msg, emoji and user in that order, so the parameter
  // order must match AddReaction's members.
  return A::AddReaction{std::move(channel), std::move(msg), std::move(emoji), std::move(user)};
}

ChatAction remove_reaction_action(std::string channel, std::string msg, std::string emoji,
                                  std::string user) {
  // Takes the same four fields as add_reaction_action but builds RemoveReaction, so the two differ
  // only in the alternative chosen.
  return A::RemoveReaction{std::move(channel), std::move(msg), std::move(emoji), std::move(user)};
}

ChatAction pin_message_action(std::string channel, std::string msg, bool pinned) {
  return A::PinMessage{std::move(channel), std::move(msg), pinned};
}

ChatAction create_channel_action(std::string workspace, std::string category, std::string id,
                                 std::string name, ChannelKind kind) {
  // kind is copied after the four moved strings, matching CreateChannel's member order.
  return A::CreateChannel{std::move(workspace), std::move(category), std::move(id), std::move(name),
                          kind};
}

ChatAction create_category_action(std::string workspace, std::string id, std::string name) {
  return A::CreateCategory{std::move(workspace), std::move(id), std::move(name)};
}

ChatAction rename_category_action(std::string id, std::string name) {
  return A::RenameCategory{std::move(id), std::move(name)};
}

ChatAction delete_category_action(std::string id) {
  return A::DeleteCategory{std::move(id)};
}

// Passing collapsed=false builds the same SetCategoryCollapsed variant with the flag cleared.
ChatAction collapse_category_action(std::string id, bool collapsed) {
  return A::SetCategoryCollapsed{std::move(id), collapsed};
}

// The action carries only the id and the direction flag.
ChatAction reorder_channel_action(std::string id, bool up) {
  return A::ReorderChannel{std::move(id), up};
}

ChatAction rename_channel_action(std::string id, std::string name) {
  return A::RenameChannel{std::move(id), std::move(name)};
}

ChatAction delete_channel_action(std::string id) {
  return A::DeleteChannel{std::move(id)};
}

ChatAction archive_channel_action(std::string id, bool archived) {
  return A::ArchiveChannel{std::move(id), archived};
}

// count is copied as given; nothing here refuses a negative or zero value.
ChatAction mark_read_action(std::string channel, std::string user, std::int64_t count) {
  return A::MarkRead{std::move(channel), std::move(user), count};
}

ChatAction join_call_action(std::string channel, std::string user) {
  return A::JoinCall{std::move(channel), std::move(user)};
}

ChatAction leave_call_action(std::string channel, std::string user) {
  return A::LeaveCall{std::move(channel), std::move(user)};
}

ChatAction call_state_action(std::string channel, std::string user, bool muted, bool deafened,
                             bool audio_only) {
  // Fills talking with !muted. For example, muted=true gives talking=false and muted=true, and
  // muted=false gives talking=true and muted=false. deafened and audio_only pass through
  // unchanged.
  return A::SetCallState{std::move(channel), std::move(user), !muted, muted, deafened, audio_only};
}

}  // namespace chat
