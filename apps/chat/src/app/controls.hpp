#pragma once

// Every clickable thing on the chat screen is one ChatControl. Drawing records
// a HitRegion per painted control; clicks, keyboard focus, tooltips and the
// accessibility tree all start from that list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "doc/records.hpp"
#include "ui/geom.hpp"

namespace chat {

using zarn_ui::Point;
using zarn_ui::Rect;

// The control values. Each is a small record; ChatControl below lists them in
// their fixed order (the variant index is the control's code).
namespace ctl {
#define CHAT_UNIT_CONTROL(Name)                                 \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
CHAT_UNIT_CONTROL(Inbox);
CHAT_UNIT_CONTROL(CurrentContext);
struct Channel {
  std::string id;
  friend bool operator==(const Channel&, const Channel&) = default;
};
struct VoiceChannel {
  std::string id;
  friend bool operator==(const VoiceChannel&, const VoiceChannel&) = default;
};
struct CategoryToggle {
  std::string id;
  friend bool operator==(const CategoryToggle&, const CategoryToggle&) = default;
};
struct AddChannel {
  std::string workspace;
  std::string category;
  friend bool operator==(const AddChannel&, const AddChannel&) = default;
};
struct AddCategory {
  std::string workspace;
  friend bool operator==(const AddCategory&, const AddCategory&) = default;
};
CHAT_UNIT_CONTROL(FocusRename);
struct Reaction {
  std::string msg;
  std::string emoji;
  friend bool operator==(const Reaction&, const Reaction&) = default;
};
struct AddReaction {
  std::string msg;
  Point anchor;
  friend bool operator==(const AddReaction&, const AddReaction&) = default;
};
struct OpenThread {
  std::string msg;
  friend bool operator==(const OpenThread&, const OpenThread&) = default;
};
struct EditHistory {
  std::string msg;
  Point anchor;
  friend bool operator==(const EditHistory&, const EditHistory&) = default;
};
struct MessageMenu {
  std::string msg;
  friend bool operator==(const MessageMenu&, const MessageMenu&) = default;
};
CHAT_UNIT_CONTROL(EditSave);
CHAT_UNIT_CONTROL(EditCancel);
CHAT_UNIT_CONTROL(FocusEdit);
struct EmojiChoice {
  std::string emoji;
  friend bool operator==(const EmojiChoice&, const EmojiChoice&) = default;
};
CHAT_UNIT_CONTROL(FocusMain);
CHAT_UNIT_CONTROL(FocusThread);
CHAT_UNIT_CONTROL(Send);
CHAT_UNIT_CONTROL(JumpToLatest);
struct ComposerEmoji {
  Point anchor;
  friend bool operator==(const ComposerEmoji&, const ComposerEmoji&) = default;
};
CHAT_UNIT_CONTROL(Attach);
struct AttachPick {
  std::string path;
  friend bool operator==(const AttachPick&, const AttachPick&) = default;
};
CHAT_UNIT_CONTROL(StartCall);
CHAT_UNIT_CONTROL(CloseThread);
CHAT_UNIT_CONTROL(CallDragHandle);
CHAT_UNIT_CONTROL(CallParticipantsToggle);
CHAT_UNIT_CONTROL(CallMute);
CHAT_UNIT_CONTROL(CallDeafen);
CHAT_UNIT_CONTROL(CallAudioOnly);
CHAT_UNIT_CONTROL(CallShareScreen);
CHAT_UNIT_CONTROL(CallExpand);
CHAT_UNIT_CONTROL(CallLeave);
CHAT_UNIT_CONTROL(ToggleLeftFlap);
CHAT_UNIT_CONTROL(ToggleRightFlap);
CHAT_UNIT_CONTROL(Dismiss);
#undef CHAT_UNIT_CONTROL
}  // namespace ctl

using ChatControl =
    std::variant<ctl::Inbox, ctl::CurrentContext, ctl::Channel, ctl::VoiceChannel,
                 ctl::CategoryToggle, ctl::AddChannel, ctl::AddCategory, ctl::FocusRename,
                 ctl::Reaction, ctl::AddReaction, ctl::OpenThread, ctl::EditHistory,
                 ctl::MessageMenu, ctl::EditSave, ctl::EditCancel, ctl::FocusEdit, ctl::EmojiChoice,
                 ctl::FocusMain, ctl::FocusThread, ctl::Send, ctl::JumpToLatest, ctl::ComposerEmoji,
                 ctl::Attach, ctl::AttachPick, ctl::StartCall, ctl::CloseThread,
                 ctl::CallDragHandle, ctl::CallParticipantsToggle, ctl::CallMute, ctl::CallDeafen,
                 ctl::CallAudioOnly, ctl::CallShareScreen, ctl::CallExpand, ctl::CallLeave,
                 ctl::ToggleLeftFlap, ctl::ToggleRightFlap, ctl::Dismiss>;

inline constexpr std::size_t kChatControlCount = std::variant_size_v<ChatControl>;
static_assert(kChatControlCount == 37);

// The control's code: its position in ChatControl.
inline std::size_t control_code(const ChatControl& c) {
  return c.index();
}

template <class T>
bool holds(const ChatControl& c) {
  return std::holds_alternative<T>(c);
}

// The call controls that get hover highlighting (CallParticipantsToggle to
// CallLeave).
bool is_call_hover_control(const ChatControl& c);
// FocusRename, FocusEdit, FocusMain and FocusThread.
bool is_text_field_control(const ChatControl& c);

// The derived debug text: `Inbox`, `Channel("c_x")`,
// `AddChannel { workspace: "ws", category: "cat" }`; texts are quoted and
// escaped, anchors print as `Point { x: 1.0, y: 2.0 }`.
std::string debug_text(const ChatControl& c);

// The automation id: "chat." and the hyphenated control name, with the
// payload after ":"; MessageMenu, CallDragHandle and Dismiss use
// "chat.control:" and their debug text.
std::string control_id(const ChatControl& c);

struct HitRegion {
  Rect rect;
  ChatControl control;
  friend bool operator==(const HitRegion&, const HitRegion&) = default;
};

// Appends a region; drawing calls it in paint order, so a region painted later
// lies on top.
void push_hit_region(std::vector<HitRegion>& list, Rect rect, ChatControl control);

// The control of the topmost region holding `p` (left and top edges inside,
// right and bottom outside).
std::optional<ChatControl> hit_test(std::span<const HitRegion> regions, Point p);
// The topmost region holding `p`, or null.
const HitRegion* hit_region_at(std::span<const HitRegion> regions, Point p);
// True when a region other than a Dismiss region holds `p`.
bool any_control_at(std::span<const HitRegion> regions, Point p);

// The labelled form of a region: what assistive technology sees of it.
struct SyntheticAccessNode {
  ChatControl control;
  std::string label;
  Rect rect;
  std::uint8_t role = 0;
  std::uint8_t state = 0;  // selected, expanded or pressed, by role
  friend bool operator==(const SyntheticAccessNode&, const SyntheticAccessNode&) = default;
};

// A channel view entry and its unread count.
struct ChannelRow {
  const Channel* channel = nullptr;
  std::uint32_t unread = 0;
};

// What the labels read of the application: its view lists and a few flags.
// The lists are borrowed; a ControlView lives only as long as one query.
struct ControlView {
  std::span<const Workspace> workspaces;
  std::vector<ChannelRow> channels;
  std::span<const Category> categories;
  std::span<const Message> messages;
  std::span<const Person> people;
  std::string_view context_workspace;
  std::string_view current_channel;
  std::string_view local_user;
  bool inbox_mode = false;
  // Call state.
  bool participants_open = false;
  bool muted = false;
  bool deafened = false;
  bool camera_off = false;
  bool sharing_screen = false;
  bool expanded = false;

  const ChannelRow* find_channel(std::string_view id) const;
  const Category* find_category(std::string_view id) const;
  const Message* find_message(std::string_view id) const;
  const Workspace* find_workspace(std::string_view id) const;
  const Person* find_person(std::string_view id) const;
};

// "{author}: {text}", the name of a message for assistive technology;
// "Unknown person" for an author not among the people.
std::string message_label(const ControlView& view, const Message& message);

// "#" for a text channel, "🔊" for a voice channel.
std::string_view channel_prefix(const Channel& ch);

// Label, role and state of the region's control; none for controls without an
// accessible form and for channels no longer listed.
std::optional<SyntheticAccessNode> control_label(const ControlView& view, const HitRegion& region);

}  // namespace chat
