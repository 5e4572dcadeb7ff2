#pragma once

// The live loop's side of the host interfaces. There is no desktop shell
// around the window, so the loop is its own small host: between frames it
// takes the widget's outgoing host messages (nobody receives them; they are
// counted and dropped), tells a floating-surface host the window's rectangle,
// and answers a request for a detached window by handing the window back into
// the app.

#include <cstddef>
#include <optional>

#include "ui/geom.hpp"

namespace zarn_ui {

class Widget;

class InWindowHostShell {
 public:
  // Runs the host's side once; answers whether the widget should be drawn
  // again (something was handed to it).
  bool between_frames(Widget& widget, Rect window);

  std::size_t messages_dropped() const { return dropped_; }
  std::size_t windows_returned() const { return returned_; }

 private:
  std::optional<Rect> host_rect_;
  std::size_t dropped_ = 0;
  std::size_t returned_ = 0;
};

}  // namespace zarn_ui
