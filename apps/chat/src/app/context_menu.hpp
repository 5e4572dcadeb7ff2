#pragma once

// The right-click menus of the chat screen: which target and items a control
// opens, the items' labels and icons, and opening the toolkit menu.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/controls.hpp"
#include "app/menu_types.hpp"

namespace chat {

class ChatApp;
struct ContextMenuState;

std::string_view menu_item_label(MenuItemKind kind);
std::uint16_t menu_item_icon(MenuItemKind kind);
bool menu_item_destructive(MenuItemKind kind);

// Builds the toolkit menu with one item per kind and opens it at `anchor`,
// kept inside `bounds` when they are not empty.
ContextMenuState open_context_menu(MenuTarget target, std::vector<MenuItemKind> kinds, Rect bounds,
                                   Point anchor);

struct MenuChoice {
  MenuTarget target;
  std::vector<MenuItemKind> kinds;
};

// The target and items of the menu a right click on `control` opens. "Edit
// message", "Pin / unpin" and "Delete message" are offered only on the local
// user's own messages; "Reply in thread" and "Add reaction" on every message.
MenuChoice menu_for_control(const ChatApp& app, const ChatControl& control);
// The items of a message's menu.
std::vector<MenuItemKind> message_menu_items(const ChatApp& app, std::string_view msg);
// False for the items that change no workspace content (they run also where
// the workspace is view-only).
bool menu_item_writes(MenuItemKind kind);
// Where a popover for the message opens: under its drawn body, else at the
// pointer.
Point message_anchor(const ChatApp& app, std::string_view msg);

}  // namespace chat
