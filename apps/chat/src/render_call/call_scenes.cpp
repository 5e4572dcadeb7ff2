/*
 * Puts the call window into the state a "floating-call" screenshot scene needs. `collapse_millis`
 * parses the delay from "floating-call-collapse-N" scene names. `apply_floating_call_scene` pins
 * the attached scene at once; every other scene gets its size from the layout's call rect, is
 * detached to a fixed desktop rect and marked shown, then may get a hovered Leave control, a
 * partial control reveal, a drag back toward the app and a confirmed adoption event. It ends by
 * pinning the handoff for 500 ms when returning, else 1000 ms, so the sizing must come after
 * layout.
 */
#include "render_call/call_scenes.hpp"

#include <algorithm>

#include "app/chat_app.hpp"
#include "render_call/call_layout.hpp"

namespace chat {

// "floating-call-collapse-+250" gives 250; an empty, signed-only or non-digit suffix gives none.
std::optional<unsigned> collapse_millis(std::string_view scene) {
  constexpr std::string_view prefix = "floating-call-collapse-";
  if (!scene.starts_with(prefix)) return std::nullopt;
  std::string_view digits = scene.substr(prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // At most five digits keeps n at 99999 or less, so the sum cannot overflow before the 65535
  // check.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(ch - '0');
  }
  if (n > 65535) return std::nullopt;
  return n;
}

void apply_floating_call_scene(ChatApp& app, std::string_view scene) {
  if (!scene.starts_with("floating-call")) return;
  zarn_ui::FloatingPlacement& placement = app.call.placement;
  // The attached scene returns before any sizing or detaching.
  if (scene == "floating-call-attached") {
    placement.pin_handoff_for_visual_review(1000);
    return;
  }
  const Rect r = floating_call_rect(app);
  const double w = r.width();
  const double h = r.height();
  placement.set_size(w, h);
  // Top-left fixed at (760, 300) with the call rect's size, so each run places the window the
  // same.
  const Rect desktop{760.0, 300.0, 760.0 + w, 300.0 + h};
  placement.detach_to_desktop(desktop);
  placement.mark_shown();
  // Configured only when detaching took effect.
  if (placement.is_detached()) placement.mark_configured();

  if (scene == "floating-call-hover") app.hovered_control = ctl::CallLeave{};
  if (const auto n = collapse_millis(scene)) {
    app.call.participants_open = false;
    // The delay maps to a reveal value: 0 ms gives 1.0, 250 gives 0.75, and 1000 or more gives
    // 0.0, since `min` caps it at 1000.
    const double v = std::clamp(1.0 - std::min(*n, 1000u) / 1000.0, 0.0, 1.0);
    app.call_controls_reveal.mark_open_with_value(static_cast<float>(v));
  }
  const bool returning = scene == "floating-call-returning" || scene == "floating-call-returned";
  if (returning) {
    // The grab is 18 units above the desktop rect's top edge, at its horizontal centre, then
    // dragged to (720, 210).
    const zarn_ui::Point grab{desktop.center().x, desktop.y0 - 18.0};
    placement.begin_drag(app.own_rect, app.floating_host_rect(), grab);
    placement.update_drag(app.own_rect, app.floating_host_rect(), zarn_ui::Point{720.0, 210.0});
  }
  if (scene == "floating-call-returned") {
    zarn_ui::SurfaceEvent adopted;
    adopted.kind = zarn_ui::SurfaceEvent::Kind::adoption_confirmed;
    // The surface id joins "chat-call:" with the call's channel id.
    adopted.surface_id = "chat-call:" + app.call.channel;
    app.handle_surface_event(adopted);
  }
  placement.pin_handoff_for_visual_review(returning ? 500 : 1000);
}

}  // namespace chat
