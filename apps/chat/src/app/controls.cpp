/*
 * Turns ChatControl variants, the clickable things of the chat screen, into debug text, automation
 * ids and accessibility nodes, and hit-tests lists of control regions. kNames and kFixedIds are
 * both indexed by the variant's index, so their rows must follow the variant order. Regions are
 * pushed in paint order, and the hit tests walk them backwards so the last one pushed wins.
 * ControlView supplies the data that labels are built from: channels, categories, messages,
 * workspaces, people and call flags. Its finders search linearly and return null when nothing
 * matches. control_label combines the two, picking a label, a role and a toggled state for each
 * region, and yields nothing for regions without an accessible node.
 */
#include "app/controls.hpp"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

#include "base/debug_quote.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "ui/access.hpp"

namespace chat {

namespace {

namespace role = zarn_ui::role;

// The name of each variant, in code order.
constexpr std::string_view kNames[kChatControlCount] = {
    "Inbox",          "CurrentContext", "Channel",        "VoiceChannel",
    "CategoryToggle", "AddChannel",     "AddCategory",    "FocusRename",
    "Reaction",       "AddReaction",    "OpenThread",     "EditHistory",
    "MessageMenu",    "EditSave",       "EditCancel",     "FocusEdit",
    "EmojiChoice",    "FocusMain",      "FocusThread",    "Send",
    "JumpToLatest",   "ComposerEmoji",  "Attach",         "AttachPick",
    "StartCall",      "CloseThread",    "CallDragHandle", "CallParticipantsToggle",
    "CallMute",       "CallDeafen",     "CallAudioOnly",  "CallShareScreen",
    "CallExpand",     "CallLeave",      "ToggleLeftFlap", "ToggleRightFlap",
    "Dismiss",
};

// Fixed automation ids of the controls without a payload ("" for the ones
// that have a payload or use their debug text).
constexpr std::string_view kFixedIds[kChatControlCount] = {
    "chat.inbox",
    "chat.current-context",
    "",
    "",
    "",
    "",
    "",
    "chat.rename",
    "",
    "",
    "",
    "",
    "",
    "chat.edit-save",
    "chat.edit-cancel",
    "chat.message-edit",
    "",
    "chat.composer",
    "chat.thread-composer",
    "chat.send",
    "chat.jump-to-latest",
    "chat.composer-emoji",
    "chat.attach",
    "",
    "chat.start-call",
    "chat.close-thread",
    "",
    "chat.call-participants",
    "chat.call-mute",
    "chat.call-deafen",
    "chat.call-audio-only",
    "chat.call-share-screen",
    "chat.call-expand",
    "chat.call-leave",
    "chat.toggle-navigation",
    "chat.toggle-details",
    "",
};

// Floats print like "1.0" and "2.5": the shortest form, with ".0" added to
// whole numbers.
std::string float_text(double v) {
  // fmt's "{}" gives the shortest form that reads back the same, e.g. 1.0 prints as "1" and
  // becomes "1.0", 2.5 stays "2.5", and an exponent form like "1e+20" is left alone. Infinity and
  // NaN get no suffix.
  std::string s = fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string point_text(Point p) {
  // The doubled braces are literal braces in fmt, e.g. "Point { x: 1.0, y: 2.5 }".
  return fmt::format("Point {{ x: {}, y: {} }}", float_text(p.x), float_text(p.y));
}

std::string tuple_text(std::string_view name, std::string_view payload) {
  return fmt::format("{}({})", name, payload);
}

// The last component of a path, or the whole path when it has none that is
// valid UTF-8.
std::string_view file_name_of(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // An empty, "." or ".." last part, or invalid UTF-8, falls back to the whole path, e.g. "/" or
  // "a/..".
  if (name.empty() || name == "." || name == ".." || !zarn::utf8::valid(name)) return path;
  return name;
}

SyntheticAccessNode node(const HitRegion& r, std::string label, std::uint8_t node_role,
                         bool state = false) {
  return SyntheticAccessNode{r.control, std::move(label), r.rect, node_role,
                             static_cast<std::uint8_t>(state ? 1 : 0)};
}

}  // namespace

bool is_call_hover_control(const ChatControl& c) {
  const std::size_t code = c.index();
  // By kNames order, indices 27 to 33 run from CallParticipantsToggle to CallLeave. The drag
  // handle at 26 is not included, and the range needs updating if variants are added or moved.
  return code >= 27 && code <= 33;
}

bool is_text_field_control(const ChatControl& c) {
  return holds<ctl::FocusRename>(c) || holds<ctl::FocusEdit>(c) || holds<ctl::FocusMain>(c) ||
         holds<ctl::FocusThread>(c);
}

std::string debug_text(const ChatControl& c) {
  // Controls with a payload print it as a tuple, e.g. Channel(<quoted id>), or as fields, e.g.
  // Reaction { msg: …, emoji: … }. Every other control prints just its name.
  const std::string_view name = kNames[c.index()];
  return std::visit(
      zarn::Overloaded{
          [&](const ctl::Channel& v) { return tuple_text(name, zarn::debug_quoted(v.id)); },
          [&](const ctl::VoiceChannel& v) { return tuple_text(name, zarn::debug_quoted(v.id)); },
          [&](const ctl::CategoryToggle& v) { return tuple_text(name, zarn::debug_quoted(v.id)); },
          [&](const ctl::AddCategory& v) {
            return tuple_text(name, zarn::debug_quoted(v.workspace));
          },
          [&](const ctl::OpenThread& v) { return tuple_text(name, zarn::debug_quoted(v.msg)); },
          [&](const ctl::EmojiChoice& v) { return tuple_text(name, zarn::debug_quoted(v.emoji)); },
          [&](const ctl::AttachPick& v) { return tuple_text(name, zarn::debug_quoted(v.path)); },
          [&](const ctl::ComposerEmoji& v) { return tuple_text(name, point_text(v.anchor)); },
          [&](const ctl::AddChannel& v) {
            return fmt::format("{} {{ workspace: {}, category: {} }}", name,
                               zarn::debug_quoted(v.workspace), zarn::debug_quoted(v.category));
          },
          [&](const ctl::Reaction& v) {
            return fmt::format("{} {{ msg: {}, emoji: {} }}", name, zarn::debug_quoted(v.msg),
                               zarn::debug_quoted(v.emoji));
          },
          [&](const ctl::AddReaction& v) {
            return fmt::format("{} {{ msg: {}, anchor: {} }}", name, zarn::debug_quoted(v.msg),
                               point_text(v.anchor));
          },
          [&](const ctl::EditHistory& v) {
            return fmt::format("{} {{ msg: {}, anchor: {} }}", name, zarn::debug_quoted(v.msg),
                               point_text(v.anchor));
          },
          [&](const ctl::MessageMenu& v) {
            return fmt::format("{} {{ msg: {} }}", name, zarn::debug_quoted(v.msg));
          },
          [&](const auto&) { return std::string(name); },
      },
      c);
}

std::string control_id(const ChatControl& c) {
  // A fixed id wins. Otherwise the payload is joined with ':', e.g. "chat.reaction:<msg>:<emoji>".
  // Controls with neither get "chat.control:" plus their debug text, e.g. MessageMenu gives
  // "chat.control:MessageMenu { msg: … }".
  const std::string_view fixed = kFixedIds[c.index()];
  if (!fixed.empty()) return std::string(fixed);
  return std::visit(
      zarn::Overloaded{
          [](const ctl::Channel& v) { return "chat.channel:" + v.id; },
          [](const ctl::VoiceChannel& v) { return "chat.voice-channel:" + v.id; },
          [](const ctl::CategoryToggle& v) { return "chat.category-toggle:" + v.id; },
          [](const ctl::AddChannel& v) {
            return fmt::format("chat.add-channel:{}:{}", v.workspace, v.category);
          },
          [](const ctl::AddCategory& v) { return "chat.add-category:" + v.workspace; },
          [](const ctl::Reaction& v) { return fmt::format("chat.reaction:{}:{}", v.msg, v.emoji); },
          [](const ctl::AddReaction& v) { return "chat.add-reaction:" + v.msg; },
          [](const ctl::OpenThread& v) { return "chat.open-thread:" + v.msg; },
          [](const ctl::EditHistory& v) { return "chat.edit-history:" + v.msg; },
          [](const ctl::EmojiChoice& v) { return "chat.emoji-choice:" + v.emoji; },
          [](const ctl::AttachPick& v) { return "chat.attach-pick:" + v.path; },
          [&](const auto&) { return "chat.control:" + debug_text(c); },
      },
      c);
}

void push_hit_region(std::vector<HitRegion>& list, Rect rect, ChatControl control) {
  // Order matters: regions pushed later sit on top for hit_region_at and any_control_at.
  list.push_back(HitRegion{rect, std::move(control)});
}

const HitRegion* hit_region_at(std::span<const HitRegion> regions, Point p) {
  // Walks from the end so the topmost region wins where rects overlap, e.g. a popover pushed after
  // the message list.
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    if (it->rect.contains(p)) return &*it;
  }
  return nullptr;
}

std::optional<ChatControl> hit_test(std::span<const HitRegion> regions, Point p) {
  // Returns a copy of the control, so the result stays valid after the region list is rebuilt.
  if (const HitRegion* r = hit_region_at(regions, p)) return r->control;
  return std::nullopt;
}

bool any_control_at(std::span<const HitRegion> regions, Point p) {
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    // A Dismiss region under the point does not count, so a click that only lands on dismiss areas
    // reports no control.
    if (it->rect.contains(p) && !holds<ctl::Dismiss>(it->control)) return true;
  }
  return false;
}

