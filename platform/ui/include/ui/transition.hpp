#pragma once

// An open/closed value that moves linearly between 0 (closed) and 1 (open)
// over the theme's motion duration. Callers apply their own easing.

#include "ui/clock.hpp"
#include "ui/geom.hpp"

namespace zarn_ui {

class Transition {
 public:
  static Transition open() { return Transition(true); }
  static Transition closed() { return Transition(false); }

  // Sets the target; the value moves there on the following ticks.
  void set_open(bool open, Instant now);
  // Advances toward the target; `duration_s` is a full 0 -> 1 run. With
  // reduced motion (or no duration) it jumps. Answers whether it still moves.
  bool tick(Instant now, f64 duration_s, bool reduced_motion);
  f32 value() const { return value_; }
  bool is_open() const { return open_; }
  bool is_animating() const { return animating_; }
  // Freezes the transition open at `v` (clamped to 0..1), not animating.
  void mark_open_with_value(f32 v);
  // Frozen by mark_open_with_value until the next set_open.
  bool is_frozen() const { return frozen_; }
  // Jumps to the target without animation.
  void finish();

 private:
  explicit Transition(bool open) : open_(open), value_(open ? 1.0f : 0.0f) {}
  bool open_;
  f32 value_;
  bool animating_ = false;
  bool frozen_ = false;
  Instant last_{};
};

}  // namespace zarn_ui
