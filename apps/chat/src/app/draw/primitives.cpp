/*
 * Records shapes, text and colours into a Scene for the chat painters, and keeps no state between
 * calls. The shape helpers drop empty rectangles and non-positive or NaN radii before anything
 * reaches the scene. The text helpers measure with the same size, weight and wrap settings they
 * draw with, so the size they return describes the drawn box. The colour code builds in layers:
 * mix_channel rounds one channel, mix_color clamps t and mixes three channels, and
 * contrast_safe_color and ensure_contrast step through mixes until a contrast ratio is met.
 * build_mention_spans combines all of these to colour mentions against a background.
 */
#include "app/draw/primitives.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "ui/avatar.hpp"

namespace chat {

using zarn_ui::ColorCompat;
using zarn_ui::contrast_ratio;
using zarn_ui::u8;

namespace {

// Appended after the kept prefix, and its width is counted in every fit test, not added
// afterwards.
constexpr std::string_view kEllipsis = "…";

// True at either end of the text and wherever the byte is not a UTF-8 continuation byte (top two
// bits 10); false past the end. In "é" (two bytes), position 1 is not a boundary.
bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos == text.size()) return true;
  if (pos > text.size()) return false;
  return (static_cast<unsigned char>(text[pos]) & 0xc0) != 0x80;
}

}  // namespace

void fill_rect(Scene& scene, const Affine& t, const Rect& rect, Color color) {
  if (rect.is_empty()) return;
  scene.fill(t, color, rect);
}

void fill_rounded_rect(Scene& scene, const Affine& t, const Rect& rect, Color color, f64 radius) {
  if (rect.is_empty()) return;
  scene.fill(t, color, zarn_ui::RoundedRect{rect, zarn_ui::clamp_corner_radius(rect, radius)});
}

void stroke_rounded_rect(Scene& scene, const Affine& t, const Rect& rect, Color color, f64 radius,
                         f64 width) {
  if (rect.is_empty()) return;
  zarn_ui::Stroke style;
  style.width = width;
  scene.stroke(style, t, color,
               zarn_ui::RoundedRect{rect, zarn_ui::clamp_corner_radius(rect, radius)});
}

void fill_circle(Scene& scene, const Affine& t, Color color, f64 cx, f64 cy, f64 radius) {
  // The negated comparison rejects a NaN radius as well as 0 and negatives.
  if (!(radius > 0.0)) return;
  scene.fill(t, color, zarn_ui::Circle{{cx, cy}, radius});
}

void stroke_circle(Scene& scene, const Affine& t, Color color, f64 cx, f64 cy, f64 radius,
                   f64 width) {
  if (!(radius > 0.0)) return;
  zarn_ui::Stroke style;
  style.width = width;
  scene.stroke(style, t, color, zarn_ui::Circle{{cx, cy}, radius});
}

void stroke_hline(Scene& scene, const Affine& t, Color color, f64 x0, f64 x1, f64 y) {
  scene.stroke(zarn_ui::Stroke{}, t, color, zarn_ui::Line{{x0, y}, {x1, y}});
}

void stroke_vline(Scene& scene, const Affine& t, Color color, f64 x, f64 y0, f64 y1) {
  scene.stroke(zarn_ui::Stroke{}, t, color, zarn_ui::Line{{x, y0}, {x, y1}});
}

void push_clip(Scene& scene, const Affine& t, const Rect& rect) {
  // Full opacity and the default blend mode, so the layer adds only its clip.
  scene.push_layer(zarn_ui::BlendMode{}, 1.0f, t, rect);
}

std::pair<f32, f32> draw_text_weighted(Scene& scene, TextRenderer& renderer, const Affine& t,
                                       std::string_view text, Color color, f32 size, f64 x, f64 y,
                                       u8 weight, bool wrap, f64 wrap_width) {
  if (text.empty()) return {0.0f, 0.0f};
  // Measured before drawing with the same wrap settings, so the returned size matches the drawn
  // text; the (x, y) offset goes into the transform rather than into the renderer's arguments.
  const auto measured = renderer.measure_weighted(text, size, weight, wrap, wrap_width);
  renderer.draw_text_weighted(scene, t.pre_translate(x, y), text, color, size, weight, wrap,
                              wrap_width);
  return measured;
}

std::pair<f32, f32> draw_text_centered(Scene& scene, TextRenderer& renderer, const Affine& t,
                                       std::string_view text, Color color, f32 size, f64 cx, f64 cy,
                                       u8 weight) {
  if (text.empty()) return {0.0f, 0.0f};
  // Measured without wrapping, as it is drawn: a 40 x 18 box centred on (100, 50) is drawn from
  // (80, 41).
  const auto [w, h] = renderer.measure_weighted(text, size, weight);
  return draw_text_weighted(scene, renderer, t, text, color, size, cx - w / 2.0, cy - h / 2.0,
                            weight);
}

