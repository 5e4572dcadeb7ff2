#pragma once

// Turns SDL's window events into the toolkit's input events. Positions become
// physical pixels (window coordinates times the display scale); a button
// event at a new position is preceded by a PointerMoved there.

#include <SDL.h>

#include <optional>
#include <vector>

#include "ui/events.hpp"

namespace zarn_ui {

class InputTranslator {
 public:
  // Appends the events `ev` stands for (none for events the widgets do not
  // take); `scale` is drawable pixels per window unit.
  void translate(const SDL_Event& ev, f64 scale, std::vector<Event>& out);
  std::optional<Point> last_pointer() const { return last_; }

 private:
  std::optional<Point> last_;
};

// The key of an SDL key code, when it is one of the named keys.
std::optional<NamedKey> named_key_for(SDL_Keycode key);
// The modifier bits of SDL's modifier state.
Modifiers modifiers_for(Uint16 mod);

}  // namespace zarn_ui
