#pragma once

// Helpers of the commands (the commands themselves are ChatApp members,
// defined in commands.cpp).

#include <optional>
#include <string>
#include <string_view>

namespace chat {

class ChatApp;

// True when the text is empty or only white space.
bool is_blank(std::string_view text);
// The text without white space at either end.
std::string_view trim_space(std::string_view text);

// Where the user is, taken before a command runs: an edit in progress belongs
// to its message and ends when the user moves to another workspace, channel
// or thread.
struct SelectionMark {
  std::string workspace;
  std::string channel;
  std::optional<std::string> thread;
  static SelectionMark of(const ChatApp& app);
};

}  // namespace chat
