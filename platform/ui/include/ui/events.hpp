#pragma once

// Input events as widgets receive them. Positions are physical pixels; the
// scale factor that converts them to logical units comes with every delivery.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ui/clock.hpp"
#include "ui/geom.hpp"

namespace zarn_ui {

enum class NamedKey : u8 {
  Backspace = 10,
  Delete = 11,
  Insert = 12,
  Enter = 14,
  Tab = 15,
  ArrowDown = 17,
  ArrowLeft = 18,
  ArrowRight = 19,
  ArrowUp = 20,
  End = 21,
  Home = 22,
  PageDown = 23,
  PageUp = 24,
  Escape = 42,
  F1 = 50,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  // The menu key (application key): opens the focused control's menu.
  ContextMenu = 62,
};

// Modifier bits.
struct Modifiers {
  static constexpr u32 kAlt = 0x1;
  static constexpr u32 kShift = 0x4;
  static constexpr u32 kControl = 0x20;
  static constexpr u32 kSuper = 0x80;

  u32 bits = 0;
  constexpr bool shift() const { return (bits & kShift) != 0; }
  constexpr bool control() const { return (bits & kControl) != 0; }
  constexpr bool alt() const { return (bits & kAlt) != 0; }
  constexpr bool super() const { return (bits & kSuper) != 0; }
  constexpr bool contains(u32 b) const { return (bits & b) == b; }
  friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

// A key press or release: a named key, or a character key with its text
// (for example "a", "A" with Shift, " "). Typed text also arrives as a
// TextEvent; fields insert from text events, keys drive shortcuts.
struct KeyEvent {
  std::optional<NamedKey> named;
  std::string text;  // the character key's text when `named` is empty
  bool released = false;
  bool repeat = false;
  Modifiers modifiers;

  bool is_named(NamedKey k) const { return named && *named == k; }
  bool is_character() const { return !named; }
};

// Composed or pasted text. With `composing`, the text is an input method's
// composition in progress (shown at the caret, not yet typed; empty ends it);
// the committed text then comes as a plain TextEvent.
struct TextEvent {
  std::string text;
  bool composing = false;
  std::size_t composition_cursor = 0;  // byte offset of the caret in the composition
};

struct PointerMoved {
  Point position;  // physical pixels
};

// A wheel turn: whole lines (mouse wheels) or pixels (touchpads). Positive y
// scrolls toward the top of the content (away from the newest message).
struct WheelEvent {
  enum class Unit : u8 { lines, pixels };
  Unit unit = Unit::lines;
  f64 dx = 0.0;
  f64 dy = 0.0;
};

enum class PointerButtonKind : u8 { left, right, middle, other };

// A button press or release. The position (physical pixels) is where it
// happened; a PointerMoved to that position comes first when it differs from
// the last one.
struct PointerButton {
  PointerButtonKind button = PointerButtonKind::left;
  bool pressed = true;
  Point position;
  u32 clicks = 1;
};

// The pointer left the window.
struct PointerLeft {};

using Event =
    std::variant<KeyEvent, TextEvent, PointerMoved, WheelEvent, PointerButton, PointerLeft>;

// The clipboard widgets copy to and paste from.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::optional<std::string> get_text() = 0;
  virtual void set_text(std::string_view text) = 0;
};

// A clipboard that lives in the process (headless runs and tests).
class MemoryClipboard : public Clipboard {
 public:
  std::optional<std::string> get_text() override { return text_; }
  void set_text(std::string_view text) override { text_ = std::string(text); }

 private:
  std::optional<std::string> text_;
};

// The process-wide in-memory clipboard (used when no system one is set).
Clipboard& memory_clipboard();

// What a delivery carries besides the event.
struct EventContext {
  Instant now = clock::now();
  Clipboard* clipboard = &memory_clipboard();
  f64 scale = 1.0;
  bool redraw_requested = false;
  void request_redraw() { redraw_requested = true; }
};

}  // namespace zarn_ui
