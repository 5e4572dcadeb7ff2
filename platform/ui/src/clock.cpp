/*
 * Supplies the toolkit's current instant and Unix seconds. Either one can be pinned or advanced
 * through a single override, which all threads share under one mutex. Without an override, they
 * come from the steady and system clocks.
 */
#include "ui/clock.hpp"

#include <mutex>

#include "ui/events.hpp"

namespace zarn_ui {
namespace clock {
namespace {

struct Override {
  std::mutex mu;
  std::optional<Instant> now;
  std::optional<std::int64_t> unix;
};

Override& state() {
  static Override o;
  return o;
}

}  // namespace

Instant now() {
  Override& o = state();
  std::lock_guard lock(o.mu);
  if (o.now) return *o.now;
  return std::chrono::steady_clock::now();
}

std::int64_t unix_now() {
  {
    Override& o = state();
    std::lock_guard lock(o.mu);
    if (o.unix) return *o.unix;
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock before the epoch yields a fixed value instead of a negative count.
  if (secs < 0) return 1782477600;
  return secs;
}

void set_now(Instant t) {
  Override& o = state();
  std::lock_guard lock(o.mu);
  o.now = t;
}

// With no override yet, this starts from the real steady time, and `now` stays pinned at the
// result afterwards.
void advance(Duration d) {
  Override& o = state();
  std::lock_guard lock(o.mu);
  o.now = (o.now ? *o.now : std::chrono::steady_clock::now()) + d;
}

void set_unix_now(std::optional<std::int64_t> seconds) {
  Override& o = state();
  std::lock_guard lock(o.mu);
  o.unix = seconds;
}

void clear_override() {
  Override& o = state();
  std::lock_guard lock(o.mu);
  o.now.reset();
  o.unix.reset();
}

// Only the instant override counts here; a Unix-seconds override alone answers false.
bool is_overridden() {
  Override& o = state();
  std::lock_guard lock(o.mu);
  return o.now.has_value();
}

}  // namespace clock

Clipboard& memory_clipboard() {
  static MemoryClipboard c;
  return c;
}

}  // namespace zarn_ui
