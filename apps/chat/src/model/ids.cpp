/*
 * Makes kind-prefixed random identifiers and checks two identifier syntaxes, a general one and a
 * stricter one for message ids.
 */
#include "model/ids.hpp"

#include <array>
#include <cstdint>

#include "base/hex.hpp"
#include "base/random.hpp"

namespace chat {

std::string new_uuid_simple() {
  auto b = zarn::random_array<16>();
  // Keeps the low four bits and sets the high four to 4; for example, 0xA7 becomes 0x47.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to binary 10; for example, 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  return zarn::hex_lower(b);
}

std::string new_message_id() {
  return "m_" + new_uuid_simple();
}
std::string new_channel_id() {
  return "c_" + new_uuid_simple();
}
std::string new_category_id() {
  return "cat_" + new_uuid_simple();
}

namespace {

bool is_letter_digit_dash_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool is_valid_id(std::string_view text) {
  // The byte length is checked before the scan, so an empty or over-long text fails without
  // looking at its characters.
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    if (!is_letter_digit_dash_or_underscore(c) && c != '.' && c != ':') return false;
  }
  return true;
}

bool is_valid_message_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxMessageIdBytes) return false;
  for (char c : text) {
    // Unlike is_valid_id, '.' and ':' are rejected here.
    if (!is_letter_digit_dash_or_underscore(c)) return false;
  }
  return true;
}

}  // namespace chat