// Linear scans that return the first entry with a matching id, or null. Each of these view finders
// works the same way.
const ChannelRow* ControlView::find_channel(std::string_view id) const {
  for (const ChannelRow& row : channels) {
    if (row.channel->id == id) return &row;
  }
  return nullptr;
}

const Category* ControlView::find_category(std::string_view id) const {
  for (const Category& c : categories) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const Message* ControlView::find_message(std::string_view id) const {
  for (const Message& m : messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

const Workspace* ControlView::find_workspace(std::string_view id) const {
  for (const Workspace& w : workspaces) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

const Person* ControlView::find_person(std::string_view id) const {
  for (const Person& p : people) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::string message_label(const ControlView& view, const Message& message) {
  const Person* author = view.find_person(message.author);
  // Labels read as "<author>: <text>", and an author missing from the view becomes "Unknown
  // person".
  return fmt::format("{}: {}", author ? std::string_view(author->name) : "Unknown person",
                     message.text);
}

std::string_view channel_prefix(const Channel& ch) {
  // Voice channels are prefixed with a speaker emoji and every other kind with "#".
  return ch.kind == ChannelKind::Voice ? "🔊" : "#";
}

namespace {

std::optional<SyntheticAccessNode> channel_node(const ControlView& v, const HitRegion& r,
                                                std::string_view id) {
  const ChannelRow* row = v.find_channel(id);
  // A channel not in the view's rows gets no node.
  if (!row) return std::nullopt;
  const Channel& ch = *row->channel;
  // Example: "# general, from Design, 3 unread" in the inbox. The workspace part is added only in
  // inbox mode, and the unread part only when the count is non-zero.
  std::string label = fmt::format("{} {}", channel_prefix(ch), ch.name);
  if (v.inbox_mode) {
    const Workspace* ws = v.find_workspace(ch.workspace);
    label += fmt::format(", from {}", ws ? std::string_view(ws->name) : "Zarn workspace");
  }
  if (row->unread != 0) label += fmt::format(", {} unread", row->unread);
  // Selected only for the channel currently open.
  return node(r, std::move(label), role::kListItem, ch.id == v.current_channel);
}

// The inbox tab, with the unread count across every channel.
std::optional<SyntheticAccessNode> inbox_node(const ControlView& v, const HitRegion& r) {
  std::uint32_t total = 0;
  for (const ChannelRow& row : v.channels) total += row.unread;  // wraps
  std::string label = "Inbox";
  // Example: rows with 2 and 3 unread give "Inbox, 5 unread". The tab is selected while in inbox
  // mode.
  if (total != 0) label += fmt::format(", {} unread", total);
  return node(r, std::move(label), role::kTab, v.inbox_mode);
}

// The tab of the workspace the rail shows.
std::optional<SyntheticAccessNode> context_node(const ControlView& v, const HitRegion& r) {
  const Workspace* ws = v.find_workspace(v.context_workspace);
  // Selected whenever the inbox is not shown, the opposite of the inbox tab.
  return node(r,
              fmt::format("{} channels, current workspace",
                          ws ? std::string_view(ws->name) : "Current workspace"),
              role::kTab, !v.inbox_mode);
}

// A category heading: expands or collapses its channels.
std::optional<SyntheticAccessNode> category_node(const ControlView& v, const HitRegion& r,
                                                 std::string_view id) {
  const Category* cat = v.find_category(id);
  // The label names the action a press performs. A collapsed category reads "Expand X" with state
  // off. An expanded or unknown one reads "Collapse X" or "Collapse category" with state on.
  if (cat && cat->collapsed) return node(r, "Expand " + cat->name, role::kToggleButton, false);
  return node(r, "Collapse " + (cat ? cat->name : std::string("category")), role::kToggleButton,
              true);
}

// A reaction chip: toggled while the local person is among its reactors.
std::optional<SyntheticAccessNode> reaction_node(const ControlView& v, const HitRegion& r,
                                                 const ctl::Reaction& c) {
  bool mine = false;
  if (const Message* m = v.find_message(c.msg)) {
    for (const ReactionGroup& g : m->reactions) {
      // Only the first group with this emoji is checked; the break stops the scan there.
      if (g.emoji != c.emoji) continue;
      for (const std::string& u : g.users) mine = mine || u == v.local_user;
      break;
    }
  }
  return node(r, fmt::format("{} {} reaction", mine ? "Remove" : "Add", c.emoji),
              role::kToggleButton, mine);
}

// The message itself: what keyboard focus and the menu key reach.
std::optional<SyntheticAccessNode> message_node(const ControlView& v, const HitRegion& r,
                                                std::string_view id) {
  const Message* m = v.find_message(id);
  // A message missing from the view gets no node.
  if (!m) return std::nullopt;
  return node(r, message_label(v, *m), role::kListItem);
}

}  // namespace

// Returns nothing for the call drag handle and Dismiss regions, and for channels or messages the
// view cannot find.
std::optional<SyntheticAccessNode> control_label(const ControlView& v, const HitRegion& r) {
  using Result = std::optional<SyntheticAccessNode>;
  return std::visit(
      zarn::Overloaded{
          [&](const ctl::Inbox&) -> Result { return inbox_node(v, r); },
          [&](const ctl::CurrentContext&) -> Result { return context_node(v, r); },
          [&](const ctl::Channel& c) -> Result { return channel_node(v, r, c.id); },
          [&](const ctl::VoiceChannel& c) -> Result { return channel_node(v, r, c.id); },
          [&](const ctl::CategoryToggle& c) -> Result { return category_node(v, r, c.id); },
          [&](const ctl::AddChannel&) -> Result { return node(r, "Add channel", role::kButton); },
          [&](const ctl::AddCategory&) -> Result { return node(r, "Add category", role::kButton); },
          [&](const ctl::FocusRename&) -> Result {
            return node(r, "Rename field", role::kTextField);
          },
          [&](const ctl::Reaction& c) -> Result { return reaction_node(v, r, c); },
          [&](const ctl::AddReaction&) -> Result { return node(r, "Add reaction", role::kButton); },
          [&](const ctl::OpenThread&) -> Result {
            return node(r, "Open message thread", role::kButton);
          },
          [&](const ctl::EditHistory&) -> Result {
            return node(r, "Show edit history", role::kButton);
          },
          [&](const ctl::MessageMenu& c) -> Result { return message_node(v, r, c.msg); },
          [&](const ctl::EditSave&) -> Result {
            return node(r, "Save message edit", role::kButton);
          },
          [&](const ctl::EditCancel&) -> Result {
            return node(r, "Cancel message edit", role::kButton);
          },
          [&](const ctl::FocusEdit&) -> Result {
            return node(r, "Edit message", role::kMultilineTextField);
          },
          [&](const ctl::EmojiChoice& c) -> Result {
            return node(r, "Choose " + c.emoji, role::kButton);
          },
          [&](const ctl::FocusMain&) -> Result {
            return node(r, "Message composer", role::kMultilineTextField);
          },
          [&](const ctl::FocusThread&) -> Result {
            return node(r, "Thread reply composer", role::kMultilineTextField);
          },
          [&](const ctl::Send&) -> Result { return node(r, "Send message", role::kButton); },
          [&](const ctl::JumpToLatest&) -> Result {
            return node(r, "Jump to latest message", role::kButton);
          },
          [&](const ctl::ComposerEmoji&) -> Result {
            return node(r, "Insert emoji", role::kButton);
          },
          [&](const ctl::Attach&) -> Result {
            return node(r, "Attach a workspace file", role::kButton);
          },
          [&](const ctl::AttachPick& c) -> Result {
            // Shows only the file's last path part, e.g. "Attach a.txt" for "docs/a.txt".
            return node(r, fmt::format("Attach {}", file_name_of(c.path)), role::kButton);
          },
          [&](const ctl::StartCall&) -> Result {
            return node(r, "Start or open call", role::kButton);
          },
          [&](const ctl::CloseThread&) -> Result { return node(r, "Close thread", role::kButton); },
          [&](const ctl::CallDragHandle&) -> Result { return std::nullopt; },
          [&](const ctl::CallParticipantsToggle&) -> Result {
            // The call toggles mirror the view's flags, e.g. the mute button reads as on while
            // v.muted is set.
            return node(r, "Show call participants", role::kToggleButton, v.participants_open);
          },
          [&](const ctl::CallMute&) -> Result {
            return node(r, "Mute microphone", role::kToggleButton, v.muted);
          },
          [&](const ctl::CallDeafen&) -> Result {
            return node(r, "Deafen call audio", role::kToggleButton, v.deafened);
          },
          [&](const ctl::CallAudioOnly&) -> Result {
            return node(r, "Turn camera off", role::kToggleButton, v.camera_off);
          },
          [&](const ctl::CallShareScreen&) -> Result {
            return node(r, "Share screen", role::kToggleButton, v.sharing_screen);
          },
          [&](const ctl::CallExpand&) -> Result {
            // A plain button that still reports v.expanded as its state.
            return node(r, "Expand or restore call", role::kButton, v.expanded);
          },
          [&](const ctl::CallLeave&) -> Result { return node(r, "Leave call", role::kButton); },
          [&](const ctl::ToggleLeftFlap&) -> Result {
            return node(r, "Show conversation navigation", role::kButton);
          },
          [&](const ctl::ToggleRightFlap&) -> Result {
            return node(r, "Show people or thread", role::kButton);
          },
          [&](const ctl::Dismiss&) -> Result { return std::nullopt; },
      },
      r.control);
}

}  // namespace chat
