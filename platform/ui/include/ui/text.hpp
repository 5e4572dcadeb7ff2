#pragma once

// Text shaping, measuring and drawing on pango, with a private font set.
//
// Fonts: only the project's font files (DejaVu Sans regular and bold, Noto
// Color Emoji, Droid Sans Fallback) are visible to the renderer, so text has
// the same metrics on every machine. Hinting is off; sizes are absolute
// pixels times the text scale.
//
// Line height: every line of plain text is 1.25 x the (scaled) size high; one
// line of size 15 measures 18.75. Rich text uses 1.4 x size x its line-height
// factor (the message body factor 25/28 gives the same 1.25).
//
// Measure and draw use one shaped layout from one cache, so the sizes that
// measure reports are the sizes drawn.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/geom.hpp"

struct _PangoLayout;

namespace zarn_ui {

class Scene;

inline constexpr f32 kLineHeightFactor = 1.25f;
inline constexpr f32 kRichBaseLineHeight = 1.4f;
inline constexpr f32 kMessageLineHeightFactor = 0.8928571f;

// Font weight codes: 0 regular, 1 medium, 2 semibold, 3 bold.
int pango_weight_for(u8 weight);

// One span of rich text. A span without colour takes the default colour given
// at drawing; a background tints the span's box; strong makes it bold.
struct RichSpan {
  std::string text;
  std::optional<Color> color;
  std::optional<Color> background;
  bool strong = false;
};

// A shaped run of text (plain or rich), immutable once made.
class TextLayout {
 public:
  ~TextLayout();
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;

  const std::string& text() const { return text_; }
  f32 size() const { return size_; }      // as asked, before the text scale
  f32 pixel_size() const { return px_; }  // after the text scale
  u8 weight() const { return weight_; }
  bool wrap() const { return wrap_; }
  f64 wrap_width() const { return wrap_width_; }
  f32 width() const { return width_; }
  f32 height() const { return height_; }
  int line_count() const { return lines_; }
  f32 line_height() const { return line_height_; }
  bool rich() const { return rich_; }
  // The spans a rich run was shaped from (empty for plain text).
  const std::vector<RichSpan>& spans() const { return spans_; }

  _PangoLayout* pango() const { return layout_; }

 private:
  friend class TextRenderer;
  friend class RichTextLayout;
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit TextLayout(Key) {}

 private:
  std::string text_;
  f32 size_ = 0;
  f32 px_ = 0;
  u8 weight_ = 0;
  bool wrap_ = false;
  bool rich_ = false;
  f64 wrap_width_ = 0;
  f32 width_ = 0;
  f32 height_ = 0;
  f32 line_height_ = 0;
  int lines_ = 0;
  std::vector<RichSpan> spans_;
  _PangoLayout* layout_ = nullptr;
};

class TextRenderer;

class RichTextLayout {
 public:
  RichTextLayout() = default;
  static RichTextLayout shape(TextRenderer& renderer, std::span<const RichSpan> spans,
                              f32 font_size = 15.0f, f64 max_width = 1e9,
                              f32 line_height_factor = kMessageLineHeightFactor);
  f64 height() const { return layout_ ? layout_->height() : 0.0; }
  f64 width() const { return layout_ ? layout_->width() : 0.0; }
  const std::shared_ptr<const TextLayout>& layout() const { return layout_; }

 private:
  std::shared_ptr<const TextLayout> layout_;
};

struct TextCacheStats {
  std::size_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

class TextRenderer {
 public:
  TextRenderer();
  ~TextRenderer();
  TextRenderer(TextRenderer&&) noexcept;
  TextRenderer& operator=(TextRenderer&&) noexcept;
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  // Every size given to the renderer is multiplied by this (default 1).
  void set_text_scale(f32 scale);
  f32 text_scale() const;

  // (width, height) of the text; with `wrap`, wrapped within `wrap_width`.
  std::pair<f32, f32> measure(std::string_view text, f32 size, bool wrap = false,
                              f64 wrap_width = 0.0);
  std::pair<f32, f32> measure_weighted(std::string_view text, f32 size, u8 weight,
                                       bool wrap = false, f64 wrap_width = 0.0);
  // Records the text with its top-left at the transform's origin.
  void draw_text_weighted(Scene& scene, const Affine& t, std::string_view text, Color color,
                          f32 size, u8 weight, bool wrap = false, f64 wrap_width = 0.0);
  void draw_rich(Scene& scene, const Affine& t, const RichTextLayout& layout, Color default_color);

  // The shaped layout (cached).
  std::shared_ptr<const TextLayout> layout(std::string_view text, f32 size, u8 weight, bool wrap,
                                           f64 wrap_width);
  std::shared_ptr<const TextLayout> layout_rich(std::span<const RichSpan> spans, f32 size,
                                                f64 max_width, f32 line_height_factor);

  TextCacheStats cache_stats() const;
  void clear_cache();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the private font set comes from, for diagnostics: the font files in
// use (empty when the system's font configuration had to serve).
std::vector<std::string> private_font_files();

}  // namespace zarn_ui
