#pragma once

// The live loop's side of the host interfaces. There is no desktop shell
// around the window, so the loop is its own small host: between frames it
// takes the widget's outgoing host messages (nobody receives them; they are
// counted and dropped), tells a floating-surface host the window's rectangle,
// and answers a request for a detached window by handing the window back into
// the app.

#include <cstddef>
#include <functional>
#include <optional>

#include "ui/geom.hpp"

namespace zarn_ui {

class Widget;
struct FloatingWindowRequest;
class FloatingSurfaceHost;

class InWindowHostShell {
 public:
  // Shows a requested floating window on the desktop; false when it cannot.
  using ShowWindow = std::function<bool(const FloatingWindowRequest&, FloatingSurfaceHost&)>;

  // Runs the host's side once; answers whether the widget should be drawn
  // again (something was handed to it). A requested floating window is shown
  // through `show` when one is given and it can; otherwise it comes back.
  bool between_frames(Widget& widget, Rect window, const ShowWindow& show = {});

  std::size_t messages_dropped() const { return dropped_; }
  std::size_t windows_returned() const { return returned_; }

 private:
  std::optional<Rect> host_rect_;
  std::size_t dropped_ = 0;
  std::size_t returned_ = 0;
};

}  // namespace zarn_ui
