#pragma once

// The drawing routines every painter of the chat screen and the call view
// shares: shapes and text recorded into the toolkit's scene, fitting text to
// a width, person colours and the contrast rules, avatars with presence dots,
// and the rich text of message bodies with highlighted mentions. None of them
// keeps state.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/records.hpp"
#include "ui/geom.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace chat {

using zarn_ui::Affine;
using zarn_ui::Color;
using zarn_ui::f32;
using zarn_ui::f64;
using zarn_ui::Rect;
using zarn_ui::RichSpan;
using zarn_ui::RichTextLayout;
using zarn_ui::Scene;
using zarn_ui::TextRenderer;
using zarn_ui::Theme;

// What one draw paints with: the scene, the widget's transform, the text
// renderer and the theme.
struct DrawContext {
  Scene& scene;
  const Affine& transform;
  TextRenderer& text;
  const Theme& theme;

  const zarn_ui::Colors& colors() const { return theme.colors; }
  f32 scale() const { return theme.ui_scale(); }
};

// Shapes. None of them records anything for an empty rectangle (or a circle
// of radius 0 or less).
void fill_rect(Scene& scene, const Affine& t, const Rect& rect, Color color);
// The radius is limited to 0 .. half the smaller side.
void fill_rounded_rect(Scene& scene, const Affine& t, const Rect& rect, Color color, f64 radius);
void stroke_rounded_rect(Scene& scene, const Affine& t, const Rect& rect, Color color, f64 radius,
                         f64 width);
void fill_circle(Scene& scene, const Affine& t, Color color, f64 cx, f64 cy, f64 radius);
void stroke_circle(Scene& scene, const Affine& t, Color color, f64 cx, f64 cy, f64 radius,
                   f64 width);
// A horizontal line of width 1 from (x0, y) to (x1, y).
void stroke_hline(Scene& scene, const Affine& t, Color color, f64 x0, f64 x1, f64 y);
// A vertical line of width 1 from (x, y0) to (x, y1).
void stroke_vline(Scene& scene, const Affine& t, Color color, f64 x, f64 y0, f64 y1);
// A clip layer of the rectangle; the caller pops it with Scene::pop_layer.
void push_clip(Scene& scene, const Affine& t, const Rect& rect);

// Text with its top-left corner at (x, y). Returns the measured (width,
// height); an empty text draws nothing and returns (0, 0). Weights: 0
// regular, 2 and 3 heavier.
std::pair<f32, f32> draw_text_weighted(Scene& scene, TextRenderer& renderer, const Affine& t,
                                       std::string_view text, Color color, f32 size, f64 x, f64 y,
                                       zarn_ui::u8 weight, bool wrap = false, f64 wrap_width = 0.0);
inline std::pair<f32, f32> draw_text(Scene& scene, TextRenderer& renderer, const Affine& t,
                                     std::string_view text, Color color, f32 size, f64 x, f64 y) {
  return draw_text_weighted(scene, renderer, t, text, color, size, x, y, 0);
}
// Text centred on (cx, cy): the measured box's middle lands on the point.
std::pair<f32, f32> draw_text_centered(Scene& scene, TextRenderer& renderer, const Affine& t,
                                       std::string_view text, Color color, f32 size, f64 cx, f64 cy,
                                       zarn_ui::u8 weight = 0);

// The text itself when it fits `max_width` at `size`; otherwise the longest
// prefix of whole characters that, followed by its next character and "…",
// still fits, then "…" ("…" alone when not even one character fits). Empty
// for a width of 0 or less. Measured at the weight the text is drawn with.
std::string truncate_to_width(TextRenderer& renderer, std::string_view text, f32 size,
                              f64 max_width, zarn_ui::u8 weight = 0);

// A message body shaped at size 15 within `max_width`.
RichTextLayout shape_message_text(TextRenderer& renderer, std::span<const RichSpan> spans,
                                  f64 max_width);

// The sum of the widths.
f64 sum_widths(std::span<const f64> widths);

// Colours.
// a + (b - a) * t, rounded half away from zero, clamped to 0..255.
zarn_ui::u8 mix_channel(zarn_ui::u8 a, zarn_ui::u8 b, f32 t);
// The 8-bit channels mixed with t clamped to 0..1; alpha 1.
Color mix_color(Color a, Color b, f32 t);
// `color` when it reaches `minimum` against `background`; else the first mix
// toward black or white (the farther one first) that does; else whichever of
// the best mix and `fallback` reads better.
Color ensure_contrast(Color color, Color background, Color fallback, f64 minimum);
// `color` when it reaches `minimum`; else the first mix toward `toward` that
// does; else ensure_contrast of `toward`.
Color contrast_safe_color(Color color, Color toward, Color background, f64 minimum);
// Avatar palette entry index mod 8: accent, online, link, idle, palette_4,
// palette_5, accent_text, busy.
Color avatar_color(const Theme& theme, std::int64_t index);
// The dot colour of a presence kind 0..3 (online, idle, do not disturb,
// offline).
Color presence_color(const Theme& theme, int kind);

// The toolkit's initials avatar in the square centre ± radius, filled with
// avatar_color(palette_index); for presence kind 0..3 a dot 0.72 x radius
// right of and below the centre, ringed in `background`. Other kinds draw no
// dot.
void draw_avatar(const DrawContext& dc, std::string_view display_name, std::int64_t palette_index,
                 int presence_kind, f64 cx, f64 cy, f64 radius);

// What mention highlighting needs to know about people.
struct MentionPeople {
  // A person's 24-bit colour (red in the low byte).
  std::function<std::uint32_t(std::string_view)> user_color;
  // The person is the local user.
  std::function<bool(std::string_view)> is_me;
};

// The spans of a message text with its mentions highlighted: the mentions in
// order of their start; one that overlaps the previous, runs past the text
// or splits a character is skipped and its text stays plain. A mention of
// the local user gets a tint behind it. The spans' texts always join to the
// whole text.
std::vector<RichSpan> build_mention_spans(std::string_view text, std::span<const Mention> mentions,
                                          const Theme& theme, Color background,
                                          const MentionPeople& people);

}  // namespace chat
