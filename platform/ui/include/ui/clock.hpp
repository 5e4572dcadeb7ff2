#pragma once

// Clocks that tests can steer. Everything in the toolkit that animates or
// waits (tooltips, transitions, panels) reads `clock::now()`.

#include <chrono>
#include <cstdint>
#include <optional>

namespace zarn_ui {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

namespace clock {

// The monotonic time: the real one, or the one a test set.
Instant now();
// Unix time in whole seconds; 1782477600 when the system clock reads a time
// before 1970 (or the value a test set).
std::int64_t unix_now();

// Test seams. Setting freezes the clock at that instant until advanced or
// cleared.
void set_now(Instant t);
void advance(Duration d);
void set_unix_now(std::optional<std::int64_t> seconds);
void clear_override();
bool is_overridden();

// Seconds between two instants, as a double.
inline double seconds_between(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace clock
}  // namespace zarn_ui
