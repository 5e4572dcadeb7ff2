#include "ui/presence.hpp"

#include "base/hash.hpp"

namespace zarn_ui {

namespace presence {

u32 user_color(std::string_view user_id) {
  // 24-bit colours, red in the low byte.
  static constexpr u32 kPalette[10] = {
      0xf26558,  // blue-ish violet   (0x5865f2)
      0x5da53b,  // green            (0x3ba55d)
      0x32b2f0,  // amber            (0xf0b232)
      0xa56bd1,  // pink             (0xd16ba5)
      0xcab72a,  // teal             (0x2ab7ca)
      0x3f7fe8,  // orange           (0xe87f3f)
      0xe86f9b,  // purple           (0x9b6fe8)
      0x7fc94a,  // mint             (0x4ac97f)
      0x6f70f2,  // coral            (0xf2706f)
      0xdb9a3a,  // azure            (0x3a9adb)
  };
  return kPalette[zarn::fnv1a64(user_id) % 10];
}

}  // namespace presence

PresenceCtx PresenceCtx::from_reachable(std::span<const std::string> users) {
  PresenceCtx ctx;
  ctx.set_lists_everyone_reachable(true);
  for (const auto& user : users) ctx.add_person(PresencePerson{user, "", std::nullopt, "online"});
  return ctx;
}

std::map<std::string, std::string> PresenceCtx::people() const {
  std::map<std::string, std::string> out;
  for (const PresencePerson& p : people_) out[p.user_id] = p.name;
  return out;
}

bool PresenceCtx::lists(std::string_view user_id) const {
  for (const PresencePerson& p : people_) {
    if (p.user_id == user_id) return true;
  }
  return false;
}

u32 PresenceCtx::color_for(std::string_view user_id) const {
  for (const PresencePerson& p : people_) {
    if (p.user_id == user_id && p.color) return *p.color & 0xffffff;
  }
  return presence::user_color(user_id);
}

}  // namespace zarn_ui
