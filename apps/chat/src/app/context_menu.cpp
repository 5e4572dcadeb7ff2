/*
 * Describes and applies the chat screen's right-click menus. A kind's label, icon and destructive
 * flag come from a table row picked by the kind's numeric value, and open_context_menu turns a
 * list of kinds into an open toolkit menu. menu_for_control chooses the target and kinds from the
 * control that was clicked. The chosen item then goes through apply_menu_item, which passes
 * channel targets to apply_channel_menu_item. Both paths snapshot the selection before acting,
 * then call cancel_edit_if_moved with that snapshot and finish with sync_composer.
 */
#include "app/context_menu.hpp"

#include "app/chat_app.hpp"
#include "app/commands.hpp"
#include "dispatch/dispatch.hpp"
#include "model/ids.hpp"
#include "ui/context_menu.hpp"

namespace chat {

namespace {

namespace icon = zarn_ui::icon;

// One row of kItems: what the toolkit shows for a kind, and whether it is drawn as destructive.
struct ItemInfo {
  std::string_view label;
  bool destructive;
  std::uint16_t icon;
};

// Rows are looked up by the numeric value of MenuItemKind, so row order must follow the enum's
// order. A new kind needs its row at the matching position.
constexpr ItemInfo kItems[] = {
    {"Rename", false, icon::kEdit},
    {"Delete", true, icon::kTrash},
    {"Move up", false, icon::kArrowUp},
    {"Move down", false, icon::kArrowDown},
    {"New text channel", false, icon::kAdd},
    {"New voice channel", false, icon::kAdd},
    {"New category", false, icon::kAdd},
    {"Collapse / expand", false, icon::kArrowDown},
    {"Archive / unarchive", false, icon::kArchive},
    {"Edit message", false, icon::kEdit},
    {"Pin / unpin", false, icon::kPin},
    {"Delete message", true, icon::kTrash},
    {"Reply in thread", false, icon::kNone},
    {"Add reaction", false, icon::kAdd},
};

// No bounds check: the cast value is used directly as the array index.
const ItemInfo& info(MenuItemKind kind) {
  return kItems[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string_view menu_item_label(MenuItemKind kind) {
  return info(kind).label;
}
std::uint16_t menu_item_icon(MenuItemKind kind) {
  return info(kind).icon;
}
bool menu_item_destructive(MenuItemKind kind) {
  return info(kind).destructive;
}

ContextMenuState open_context_menu(MenuTarget target, std::vector<MenuItemKind> kinds, Rect bounds,
                                   Point anchor) {
  // Items are pushed in the order of `kinds`, so toolkit item i and state.kinds[i] name the same
  // kind.
  ContextMenuState state{zarn_ui::ContextMenu(), std::move(target), std::move(kinds)};
  for (MenuItemKind kind : state.kinds) {
    state.menu.push(zarn_ui::MenuItem{std::string(menu_item_label(kind)), menu_item_icon(kind),
                                      menu_item_destructive(kind)});
  }
  // With empty bounds the menu opens unclamped at the anchor and may run past the window edge.
  if (!bounds.is_empty()) {
    state.menu.open_at_clamped(anchor, bounds);
  } else {
    state.menu.open_at(anchor);
  }
  return state;
}

std::vector<MenuItemKind> message_menu_items(const ChatApp& app, std::string_view msg) {
  using K = MenuItemKind;
  std::vector<K> kinds;
  // A message that is not found, or that has another author, gets only the two items that change
  // nothing, e.g. [ReplyInThread, AddReaction].
  const Message* m = find_message(app, msg);
  if (m != nullptr && m->author == app.local_person.id) {
    kinds = {K::EditMessage, K::PinUnpin, K::DeleteMessage};
  }
  kinds.push_back(K::ReplyInThread);
  kinds.push_back(K::AddReaction);
  return kinds;
}

Point message_anchor(const ChatApp& app, std::string_view msg) {
  // The first MessageMenu region for this message wins. The anchor sits 70 units right of its left
  // edge and 4 below its bottom, e.g. a rect from x0=100 to y1=300 gives (170, 304).
  for (const HitRegion& r : app.hit_regions) {
    const auto* menu = std::get_if<ctl::MessageMenu>(&r.control);
    if (menu != nullptr && menu->msg == msg) return Point{r.rect.x0 + 70.0, r.rect.y1 + 4.0};
  }
  return app.pointer;
}

bool menu_item_writes(MenuItemKind kind) {
  return kind != MenuItemKind::ReplyInThread && kind != MenuItemKind::AddReaction;
}

MenuChoice menu_for_control(const ChatApp& app, const ChatControl& control) {
  using K = MenuItemKind;
  // A category toggle and a category's add-channel button open the same category menu.
  const std::vector<K> category_items = {K::NewTextChannel, K::NewVoiceChannel, K::Rename,
                                         K::CollapseExpand, K::Delete};
  if (const auto* c = std::get_if<ctl::Channel>(&control)) {
    return {menu::Channel{c->id},
            {K::Delete, K::ArchiveUnarchive, K::Rename, K::MoveUp, K::MoveDown}};
  }
  if (const auto* c = std::get_if<ctl::VoiceChannel>(&control)) {
    return {menu::Channel{c->id},
            {K::Delete, K::ArchiveUnarchive, K::Rename, K::MoveUp, K::MoveDown}};
  }
  if (const auto* c = std::get_if<ctl::CategoryToggle>(&control)) {
    return {menu::Category{c->id}, category_items};
  }
  if (const auto* c = std::get_if<ctl::AddChannel>(&control)) {
    return {menu::Category{c->category}, category_items};
  }
  if (const auto* c = std::get_if<ctl::MessageMenu>(&control)) {
    return {menu::Message{c->msg}, message_menu_items(app, c->msg)};
  }
  // Any other control, including an empty spot, opens the current workspace's menu, which has only
  // "New category".
  return {menu::Workspace{app.current_workspace}, {K::NewCategory}};
}

void ChatApp::apply_menu_item(const MenuTarget& target, MenuItemKind kind, WorkspaceDoc& doc) {
  using K = MenuItemKind;
  clear_refusal();
  // Snapshot for cancel_edit_if_moved at the end; channel targets take their own snapshot in
  // apply_channel_menu_item.
  const SelectionMark before = SelectionMark::of(*this);
  if (const auto* t = std::get_if<menu::Channel>(&target)) {
    apply_channel_menu_item(t->id, kind, doc);
    return;
  }
  if (const auto* c = std::get_if<menu::Category>(&target)) {
    switch (kind) {
      case K::Rename:
        begin_rename(RenameTarget::category(c->id));
        break;
      case K::Delete:
        dispatch_chat_action(*this, doc, delete_category_action(c->id));
        break;
      case K::NewTextChannel:
      case K::NewVoiceChannel: {
        // Voice channels start as "New Voice" and text channels as "new-channel"; the id is minted
        // here so the rename below can name the channel.
        const bool voice = kind == K::NewVoiceChannel;
        std::string id = new_channel_id();
        dispatch_chat_action(
            *this, doc,
            create_channel_action(current_workspace, c->id, id, voice ? "New Voice" : "new-channel",
                                  voice ? ChannelKind::Voice : ChannelKind::Text));
        // The rename starts from the new channel's name in the view lists.
        sync_composer(doc);
        begin_rename(RenameTarget::channel(std::move(id)));
        break;
      }
      case K::CollapseExpand: {
        const Category* cat = find_category(*this, c->id);
        // Toggles the stored flag; an unknown category is collapsed.
        dispatch_chat_action(*this, doc,
                             collapse_category_action(c->id, cat ? !cat->collapsed : true));
        break;
      }
      default:
        break;
    }
  } else if (const auto* m = std::get_if<menu::Message>(&target)) {
    switch (kind) {
      case K::EditMessage:
        begin_edit_message(m->id);
        break;
      case K::PinUnpin: {
        const Message* msg = find_message(*this, m->id);
        dispatch_chat_action(*this, doc,
                             pin_message_action(current_channel, m->id, msg ? !msg->pinned : true));
        break;
      }
      case K::DeleteMessage:
        dispatch_chat_action(*this, doc, delete_message_action(current_channel, m->id));
        break;
      case K::ReplyInThread:
        // The right flap override is set only when the thread changes; replying again in the open
        // thread just refocuses it.
        if (open_thread != m->id) {
          open_thread = m->id;
          right_flap.user_override = true;
        }
        thread_focus = true;
        // From the keyboard, typing goes on in the thread's composer.
        if (focused_synthetic_node || focused_synthetic_id) {
          focus_composer_in_use();
        } else {
          refocus();
        }
        break;
      case K::AddReaction:
        // The menu is closed before the picker opens, so only one popover is showing.
        context_menu.reset();
        emoji_picker_open = true;
        emoji_picker_target = m->id;
        emoji_picker_anchor = message_anchor(*this, m->id);
        break;
      default:
        break;
    }
  } else if (const auto* ws = std::get_if<menu::Workspace>(&target)) {
    if (kind == K::NewCategory) {
      // Same flow as a new channel: create, sync so the view lists hold the new category, then
      // start renaming it.
      std::string id = new_category_id();
      dispatch_chat_action(*this, doc, create_category_action(ws->id, id, "New Category"));
      sync_composer(doc);
      begin_rename(RenameTarget::category(std::move(id)));
    }
  }
  // Ends an edit in progress if this command moved to another workspace or channel since `before`.
  cancel_edit_if_moved(before);
  sync_composer(doc);
}

void ChatApp::apply_channel_menu_item(std::string_view channel_id, MenuItemKind kind,
                                      WorkspaceDoc& doc) {
  using K = MenuItemKind;
  const SelectionMark before = SelectionMark::of(*this);
  const std::string id(channel_id);
  switch (kind) {
    case K::Rename:
      begin_rename(RenameTarget::channel(id));
      break;
    case K::Delete:
      dispatch_chat_action(*this, doc, delete_channel_action(id));
      // Deleting the open channel leaves no channel selected.
      if (current_channel == id) current_channel.clear();
      break;
    case K::MoveUp:
    case K::MoveDown:
      dispatch_chat_action(*this, doc, reorder_channel_action(id, kind == K::MoveUp));
      break;
    case K::ArchiveUnarchive: {
      const ChannelEntry* ch = find_channel(*this, id);
      // Toggles the archived flag; a channel that is not found gets archived.
      const bool archive = ch ? !ch->archived : true;
      dispatch_chat_action(*this, doc, archive_channel_action(id, archive));
      // Only archiving deselects the open channel; unarchiving keeps the selection.
      if (archive && current_channel == id) current_channel.clear();
      break;
    }
    default:
      break;
  }
  cancel_edit_if_moved(before);
  sync_composer(doc);
}

}  // namespace chat
