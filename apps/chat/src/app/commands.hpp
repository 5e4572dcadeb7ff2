#pragma once

// Helpers of the commands (the commands themselves are ChatApp members,
// defined in commands.cpp).

#include <optional>
#include <string>
#include <string_view>

namespace chat {

class ChatApp;

// Where the user is, taken before a command runs: an edit in progress belongs
// to its message and ends when the user moves to another workspace or
// channel (opening or closing a thread keeps it).
struct SelectionMark {
  std::string workspace;
  std::string channel;
  std::optional<std::string> thread;
  static SelectionMark of(const ChatApp& app);
};

}  // namespace chat
