/*
 * Defines three preset themes (dark, light, high contrast) that fill the same set of color fields
 * plus a per-theme lift_step, with helpers that derive tinted colors from them. Colors::lift
 * blends the opaque surface toward the opaque text color, and hairline_on overlays text at a byte
 * alpha on an opaque base. The with_ modifiers return edited copies, and name maps the kind to a
 * fixed string.
 */
#include "ui/theme.hpp"

namespace zarn_ui {

// The blend weight is clamp(amount, 0, 1) * lift_step, so in the dark theme an amount of 0.5 gives
// 0.06. An amount of 3 gives the same as 1, and a negative amount gives weight 0.
Color Colors::lift(f32 amount) const {
  const Color base = Color{surface.r, surface.g, surface.b, 1.0f};
  return mix(base, Color{text.r, text.g, text.b, 1.0f}, std::clamp(amount, 0.0f, 1.0f) * lift_step);
}

// The byte alpha maps onto 0..1 by dividing by 255, so 0x40 gives about 0.251. The base is forced
// opaque before compositing, so its own alpha never carries into the result.
Color Colors::hairline_on(Color base, u8 alpha) const {
  const Color b = Color{base.r, base.g, base.b, 1.0f};
  return composite_over(text.with_alpha(static_cast<f32>(alpha) / 255.0f), b);
}

Theme Theme::dark() {
  Theme t;
  t.kind = ThemeKind::dark;
  Colors& c = t.colors;
  c.background = Color::from_hex(0x17191e);
  c.surface = Color::from_hex(0x1e2127);
  c.rail = Color::from_hex(0x121418);
  c.popover = Color::from_hex(0x272a31);
  c.field = Color::from_hex(0x262930);
  c.focus = Color::from_hex(0x7d8bff);
  c.scrim = Color::from_rgba8(0x05, 0x06, 0x08, 0xb8);
  c.text = Color::from_hex(0xeceef3);
  c.text_muted = Color::from_hex(0xa9afbb);
  c.border = Color::from_hex(0x30343c);
  c.accent = Color::from_hex(0x5865f2);
  c.accent_text = Color::from_hex(0xc9cffe);
  c.link = Color::from_hex(0x8cb4ff);
  c.online = Color::from_hex(0x3ba55d);
  c.idle = Color::from_hex(0xf0b232);
  c.busy = Color::from_hex(0xf26d70);
  c.offline = Color::from_hex(0x80848e);
  c.palette_4 = Color::from_hex(0xd16ba5);
  c.palette_5 = Color::from_hex(0x2ab7ca);
  c.caution = Color::from_hex(0xf0b232);
  // lift_step caps how far lift can move the surface toward text: 0.12 here, 0.10 in light and
  // 0.14 in high contrast.
  c.lift_step = 0.12f;
  return t;
}

Theme Theme::light() {
  Theme t;
  t.kind = ThemeKind::light;
  Colors& c = t.colors;
  c.background = Color::from_hex(0xffffff);
  c.surface = Color::from_hex(0xf5f6f8);
  c.rail = Color::from_hex(0xe8eaee);
  c.popover = Color::from_hex(0xffffff);
  c.field = Color::from_hex(0xf0f1f4);
  c.focus = Color::from_hex(0x4452d8);
  c.scrim = Color::from_rgba8(0x10, 0x12, 0x18, 0x8c);
  c.text = Color::from_hex(0x15171c);
  c.text_muted = Color::from_hex(0x565c67);
  c.border = Color::from_hex(0xdcdfe5);
  c.accent = Color::from_hex(0x4451d6);
  c.accent_text = Color::from_hex(0x2b36a8);
  c.link = Color::from_hex(0x2453c4);
  c.online = Color::from_hex(0x1f8a4c);
  c.idle = Color::from_hex(0xb7791f);
  c.busy = Color::from_hex(0xc42b2b);
  c.offline = Color::from_hex(0x747a84);
  c.palette_4 = Color::from_hex(0xb0407f);
  c.palette_5 = Color::from_hex(0x12808f);
  c.caution = Color::from_hex(0x9a6200);
  c.lift_step = 0.10f;
  return t;
}

Theme Theme::high_contrast() {
  Theme t;
  t.kind = ThemeKind::high_contrast;
  Colors& c = t.colors;
  c.background = Color::from_hex(0x000000);
  c.surface = Color::from_hex(0x0a0a0a);
  c.rail = Color::from_hex(0x000000);
  c.popover = Color::from_hex(0x111111);
  c.field = Color::from_hex(0x0d0d0d);
  c.focus = Color::from_hex(0xffd400);
  c.scrim = Color::from_rgba8(0, 0, 0, 0xd0);
  c.text = Color::from_hex(0xffffff);
  c.text_muted = Color::from_hex(0xdcdcdc);
  c.border = Color::from_hex(0x8a8a8a);
  c.accent = Color::from_hex(0x2a37b8);
  c.accent_text = Color::from_hex(0xe6e9ff);
  c.link = Color::from_hex(0x9fd0ff);
  c.online = Color::from_hex(0x4fe07f);
  c.idle = Color::from_hex(0xffd04a);
  c.busy = Color::from_hex(0xff8f8f);
  c.offline = Color::from_hex(0xb8b8b8);
  c.palette_4 = Color::from_hex(0xff8fd0);
  c.palette_5 = Color::from_hex(0x5fe3f2);
  c.caution = Color::from_hex(0xffd04a);
  c.lift_step = 0.14f;
  return t;
}

// Returns a copy, so the receiver keeps its own scale. NaN, infinity, zero and negative values
// fall back to 1.0, and other values are clamped to [0.5, 4]. For example, 0.2 becomes 0.5 and 10
// becomes 4.
Theme Theme::with_text_scale(f32 scale) const {
  Theme t = *this;
  if (!std::isfinite(scale) || scale <= 0.0f) scale = 1.0f;
  t.text_scale = std::clamp(scale, 0.5f, 4.0f);
  return t;
}

Theme Theme::with_reduced_motion(bool on) const {
  Theme t = *this;
  t.reduced_motion = on;
  return t;
}

std::string_view Theme::name() const {
  switch (kind) {
    case ThemeKind::dark:
      return "dark";
    case ThemeKind::light:
      return "light";
    case ThemeKind::high_contrast:
      return "high-contrast";
  }
  // Reached only for a kind outside the three enumerators, which is reported as "dark".
  return "dark";
}

}  // namespace zarn_ui
