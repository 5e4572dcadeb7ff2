#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chat {

// New ids: a kind prefix and the 32 lowercase hexadecimal digits of a random
// version-4 UUID from the system's random source ("m_...", "c_...", "cat_...").
std::string new_message_id();
std::string new_channel_id();
std::string new_category_id();
// The 32 digits alone, for other makers that use the same form.
std::string new_uuid_simple();

// The id syntax: 1 to 256 bytes, each an ASCII letter or digit or one of - . : _
bool is_valid_id(std::string_view text);

// A message id's stricter syntax: 1 to 128 bytes, each an ASCII letter or
// digit, '-' or '_'.
inline constexpr std::size_t kMaxMessageIdBytes = 128;
bool is_valid_message_id(std::string_view text);

}  // namespace chat
