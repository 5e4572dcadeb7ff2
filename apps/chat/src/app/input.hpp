#pragma once

// Input handling helpers (the handlers are ChatApp members, in input.cpp).

#include "ui/events.hpp"

namespace chat {

// A sidebar row dragged this far to the left (logical units) is deleted on
// release; moved less than kClickSlop it is a click.
inline constexpr double kSwipeDeleteDistance = 88.0;
inline constexpr double kClickSlop = 6.0;
// Logical units one wheel line scrolls.
inline constexpr double kWheelLine = 44.0;

// The vertical scroll of a wheel event in logical units: pixels over the
// scale, or lines times 44. Positive scrolls away from the newest message.
double wheel_delta(const zarn_ui::WheelEvent& wheel, double scale);

}  // namespace chat
