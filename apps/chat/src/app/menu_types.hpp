#pragma once

// The targets and items of the chat screen's context menus, as the
// application state keeps them while a menu is open. Building, opening and
// running the menus lives in context_menu.*.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace chat {

namespace menu {
struct Channel {
  std::string id;
  friend bool operator==(const Channel&, const Channel&) = default;
};
struct Category {
  std::string id;
  friend bool operator==(const Category&, const Category&) = default;
};
struct Message {
  std::string id;
  friend bool operator==(const Message&, const Message&) = default;
};
struct Workspace {
  std::string id;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
}  // namespace menu

// What a context menu acts on, in this order: channel, category, message,
// workspace.
using MenuTarget = std::variant<menu::Channel, menu::Category, menu::Message, menu::Workspace>;

// The menu items; the value is the item's code.
enum class MenuItemKind : std::uint8_t {
  Rename = 0,
  Delete = 1,
  MoveUp = 2,
  MoveDown = 3,
  NewTextChannel = 4,
  NewVoiceChannel = 5,
  NewCategory = 6,
  CollapseExpand = 7,
  ArchiveUnarchive = 8,
  EditMessage = 9,
  PinUnpin = 10,
  DeleteMessage = 11,
  // Offered on every message, so that a first reply or reaction can start
  // anywhere.
  ReplyInThread = 12,
  AddReaction = 13,
};

}  // namespace chat
