#pragma once

// Mention detection: turns "@Display Name" in a message text into the
// Mention list that goes with the message.

#include <string>
#include <string_view>
#include <vector>

#include "doc/model_types.hpp"

namespace chat {

// A person a mention may name.
struct KnownPerson {
  std::string id;
  std::string name;
  bool is_agent = false;
};

// The mentions in `text`, in text order. An "@" counts at the start of the
// text or after white space; the longest known name that follows it, compared
// without case and ending at the end of the text or at a character that is not
// a letter or digit, makes the mention (start: byte offset of the "@"; len:
// bytes of the "@" and the name).
std::vector<Mention> detect_mentions(std::string_view text, const std::vector<KnownPerson>& people);

}  // namespace chat
