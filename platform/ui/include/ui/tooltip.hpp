#pragma once

// Delayed hover tooltips: a target held still for the delay shows its text.

#include <optional>
#include <string>
#include <string_view>

#include "ui/clock.hpp"
#include "ui/geom.hpp"

namespace zarn_ui {

class Scene;
class TextRenderer;
struct Theme;

struct Tooltip {
  std::string text;
  Rect target;
  friend bool operator==(const Tooltip&, const Tooltip&) = default;
};

class TooltipHost {
 public:
  static constexpr Duration kDefaultDelay = std::chrono::milliseconds(500);

  TooltipHost() = default;
  explicit TooltipHost(Duration delay) : delay_(delay) {}

  // The tooltip under the pointer (none: no target). Answers true when that
  // changed what the host holds (the caller counts the event as handled).
  bool on_pointer(std::optional<Tooltip> tip, Instant now);
  // Shows the pending tooltip once it was held for the delay.
  void tick(Instant now);
  // A tooltip is waiting for its delay (keeps animation frames coming).
  bool has_pending_unshown() const { return current_ && !shown_; }
  // The tooltip on screen, if any.
  const Tooltip* shown() const { return current_ && shown_ ? &*current_ : nullptr; }
  const std::optional<Tooltip>& current() const { return current_; }
  void clear();
  Duration delay() const { return delay_; }

 private:
  Duration delay_ = kDefaultDelay;
  std::optional<Tooltip> current_;
  Instant since_{};
  bool shown_ = false;
};

// The tooltip box: above the target when it fits inside `bounds`, else below;
// centred on the target and kept inside the bounds.
Rect hover_tooltip_rect(TextRenderer& text, Rect target, std::string_view label, Rect bounds);
void draw_hover_tooltip(Scene& scene, const Affine& t, TextRenderer& text, const Theme& theme,
                        Rect target, std::string_view label, Rect bounds);

}  // namespace zarn_ui
