#pragma once

// Accessibility records: the tree a widget exposes and the semantic actions
// assistive technology (or tests) perform on it. There is no bridge to a
// desktop accessibility bus; tests read the tree directly.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/geom.hpp"

namespace zarn_ui {

// Role codes.
namespace role {
inline constexpr u8 kUnknown = 0;
inline constexpr u8 kRoot = 2;
inline constexpr u8 kTab = 6;
inline constexpr u8 kList = 8;
inline constexpr u8 kListItem = 9;
inline constexpr u8 kButton = 17;
inline constexpr u8 kToggleButton = 18;
inline constexpr u8 kTextField = 25;
inline constexpr u8 kMultilineTextField = 26;
inline constexpr u8 kHeading = 34;
inline constexpr u8 kMenu = 40;
inline constexpr u8 kMenuItem = 41;
inline constexpr u8 kImage = 50;
}  // namespace role

// Semantic action codes.
namespace semantic {
inline constexpr u8 kActivate = 0;       // click / default action
inline constexpr u8 kPress = 1;          // press a control
inline constexpr u8 kFocusActivate = 2;  // activate a text field (focus it)
inline constexpr u8 kFocus = 3;
inline constexpr u8 kScrollIntoView = 4;
inline constexpr u8 kShowMenu = 5;
inline constexpr u8 kDismiss = 6;
inline constexpr u8 kSetValue = 7;          // carries the new text
inline constexpr u8 kReplaceSelection = 8;  // carries a text
inline constexpr u8 kNamedAction = 9;       // carries the name of one of the node's actions
}  // namespace semantic

struct SemanticAction {
  u8 code = semantic::kActivate;
  std::optional<std::string> text;
  friend bool operator==(const SemanticAction&, const SemanticAction&) = default;
};

struct TextSelection {
  std::size_t start = 0;  // UTF-8 byte offsets
  std::size_t end = 0;
  friend bool operator==(const TextSelection&, const TextSelection&) = default;
};

struct AccessNode {
  u8 role = role::kUnknown;
  u8 level = 0;  // heading level
  std::string label;
  u64 key = 0;
  std::string identifier;  // automation id
  std::string description;
  std::optional<std::string> value;
  std::optional<TextSelection> selection;
  std::optional<Rect> bounds;
  std::optional<std::size_t> synthetic_index;
  bool focused = false;
  bool selected = false;
  std::optional<bool> toggled;
  // Further actions the node offers, by name (performed with
  // semantic::kNamedAction and the name as its text).
  std::vector<std::string> actions;
  std::vector<AccessNode> children;

  AccessNode with_children(std::vector<AccessNode> kids) && {
    children = std::move(kids);
    return std::move(*this);
  }
  AccessNode with_children(std::vector<AccessNode> kids) const& {
    AccessNode n = *this;
    n.children = std::move(kids);
    return n;
  }
  // Depth-first search by identifier.
  const AccessNode* find(std::string_view id) const {
    if (identifier == id) return this;
    for (const AccessNode& c : children) {
      if (const AccessNode* f = c.find(id)) return f;
    }
    return nullptr;
  }
};

}  // namespace zarn_ui