std::string truncate_to_width(TextRenderer& renderer, std::string_view text, f32 size,
                              f64 max_width, u8 weight) {
  // The negated comparison also turns a NaN width into an empty result.
  if (!(max_width > 0.0)) return {};
  if (renderer.measure_weighted(text, size, weight).first <= max_width) return std::string(text);
  // Ends of the whole-character prefixes, shortest first.
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size();) {
    // Each step advances by one UTF-8 sequence and by at least one byte, so a malformed byte
    // cannot stall the loop. Each end is clamped to the text size in case a sequence is cut short.
    // For "aé" the ends are 1 and 3.
    i += std::max<std::size_t>(1, zarn::utf8::sequence_length(text, i));
    ends.push_back(std::min(i, text.size()));
  }
  std::string candidate;
  // `chars` counts characters and is 1-based into ends. candidate is reused, so no new string is
  // made per probe.
  const auto fits = [&](std::size_t chars) {
    candidate.assign(text.substr(0, ends[chars - 1]));
    candidate.append(kEllipsis);
    return renderer.measure_weighted(candidate, size, weight).first <= max_width;
  };
  // Widths grow with the prefix, so the longest prefix that fits with "…" is
  // found by bisection. The whole text does not fit, so at most all but one
  // character is kept.
  std::size_t lo = 0;
  // lo = 0 stands for keeping no character. hi is the character count minus one because the whole
  // text already failed.
  std::size_t hi = ends.empty() ? 0 : ends.size() - 1;
  while (lo < hi) {
    // Taking the upper middle makes lo = mid always progress. With lo 0 and hi 1 it probes 1,
    // where the lower middle would loop on 0.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // lo == 0 has no entry in ends and yields "…" alone.
  std::string out(text.substr(0, lo == 0 ? 0 : ends[lo - 1]));
  out.append(kEllipsis);
  return out;
}

RichTextLayout shape_message_text(TextRenderer& renderer, std::span<const RichSpan> spans,
                                  f64 max_width) {
  return RichTextLayout::shape(renderer, spans, 15.0f, max_width,
                               zarn_ui::kMessageLineHeightFactor);
}

f64 sum_widths(std::span<const f64> widths) {
  f64 sum = 0.0;
  for (const f64 w : widths) sum += w;
  return sum;
}

u8 mix_channel(u8 a, u8 b, f32 t) {
  // For a = 10, b = 20, t = 0.25: v = 12.5, rounded to 13. The negated test below maps NaN and
  // negatives to 0.
  const f32 v = static_cast<f32>(a) + (static_cast<f32>(b) - static_cast<f32>(a)) * t;
  const f32 r = std::round(v);  // half away from zero
  if (!(r > 0.0f)) return 0;
  if (r >= 255.0f) return 255;
  return static_cast<u8>(r);
}

Color mix_color(Color a, Color b, f32 t) {
  // NaN would pass through std::clamp unchanged, so it is mapped to 0, which gives colour a. Alpha
  // is taken from neither colour.
  const f32 k = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
  return Color::from_rgb8(mix_channel(ColorCompat::r(a), ColorCompat::r(b), k),
                          mix_channel(ColorCompat::g(a), ColorCompat::g(b), k),
                          mix_channel(ColorCompat::b(a), ColorCompat::b(b), k));
}

Color ensure_contrast(Color color, Color background, Color fallback, f64 minimum) {
  const f64 own = contrast_ratio(color, background);
  if (own >= minimum) return color;
  // The pole farther from the background is tried first. The other pole follows in case mixing
  // toward the first never reaches the minimum.
  const bool light_background = zarn_ui::relative_luminance(background) >= 0.5;
  const Color targets[2] = {light_background ? zarn_ui::kBlack : zarn_ui::kWhite,
                            light_background ? zarn_ui::kWhite : zarn_ui::kBlack};
  Color best = color;
  f64 best_ratio = own;
  for (const Color& target : targets) {
    // 24 steps of 1/24 each. The first mix that meets the minimum is returned, so the result stays
    // as close to `color` as allowed. Otherwise the best ratio seen is kept.
    for (int k = 1; k <= 24; ++k) {
      const Color m = mix_color(color, target, static_cast<f32>(k) / 24.0f);
      const f64 ratio = contrast_ratio(m, background);
      if (ratio >= minimum) return m;
      if (ratio > best_ratio) {
        best = m;
        best_ratio = ratio;
      }
    }
  }
  // A tie goes to the best mix, because the fallback must read strictly better to be chosen.
  return contrast_ratio(fallback, background) > best_ratio ? fallback : best;
}

