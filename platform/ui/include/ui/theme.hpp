#pragma once

// The look: colour tokens, text/UI scale and motion settings.

#include <string_view>

#include "ui/geom.hpp"

namespace zarn_ui {

struct Colors {
  Color background;   // window and header
  Color surface;      // side panels
  Color rail;         // navigation rail, own-person panel
  Color popover;      // menus, pickers, popovers
  Color field;        // text fields, composer, inactive rail buttons
  Color focus;        // outline of a focused text field
  Color scrim;        // dimming layer behind overlays (translucent)
  Color text;         // primary text
  Color text_muted;   // secondary text, glyphs, timestamps
  Color border;       // hairlines between bands
  Color accent;       // active buttons, badges, selection
  Color accent_text;  // text on an accent tint, keyboard-focus ring
  Color link;         // links, current channel glyph, reply counts
  Color online;
  Color idle;
  Color busy;  // do-not-disturb; destructive and muted states
  Color offline;
  Color palette_4;
  Color palette_5;
  Color caution;  // warnings (audio-only marks)

  // A raised surface: `surface` moved toward `text` by `amount` (0..1) of a
  // fixed step. Opaque.
  Color lift(f32 amount) const;
  // A hairline over `base`: `text` at `alpha` (0..255) composited onto base.
  Color hairline_on(Color base, u8 alpha) const;

  // How far lift(1.0) moves the surface toward the text colour.
  f32 lift_step = 0.12f;
};

struct Motion {
  f64 fast_s = 0.12;      // small state changes (hover, press)
  f64 standard_s = 0.20;  // reveals, panels
  f64 slow_s = 0.32;      // hand-offs, large moves
};

enum class ThemeKind : u8 { dark, light, high_contrast };

struct Theme {
  ThemeKind kind = ThemeKind::dark;
  Colors colors;
  f32 text_scale = 1.0f;  // also the UI scale
  Motion motion;
  bool reduced_motion = false;

  static Theme dark();
  static Theme light();
  static Theme high_contrast();
  // The same theme at another text scale (non-finite or <= 0 counts as 1;
  // clamped to 0.5 .. 4).
  Theme with_text_scale(f32 scale) const;
  Theme with_reduced_motion(bool on) const;
  f32 ui_scale() const { return text_scale; }
  std::string_view name() const;
  // A transition's duration under these settings: 0 with reduced motion.
  f64 duration(f64 seconds) const { return reduced_motion ? 0.0 : seconds; }
};

}  // namespace zarn_ui
