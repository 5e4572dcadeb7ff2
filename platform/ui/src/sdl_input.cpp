/*
 * Turns SDL events into the toolkit's Event values. translate appends zero or more events to out
 * for each SDL event. Key presses become KeyEvents that carry either a named key or the
 * character's text. Text input and input-method composition become TextEvents. Mouse coordinates
 * are multiplied by the given scale, and mouse events that SDL synthesises from touch are dropped.
 * The translator remembers the last pointer position, so a move to the same point is reported once
 * and a button press reports a move first only when the position has changed; leaving the window
 * forgets that position.
 */
#include "ui/sdl_input.hpp"
#include "base/utf8.hpp"

namespace zarn_ui {

std::optional<NamedKey> named_key_for(SDL_Keycode key) {
  switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_RETURN2:
      return NamedKey::Enter;
    case SDLK_TAB:
      return NamedKey::Tab;
    case SDLK_ESCAPE:
      return NamedKey::Escape;
    case SDLK_BACKSPACE:
      return NamedKey::Backspace;
    case SDLK_DELETE:
      return NamedKey::Delete;
    case SDLK_INSERT:
      return NamedKey::Insert;
    case SDLK_UP:
      return NamedKey::ArrowUp;
    case SDLK_DOWN:
      return NamedKey::ArrowDown;
    case SDLK_LEFT:
      return NamedKey::ArrowLeft;
    case SDLK_RIGHT:
      return NamedKey::ArrowRight;
    case SDLK_HOME:
      return NamedKey::Home;
    case SDLK_END:
      return NamedKey::End;
    case SDLK_PAGEUP:
      return NamedKey::PageUp;
    case SDLK_PAGEDOWN:
      return NamedKey::PageDown;
    case SDLK_APPLICATION:
    case SDLK_MENU:
      return NamedKey::ContextMenu;
    default:
      break;
  }
  if (key >= SDLK_F1 && key <= SDLK_F12) {
    // SDL numbers F1 to F12 consecutively, so the offset from SDLK_F1 is added to NamedKey::F1;
    // SDLK_F5 gives F1 + 4. This needs NamedKey to list F1..F12 in order.
    return static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + (key - SDLK_F1));
  }
  return std::nullopt;
}

Modifiers modifiers_for(Uint16 mod) {
  Modifiers m;
  // KMOD_SHIFT and the masks after it cover both the left and right key, so either side sets the
  // bit.
  if (mod & KMOD_SHIFT) m.bits |= Modifiers::kShift;
  if (mod & KMOD_CTRL) m.bits |= Modifiers::kControl;
  if (mod & KMOD_ALT) m.bits |= Modifiers::kAlt;
  if (mod & KMOD_GUI) m.bits |= Modifiers::kSuper;
  return m;
}

namespace {

// Modifier and lock keys produce no KeyEvent of their own; their state reaches handlers through
// the modifiers of other keys.
bool is_modifier_key(SDL_Keycode k) {
  switch (k) {
    case SDLK_LSHIFT:
    case SDLK_RSHIFT:
    case SDLK_LCTRL:
    case SDLK_RCTRL:
    case SDLK_LALT:
    case SDLK_RALT:
    case SDLK_LGUI:
    case SDLK_RGUI:
    case SDLK_CAPSLOCK:
    case SDLK_NUMLOCKCLEAR:
    case SDLK_SCROLLLOCK:
    case SDLK_MODE:
      return true;
    default:
      return false;
  }
}

// Code points past the Unicode range are dropped.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x110000) zarn::utf8::append(out, static_cast<char32_t>(cp));
}

}  // namespace

