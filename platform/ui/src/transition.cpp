/*
 * Animates a value between 0 (closed) and 1 (open) at a rate of 1 per duration_s seconds. set_open
 * picks the direction and tick advances the value. mark_open_with_value freezes a fixed value
 * until the next set_open.
 */
#include "ui/transition.hpp"

namespace zarn_ui {

void Transition::set_open(bool open, Instant now) {
  frozen_ = false;
  // Already settled at the target, so the call changes nothing.
  if (open == open_ && !animating_ && value_ == (open ? 1.0f : 0.0f)) return;
  // Continuing in the same direction keeps last_, so time already elapsed is not lost.
  if (open != open_ || !animating_) last_ = now;
  open_ = open;
  animating_ = value_ != (open ? 1.0f : 0.0f);
}

bool Transition::tick(Instant now, f64 duration_s, bool reduced_motion) {
  if (frozen_ || !animating_) return false;
  const f32 target = open_ ? 1.0f : 0.0f;
  if (reduced_motion || !(duration_s > 0.0)) {
    finish();
    return false;
  }
  // A long gap between ticks is capped at 0.1 s; with duration 0.2 a 0.5 s pause advances only
  // 0.5.
  const f64 dt = std::clamp(clock::seconds_between(last_, now), 0.0, 0.1);
  last_ = now;
  const f32 step = static_cast<f32>(dt / duration_s);
  value_ = open_ ? std::min(target, value_ + step) : std::max(target, value_ - step);
  if (value_ == target) animating_ = false;
  return animating_;
}

void Transition::mark_open_with_value(f32 v) {
  open_ = true;
  // NaN or infinity becomes fully open.
  value_ = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 1.0f;
  animating_ = false;
  frozen_ = true;
}

void Transition::finish() {
  value_ = open_ ? 1.0f : 0.0f;
  animating_ = false;
}

}  // namespace zarn_ui