Color contrast_safe_color(Color color, Color toward, Color background, f64 minimum) {
  if (contrast_ratio(color, background) >= minimum) return color;
  // 16 steps toward `toward`. If even `toward` itself (k = 16) misses, ensure_contrast forces it,
  // with `toward` as its own fallback.
  for (int k = 1; k <= 16; ++k) {
    const Color m = mix_color(color, toward, static_cast<f32>(k) / 16.0f);
    if (contrast_ratio(m, background) >= minimum) return m;
  }
  return ensure_contrast(toward, background, toward, minimum);
}

Color avatar_color(const Theme& theme, std::int64_t index) {
  const auto& c = theme.colors;
  const Color palette[8] = {c.accent,    c.online,    c.link,        c.idle,
                            c.palette_4, c.palette_5, c.accent_text, c.busy};
  // The double modulo keeps negative indices in range: -1 gives ((-1 % 8) + 8) % 8 = 7, which is
  // busy.
  const std::int64_t i = ((index % 8) + 8) % 8;
  return palette[i];
}

Color presence_color(const Theme& theme, int kind) {
  switch (kind) {
    case 0:
      return theme.colors.online;
    case 1:
      return theme.colors.idle;
    case 2:
      return theme.colors.busy;
    default:
      return theme.colors.offline;
  }
}

void draw_avatar(const DrawContext& dc, std::string_view display_name, std::int64_t palette_index,
                 int presence_kind, f64 cx, f64 cy, f64 radius) {
  zarn_ui::Avatar::draw_at(dc.scene, dc.transform, dc.text,
                           Rect{cx - radius, cy - radius, cx + radius, cy + radius}, display_name,
                           avatar_color(dc.theme, palette_index));
  // Kinds outside 0..3, such as the -1 used for call participants, draw no dot.
  if (presence_kind < 0 || presence_kind > 3) return;
  // The background disc is 2 units larger and is drawn first, so it rings the dot. With radius 16
  // the dot sits 11.52 right of and below the centre, with radius 5.12 inside a 7.12 ring.
  const f64 dx = cx + 0.72 * radius;
  const f64 dy = cy + 0.72 * radius;
  fill_circle(dc.scene, dc.transform, dc.colors().background, dx, dy, 0.32 * radius + 2.0);
  fill_circle(dc.scene, dc.transform, presence_color(dc.theme, presence_kind), dx, dy,
              0.32 * radius);
}

std::vector<RichSpan> build_mention_spans(std::string_view text, std::span<const Mention> mentions,
                                          const Theme& theme, Color background,
                                          const MentionPeople& people) {
  std::vector<const Mention*> order;
  order.reserve(mentions.size());
  for (const Mention& m : mentions) order.push_back(&m);
  // The sort is stable, so mentions with equal starts keep their input order and the earlier one
  // is tried first.
  std::stable_sort(order.begin(), order.end(),
                   [](const Mention* a, const Mention* b) { return a->start < b->start; });

  std::vector<RichSpan> spans;
  std::size_t offset = 0;
  for (const Mention* m : order) {
    // start + len saturates at the maximum instead of wrapping, so a huge len cannot wrap below
    // the text size and pass the end check.
    const std::uint64_t end64 = m->len > std::numeric_limits<std::uint64_t>::max() - m->start
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : m->start + m->len;
    // A mention starting before the end of the last accepted one, or ending past the text, is
    // skipped. Its bytes later fall into a plain span.
    if (m->start < offset || end64 > text.size()) continue;
    const auto start = static_cast<std::size_t>(m->start);
    const auto end = static_cast<std::size_t>(end64);
    if (!is_char_boundary(text, start) || !is_char_boundary(text, end)) continue;
    // Plain text between the previous accepted mention and this one.
    if (offset < start) spans.push_back(RichSpan{std::string(text.substr(offset, start - offset))});

    // Without a user_color callback the colour is built from 0.
    const std::uint32_t rgb = people.user_color ? people.user_color(m->user) : 0;
    const Color c = Color::from_u24_rgb_low(rgb);
    RichSpan span{std::string(text.substr(start, end - start))};
    span.strong = true;
    if (people.is_me && people.is_me(m->user)) {
      // For the local user: a tint 78% of the way to the background, pulled back toward the
      // person's colour until it reaches 3:1 against the background. The theme text colour is then
      // adjusted to 4.5:1 on that tint.
      Color tint = mix_color(c, background, 0.78f);
      tint = contrast_safe_color(tint, c, background, 3.0);
      span.color = ensure_contrast(theme.colors.text, tint, theme.colors.text, 4.5);
      span.background = tint;
    } else {
      // Other people's mentions use their own colour made readable at 4.5:1 on the background,
      // with the theme text as the fallback.
      span.color = ensure_contrast(c, background, theme.colors.text, 4.5);
    }
    spans.push_back(std::move(span));
    // offset moves only past accepted mentions, so the next plain span starts exactly here.
    offset = end;
  }
  if (offset < text.size()) spans.push_back(RichSpan{std::string(text.substr(offset))});
  return spans;
}

}  // namespace chat