void InputTranslator::translate(const SDL_Event& ev, f64 scale, std::vector<Event>& out) {
  // A zero, negative, NaN or infinite scale falls back to 1 so pointer coordinates stay finite.
  if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
  // Emits PointerMoved only when no position is known yet or the new one differs from the last one
  // reported.
  const auto moved_to = [&](Point p) {
    if (!last_ || !(*last_ == p)) {
      last_ = p;
      out.emplace_back(PointerMoved{p});
    }
  };
  switch (ev.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const SDL_Keycode k = ev.key.keysym.sym;
      if (is_modifier_key(k)) break;
      KeyEvent key;
      key.released = ev.type == SDL_KEYUP;
      key.repeat = ev.key.repeat != 0;
      key.modifiers = modifiers_for(ev.key.keysym.mod);
      key.named = named_key_for(k);
      if (!key.named) {
        // Character keys carry their text; SDL key codes of printable keys
        // are their (unshifted) code points.
        if (k < 0x20 || k == 0x7f || (k & SDLK_SCANCODE_MASK) != 0) break;
        std::uint32_t cp = static_cast<std::uint32_t>(k);
        // Shift changes only ASCII letters (a to A by subtracting 32); any other key keeps its
        // unshifted code point.
        if (key.modifiers.shift() && cp >= 'a' && cp <= 'z') cp -= 32;
        append_utf8(key.text, cp);
      }
      out.emplace_back(std::move(key));
      break;
    }
    case SDL_TEXTINPUT:
      out.emplace_back(TextEvent{std::string(ev.text.text)});
      break;
    case SDL_TEXTEDITING: {
      // An input method's composition; its caret comes in characters.
      TextEvent e{std::string(ev.edit.text), true, 0};
      std::size_t i = 0;
      // Walks ev.edit.start characters into the UTF-8 text, stepping a single byte over an invalid
      // sequence and stopping at the end. A start of 2 over two 3-byte characters gives byte
      // offset 6.
      for (Sint32 c = 0; c < ev.edit.start && i < e.text.size(); ++c) {
        if (!zarn::utf8::decode(e.text, i)) ++i;
      }
      e.composition_cursor = i;
      out.emplace_back(std::move(e));
      break;
    }
    case SDL_MOUSEMOTION:
      // Motion that SDL synthesises from touch is ignored.
      if (ev.motion.which == SDL_TOUCH_MOUSEID) break;
      moved_to(Point{ev.motion.x * scale, ev.motion.y * scale});
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      if (ev.button.which == SDL_TOUCH_MOUSEID) break;
      const Point p{ev.button.x * scale, ev.button.y * scale};
      // The press position is reported as a move first, so handlers see the pointer where the
      // button changed.
      moved_to(p);
      PointerButton b;
      b.pressed = ev.type == SDL_MOUSEBUTTONDOWN;
      b.position = p;
      b.clicks = ev.button.clicks;
      switch (ev.button.button) {
        case SDL_BUTTON_LEFT:
          b.button = PointerButtonKind::left;
          break;
        case SDL_BUTTON_RIGHT:
          b.button = PointerButtonKind::right;
          break;
        case SDL_BUTTON_MIDDLE:
          b.button = PointerButtonKind::middle;
          break;
        default:
          b.button = PointerButtonKind::other;
          break;
      }
      out.emplace_back(b);
      break;
    }
    case SDL_MOUSEWHEEL: {
      if (ev.wheel.which == SDL_TOUCH_MOUSEID) break;
      // Deltas from a device that reports flipped scrolling are negated, so a positive dy means
      // the same direction for every device.
      const f64 flip = ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0 : 1.0;
      WheelEvent w;
      w.unit = WheelEvent::Unit::lines;
      w.dx = flip * static_cast<f64>(ev.wheel.preciseX);
      w.dy = flip * static_cast<f64>(ev.wheel.preciseY);
      // When both precise deltas are zero, the integer wheel counts are used instead.
      if (w.dx == 0.0 && w.dy == 0.0) {
        w.dx = flip * ev.wheel.x;
        w.dy = flip * ev.wheel.y;
      }
      out.emplace_back(w);
      break;
    }
    case SDL_WINDOWEVENT:
      // Clearing last_ makes the first motion after the pointer comes back always report a move.
      if (ev.window.event == SDL_WINDOWEVENT_LEAVE) {
        last_.reset();
        out.emplace_back(PointerLeft{});
      }
      break;
    default:
      break;
  }
}

}  // namespace zarn_ui
