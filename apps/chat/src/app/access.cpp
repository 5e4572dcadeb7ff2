/*
 * Builds the chat screen's accessibility tree and carries out assistive-technology actions on it.
 * The labelled controls come from the last draw's hit regions: control_label turns each region
 * into a node over one ControlView snapshot, and duplicates are dropped by control id.
 * accessibility() places those controls, the conversation heading, a list of top-level messages
 * (their menu items exposed as named actions) and the open context menu under one root.
 * perform_semantic_action routes by node id in a fixed order: context-menu items first, then
 * message nodes by kMessageNodePrefix, then synthetic controls matched by the same control_id that
 * named them. Writes pass the workspace-edit gate before they reach the document.
 */
#include "app/access.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "app/chat_app.hpp"
#include "app/commands.hpp"
#include "app/context_menu.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "doc/readers.hpp"

namespace chat {

namespace {

using zarn_ui::AccessNode;
namespace role = zarn_ui::role;
namespace semantic = zarn_ui::semantic;

// Maps a focus control to the text field it stands for. Any other control gets null, so
// accessibility() sets no value or selection on its node.
const zarn_ui::TextInput* field_of(const ChatApp& app, const ChatControl& c) {
  if (holds<ctl::FocusMain>(c)) return &app.composer;
  if (holds<ctl::FocusThread>(c)) return &app.thread_composer;
  if (holds<ctl::FocusEdit>(c)) return &app.edit_field;
  if (holds<ctl::FocusRename>(c)) return &app.rename_field;
  return nullptr;
}

}  // namespace

// Each text is followed by a 0xff byte, which valid UTF-8 never contains, so {"ab","c"} and
// {"a","bc"} give different keys. The texts are hashed in order, so their order changes the key.
std::uint64_t node_key(std::initializer_list<std::string_view> texts) {
  zarn::Fnv1a64 h;
  for (std::string_view t : texts) {
    h.add(t);
    h.add_byte(0xff);
  }
  return h.value;
}

// Channel rows hold the address of each app.channels entry, so the view stays valid only while
// that vector is unchanged; the call flags come from app.call.
ControlView control_view(const ChatApp& app) {
  ControlView v;
  v.workspaces = app.workspaces;
  v.channels.reserve(app.channels.size());
  for (const ChannelEntry& ch : app.channels) v.channels.push_back(ChannelRow{&ch, ch.unread});
  v.categories = app.categories;
  v.messages = app.messages;
  v.people = app.people;
  v.context_workspace = app.context_workspace;
  v.current_channel = app.current_channel;
  v.local_user = app.local_person.id;
  v.inbox_mode = app.inbox_mode;
  v.participants_open = app.call.participants_open;
  v.muted = app.call.muted;
  v.deafened = app.call.deafened;
  v.camera_off = app.call.camera_off;
  v.sharing_screen = app.call.sharing_screen;
  v.expanded = app.call.expanded;
  return v;
}

// Builds a fresh view on every call; synthetic_access_nodes builds one view and reuses it for all
// regions.
std::optional<SyntheticAccessNode> control_label(const ChatApp& app, const HitRegion& region) {
  return control_label(control_view(app), region);
}

// Uses the hit regions recorded by the last draw.
std::vector<SyntheticAccessNode> ChatApp::synthetic_access_nodes() const {
  return synthetic_access_nodes(hit_regions);
}

// Regions are walked in draw order, and only the first labelled node for each control id is kept.
// A control drawn twice appears once, at its first position, and regions with no label are
// skipped. Node indices therefore follow first appearance.
std::vector<SyntheticAccessNode> ChatApp::synthetic_access_nodes(
    std::span<const HitRegion> regions) const {
  const ControlView view = control_view(*this);
  std::vector<SyntheticAccessNode> nodes;
  std::unordered_set<std::string> ids;
  for (const HitRegion& region : regions) {
    std::optional<SyntheticAccessNode> node = control_label(view, region);
    if (!node) continue;
    if (!ids.insert(control_id(node->control)).second) continue;
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

// The key comes from the message id and a fixed tag, so a message keeps its key across rebuilds.
// The prefixed identifier lets perform_semantic_action route actions back to the message.
AccessNode ChatApp::message_access_node(const Message& m) const {
  AccessNode node;
  node.role = role::kListItem;
  node.label = message_label(control_view(*this), m);
  node.key = node_key({m.id, "message"});
  node.identifier = std::string(kMessageNodePrefix) + m.id;
  // The items of the message's menu.
  for (MenuItemKind kind : message_menu_items(*this, m.id)) {
    // perform_semantic_action finds the item again by comparing this label with the action's text,
    // so labels double as action names.
    node.actions.emplace_back(menu_item_label(kind));
  }
  return node;
}

// Top-level order: synthetic controls in walk order, the heading when a current channel is listed,
// the message list, then the open context menu. A tree is returned in every case.
std::optional<AccessNode> ChatApp::accessibility() const {
  std::vector<AccessNode> children;
  const std::vector<SyntheticAccessNode> nodes = synthetic_access_nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SyntheticAccessNode& s = nodes[i];
    AccessNode n;
    n.role = s.role;
    n.label = s.label;
    n.identifier = control_id(s.control);
    n.key = node_key({n.identifier});
    n.bounds = s.rect;
    // The index is the position in the nodes vector, which is what focused_synthetic_node is
    // compared against.
    n.synthetic_index = i;
    n.focused = focused_synthetic_node == i;
    // state is read as selection for tabs and list items and as the toggle for toggle buttons;
    // other roles ignore it.
    if (s.role == role::kTab || s.role == role::kListItem) {
      n.selected = s.state != 0;
    } else if (s.role == role::kToggleButton) {
      n.toggled = s.state != 0;
    }
    if (holds<ctl::FocusMain>(s.control) || holds<ctl::FocusThread>(s.control)) {
      // The status line, for those who do not see it.
      if (auto status = shown()) n.description = status->text;
    }
    if (const zarn_ui::TextInput* field = field_of(*this, s.control)) {
      n.value = field->text();
      // With no selection, the caret is reported as an empty selection at the cursor position.
      if (auto range = field->selection_range_public()) {
        n.selection = zarn_ui::TextSelection{range->first, range->second};
      } else {
        n.selection = zarn_ui::TextSelection{field->cursor_pos(), field->cursor_pos()};
      }
    }
    children.push_back(std::move(n));
  }

  // No heading when current_channel names no listed channel.
  if (const ChannelEntry* ch = find_channel(*this, current_channel)) {
    AccessNode heading;
    heading.role = role::kHeading;
    heading.level = 1;
    heading.label = fmt::format("{} {}", channel_prefix(*ch), ch->name);
    heading.bounds = header_rect(*this);
    heading.key = node_key({"conversation-heading", ch->id});
    // A blank topic leaves the description unset rather than empty.
    if (!zarn::utf8::is_blank(ch->topic)) heading.description = ch->topic;
    children.push_back(std::move(heading));
  }

  AccessNode list;
  list.role = role::kList;
  list.label = "Messages";
  list.key = node_key({"message-list"});
  // Only root messages are listed; replies, which have a parent, stay out of the main list.
  for (const Message& m : messages) {
    if (!m.parent) list.children.push_back(message_access_node(m));
  }
  children.push_back(std::move(list));

  // The menu adds a subtree only when it reports one.
  if (context_menu) {
    if (auto menu = context_menu->menu.accessibility()) children.push_back(std::move(*menu));
  }

  AccessNode root;
  root.role = role::kRoot;
  root.label = "Chat";
  root.description = inbox_mode ? "Inbox: conversations across Zarn workspaces"
                                : "Channels in the current Zarn workspace";
  return std::move(root).with_children(std::move(children));
}

// Returns whether the action was taken. The prefixes are checked before the synthetic controls, so
// a context-menu or message id never reaches the control search.
bool ChatApp::perform_semantic_action(std::string_view node_id,
                                      const zarn_ui::SemanticAction& action, WorkspaceDoc& doc) {
  if (node_id.starts_with(zarn_ui::kContextMenuItemPrefix)) {
    if (!context_menu) return false;
    const zarn_ui::MenuActionResult result =
        context_menu->menu.perform_semantic_action(node_id, action);
    // The target and kinds are copied out because the next line may reset the menu state that
    // holds them.
    MenuTarget target = context_menu->target;
    std::vector<MenuItemKind> kinds = context_menu->kinds;
    if (!context_menu->menu.is_open()) context_menu.reset();
    // No item was chosen, so the result is whether the menu itself performed the action.
    if (!result.chosen_index) return result.performed;
    // The index is checked against the copied kinds. A writing item is applied only when the
    // workspace may be edited, yet the action still counts as performed.
    if (*result.chosen_index < kinds.size() &&
        (can_edit_workspace() || !menu_item_writes(kinds[*result.chosen_index]))) {
      apply_menu_item(target, kinds[*result.chosen_index], doc);
    }
    return true;
  }

  if (node_id.starts_with(kMessageNodePrefix)) {
    // The message id is the text after the prefix; an unknown id fails the action.
    const std::string msg(node_id.substr(kMessageNodePrefix.size()));
    if (find_message(*this, msg) == nullptr) return false;
    if (action.code == semantic::kShowMenu) {
      MenuChoice choice = menu_for_control(*this, ctl::MessageMenu{msg});
      context_menu = open_context_menu(std::move(choice.target), std::move(choice.kinds), own_rect,
                                       message_anchor(*this, msg));
      return true;
    }
    // Other actions must be named. The name is matched against the labels message_access_node
    // exposed, and the first match wins. A write refused by the gate still counts as handled.
    if (action.code != semantic::kNamedAction || !action.text) return false;
    for (MenuItemKind kind : message_menu_items(*this, msg)) {
      if (menu_item_label(kind) != *action.text) continue;
      context_menu.reset();
      if (can_edit_workspace() || !menu_item_writes(kind)) {
        apply_menu_item(menu::Message{msg}, kind, doc);
      }
      return true;
    }
    return false;
  }

  // Controls are rebuilt and matched by control id, the same id accessibility() gave them. A
  // control the last draw did not produce is not found, and the action fails.
  const std::vector<SyntheticAccessNode> nodes = synthetic_access_nodes();
  const SyntheticAccessNode* node = nullptr;
  for (const SyntheticAccessNode& n : nodes) {
    if (control_id(n.control) == node_id) {
      node = &n;
      break;
    }
  }
  if (node == nullptr) return false;
  const bool field = is_text_field_control(node->control);
  const std::uint8_t code = action.code;

  // Each branch lets its field apply the action, clears the field's dirty flag and refocuses. If
  // the field rejects the action, nothing else happens.
  if (field && (code == semantic::kSetValue || code == semantic::kReplaceSelection)) {
    const ChatControl& c = node->control;
    if (holds<ctl::FocusMain>(c)) {
      // Drafts are workspace content: a view-only workspace takes no typing.
      if (!can_edit_workspace()) return false;
      // Clearing thread_focus makes refocus give the focus to the main composer.
      thread_focus = false;
      if (!composer.perform_action(action)) return false;
      (void)composer.take_dirty();
      // The draft is stored under the current channel; sync_composer then rebuilds the view from
      // the document.
      set_draft(doc, current_channel, composer.text());
      sync_composer(doc);
      refocus();
      return true;
    }
    if (holds<ctl::FocusThread>(c)) {
      if (!open_thread || !can_edit_workspace()) return false;
      thread_focus = true;
      if (!thread_composer.perform_action(action)) return false;
      (void)thread_composer.take_dirty();
      // Without a thread draft key, the text stays only in the field.
      if (auto key = thread_draft_key()) set_draft(doc, *key, thread_composer.text());
      sync_composer(doc);
      refocus();
      return true;
    }
    if (holds<ctl::FocusEdit>(c)) {
      // Edit and rename text is not a draft: the gate is not checked here and nothing is written
      // to the document.
      if (!edit_target || !edit_field.perform_action(action)) return false;
      (void)edit_field.take_dirty();
      refocus();
      return true;
    }
    if (holds<ctl::FocusRename>(c)) {
      if (!rename_target || !rename_field.perform_action(action)) return false;
      (void)rename_field.take_dirty();
      refocus();
      return true;
    }
    return false;
  }
  // Text fields activate on kActivate or kFocusActivate, and other controls on kActivate or
  // kPress; anything else is refused. Activation runs the control's command with the lent
  // document.
  const bool activates = field ? (code == semantic::kActivate || code == semantic::kFocusActivate)
                               : (code == semantic::kActivate || code == semantic::kPress);
  if (!activates) return false;
  apply_ui_command(node->control, doc);
  return true;
}

}  // namespace chat
