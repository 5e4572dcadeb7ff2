#pragma once

// Accessibility of the chat screen: the labelled controls (synthetic nodes),
// the node keys and the labels read from the application's view lists. The
// tree and the semantic actions are ChatApp members (access.cpp).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "app/controls.hpp"

namespace chat {

class ChatApp;

// The identifier of a message's node: this prefix and the message id.
inline constexpr std::string_view kMessageNodePrefix = "chat.message:";

// 64-bit FNV-1a over the texts, each text's bytes followed by one 0xff byte.
std::uint64_t node_key(std::initializer_list<std::string_view> texts);

// What the control labels read of the application.
ControlView control_view(const ChatApp& app);
// The labelled form of a region over the application's current view lists.
std::optional<SyntheticAccessNode> control_label(const ChatApp& app, const HitRegion& region);

}  // namespace chat
