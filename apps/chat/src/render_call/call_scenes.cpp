#include "render_call/call_scenes.hpp"

namespace chat {

std::optional<unsigned> collapse_millis(std::string_view scene) {
  constexpr std::string_view prefix = "floating-call-collapse-";
  if (!scene.starts_with(prefix)) return std::nullopt;
  std::string_view digits = scene.substr(prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(ch - '0');
  }
  if (n > 65535) return std::nullopt;
  return n;
}

}  // namespace chat
