/*
 * Shapes text with Pango on one font map for the whole process. The map is built from the
 * project's own font files and falls back to the system font configuration when they are missing.
 * Each TextRenderer owns a Pango context and a least-recently-used cache keyed by the raw bytes of
 * every input that affects shaping. layout and layout_rich build that key, return the cached
 * layout on a hit, and otherwise shape under a global mutex that serialises every Pango call in
 * the file. Layouts are handed out as shared pointers, so one evicted from the cache lives on
 * while a scene still draws it. A character followed by the emoji variation selector gets an
 * explicit emoji font attribute.
 */
#include "ui/text.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "ui/scene.hpp"

namespace zarn_ui {
namespace {

constexpr const char* kFamily = "DejaVu Sans";

// The font files of the private set, with the places Debian installs them.
const std::vector<std::vector<const char*>>& font_candidates() {
  // Each inner list is one font with its alternative locations; the first existing file that
  // fontconfig accepts is used, and the others are skipped.
  static const std::vector<std::vector<const char*>> c = {
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
      {"/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"},
      {"/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
       "/usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf"},
  };
  return c;
}

// Colour emoji come as bitmaps of one size; these rules scale such fonts to
// the size asked for (as the usual system rule for bitmap fonts does).
constexpr const char* kBitmapScaling = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <alias binding="same">
    <family>emoji</family>
    <prefer><family>Noto Color Emoji</family></prefer>
  </alias>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <edit name="pixelsizefixupfactor" mode="assign">
      <divide><name target="pattern">pixelsize</name><name target="font">pixelsize</name></divide>
    </edit>
  </match>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <test name="pixelsizefixupfactor" compare="not_eq"><double>1.0</double></test>
    <edit name="matrix" mode="assign">
      <times>
        <name>matrix</name>
        <matrix>
          <name>pixelsizefixupfactor</name><double>0</double>
          <double>0</double><name>pixelsizefixupfactor</name>
        </matrix>
      </times>
    </edit>
    <edit name="size" mode="assign">
      <divide><name>size</name><name>pixelsizefixupfactor</name></divide>
    </edit>
  </match>
</fontconfig>
)";

// files lists the font files actually added; an empty list means the system configuration is in
// use.
struct FontSet {
  PangoFontMap* map = nullptr;
  std::vector<std::string> files;
};

FontSet make_font_set() {
  FontSet fs;
  FcConfig* cfg = FcConfigCreate();
  // A parse failure only logs a warning, and the fonts still load without the scaling rules.
  if (!FcConfigParseAndLoadFromMemory(cfg, reinterpret_cast<const FcChar8*>(kBitmapScaling),
                                      FcTrue)) {
    zarn::log::warn(
        "text: the bitmap font rules did not load; colour emoji may be drawn too large");
  }
  for (const auto& alternatives : font_candidates()) {
    for (const char* path : alternatives) {
      std::error_code ec;
      // A path that is missing or cannot be checked is skipped; the error code keeps exists from
      // throwing.
      if (!std::filesystem::exists(path, ec)) continue;
      if (FcConfigAppFontAddFile(cfg, reinterpret_cast<const FcChar8*>(path))) {
        fs.files.emplace_back(path);
        break;
      }
    }
  }
  fs.map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  // Falls back when no project font was added, the map could not be made, or the map is not
  // fontconfig-based and so cannot take the configuration. The configuration is destroyed and
  // files cleared, so private_font_files then reports none.
  if (fs.files.empty() || fs.map == nullptr || !PANGO_IS_FC_FONT_MAP(fs.map)) {
    zarn::log::warn("text: the project's fonts are missing; using the system font configuration");
    FcConfigDestroy(cfg);
    fs.files.clear();
    // The default map is created only when the FreeType map failed; otherwise the map created
    // above is kept with the system fonts.
    if (fs.map == nullptr) fs.map = pango_cairo_font_map_new();
    return fs;
  }
  // The font map takes its own reference to the configuration.
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fs.map), cfg);
  // Releases this function's own reference once the map holds its own.
  FcConfigDestroy(cfg);
  return fs;
}

// One font map for the process; pango font maps are shared between contexts.
const FontSet& font_set() {
  // Built once, on first use; initialising a function-local static is thread-safe in C++11.
  static const FontSet fs = make_font_set();
  return fs;
}

// One lock for all Pango and fontconfig work here, shared by every renderer.
std::mutex& pango_mutex() {
  static std::mutex m;
  return m;
}

// A character followed by the emoji variation selector (U+FE0F) asks for the
// colour picture even where the text font has a plain glyph (❤️ ☀️ ✌️): such
// sequences get the emoji font.
void add_emoji_presentation(PangoAttrList* attrs, std::string_view text) {
  // For each variation selector the scan marks the character before it. Back-to-back sequences
  // merge into one run, and any gap closes the run. Example: a 3-byte character at 0 followed by
  // the 3-byte selector gives run [0, 6); a second such pair starting at 6 extends it to [0, 12).
  std::size_t prev = std::string::npos;  // start of the previous character
  std::size_t run_start = std::string::npos, run_end = 0;
  const auto flush = [&] {
    if (run_start == std::string::npos) return;
    PangoAttribute* a = pango_attr_family_new("Noto Color Emoji");
    a->start_index = static_cast<guint>(run_start);
    a->end_index = static_cast<guint>(run_end);
    pango_attr_list_insert(attrs, a);
    run_start = std::string::npos;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Length comes from the lead byte; a stray continuation byte or an invalid lead byte counts as
    // one byte, so the scan always moves forward.
    const std::size_t n = c < 0x80             ? 1
                          : (c & 0xe0) == 0xc0 ? 2
                          : (c & 0xf0) == 0xe0 ? 3
                          : (c & 0xf8) == 0xf0 ? 4
                                               : 1;
    // U+FE0F is EF B8 8F.
    if (n == 3 && i + 2 < text.size() && c == 0xef &&
        static_cast<unsigned char>(text[i + 1]) == 0xb8 &&
        static_cast<unsigned char>(text[i + 2]) == 0x8f && prev != std::string::npos) {
      // prev > run_end means something lies between the open run and this character, so the open
      // run is emitted first.
      if (run_start != std::string::npos && prev > run_end) flush();
      if (run_start == std::string::npos) run_start = prev;
      run_end = i + 3;
    }
    prev = i;
    i += n;
  }
  flush();
}

// Appends an object's raw bytes, so key equality is bytewise: 0.0f and -0.0f give different keys.
void append_bytes(std::string& out, const void* p, std::size_t n) {
  out.append(static_cast<const char*>(p), n);
}

}  // namespace

std::vector<std::string> private_font_files() {
  return font_set().files;
}

// 0, 1 and 2 map to normal, medium and semibold; any other value, 3 to 255, is bold.
int pango_weight_for(u8 weight) {
  switch (weight) {
    case 0:
      return PANGO_WEIGHT_NORMAL;
    case 1:
      return PANGO_WEIGHT_MEDIUM;
    case 2:
      return PANGO_WEIGHT_SEMIBOLD;
    default:
      return PANGO_WEIGHT_BOLD;
  }
}

// The layout holds one reference to its PangoLayout, handed over in Impl::finish.
TextLayout::~TextLayout() {
  if (layout_ != nullptr) g_object_unref(layout_);
}

struct TextRenderer::Impl {
  PangoContext* context = nullptr;
  f32 scale = 1.0f;
  // The layouts by key, and their keys from the one used last to the one
  // used longest ago: a full cache drops one layout for each it takes in,
  // so that no frame pays for dropping many at once.
  struct Entry {
    std::shared_ptr<const TextLayout> layout;
    // Iterator to this entry's place in recency; list iterators stay valid through splice, so a
    // hit can move the entry to the front in constant time.
    std::list<const std::string*>::iterator used;
  };
  std::unordered_map<std::string, Entry> cache;
  // Holds pointers to the map's own key strings. unordered_map keys do not move when the table
  // rehashes, so each pointer stays valid until its entry is erased.
  std::list<const std::string*> recency;
  std::string key;  // scratch key, reused so a cache hit allocates nothing
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  static constexpr std::size_t kCapacity = 4096;

  Impl() {
    std::lock_guard lock(pango_mutex());
    context = pango_font_map_create_context(font_set().map);
    cairo_font_options_t* opts = cairo_font_options_create();
    // Turning off metric hinting and glyph-position rounding keeps positions and widths fractional
    // instead of snapped to whole pixels.
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context, opts);
    cairo_font_options_destroy(opts);
    pango_context_set_round_glyph_positions(context, FALSE);
    pango_cairo_context_set_resolution(context, 96.0);
  }
  ~Impl() {
    clear();
    if (context != nullptr) g_object_unref(context);
  }

  void clear() {
    cache.clear();
    recency.clear();
  }

  // Looks up the current scratch key; a hit moves the entry to the front of recency.
  std::shared_ptr<const TextLayout> find() {
    auto it = cache.find(key);
    if (it == cache.end()) return nullptr;
    ++hits;
    recency.splice(recency.begin(), recency, it->second.used);
    return it->second.layout;
  }

  void insert(std::shared_ptr<const TextLayout> l) {
    ++misses;
    // When the cache is full, the least recently used entry is erased before the new one goes in,
    // so the size never exceeds kCapacity. Erasing first means the key pointer taken from recency
    // is still valid.
    if (cache.size() >= kCapacity) {
      cache.erase(*recency.back());
      recency.pop_back();
    }
    auto [it, fresh] = cache.emplace(key, Entry{std::move(l), {}});
    // If the key is already present, the existing entry stays and the new layout is not cached.
    if (!fresh) return;
    recency.push_front(&it->first);
    it->second.used = recency.begin();
  }

  PangoLayout* new_layout(f32 px, int pango_weight, f32 line_height, bool wrap, f64 wrap_width) {
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family_static(desc, kFamily);
    // The size is set in absolute device units, px times PANGO_SCALE.
    pango_font_description_set_absolute_size(desc, static_cast<double>(px) * PANGO_SCALE);
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(pango_weight));
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    if (wrap) {
      // The width is kept between 1 and 1e6 px, so the Pango-unit int (1e6 × 1024) cannot
      // overflow.
      const f64 w = std::max(wrap_width, 1.0);
      pango_layout_set_width(layout, static_cast<int>(std::min(w, 1e6) * PANGO_SCALE));
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    (void)line_height;
    return layout;
  }

  // Puts the line-height attribute in front, hands the list to the layout (which keeps its own
  // reference) and releases the caller's. Width comes from the logical extents, but height is
  // line_height times the line count, so every line counts as exactly one line height. Empty text
  // still counts as one line. Ownership of the PangoLayout moves to t.
  static void finish(TextLayout& t, PangoLayout* layout, PangoAttrList* attrs, f32 line_height) {
    PangoAttribute* lh = pango_attr_line_height_new_absolute(
        static_cast<int>(std::lround(line_height * PANGO_SCALE)));
    pango_attr_list_insert_before(attrs, lh);
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    t.layout_ = layout;
    t.lines_ = std::max(1, pango_layout_get_line_count(layout));
    t.line_height_ = line_height;
    t.width_ = static_cast<f32>(logical.width) / PANGO_SCALE;
    t.height_ = line_height * static_cast<f32>(t.lines_);
  }
};

TextRenderer::TextRenderer() : impl_(std::make_unique<Impl>()) {}
TextRenderer::~TextRenderer() = default;
TextRenderer::TextRenderer(TextRenderer&&) noexcept = default;
TextRenderer& TextRenderer::operator=(TextRenderer&&) noexcept = default;

void TextRenderer::set_text_scale(f32 scale) {
  if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 1.0f;
  impl_->scale = scale;
}
f32 TextRenderer::text_scale() const {
  return impl_->scale;
}

std::shared_ptr<const TextLayout> TextRenderer::layout(std::string_view text, f32 size, u8 weight,
                                                       bool wrap, f64 wrap_width) {
  Impl& im = *impl_;
  // A negative or non-finite size becomes 0, and a non-finite wrap width becomes 1e6.
  if (!std::isfinite(size) || size < 0) size = 0;
  if (!std::isfinite(wrap_width)) wrap_width = 1e6;
  const f32 px = size * im.scale;
  // Without wrapping the width is zeroed, so calls that differ only in an unused width share one
  // cache entry.
  if (!wrap) wrap_width = 0;
  im.key.clear();
  // Key layout: the tag 'P', the raw bytes of px, weight, wrap and wrap width, then the text. Rich
  // layouts use 'R', so the two kinds never collide. px already includes the text scale, so
  // changing the scale makes new entries.
  im.key.push_back('P');
  append_bytes(im.key, &px, sizeof px);
  append_bytes(im.key, &weight, sizeof weight);
  append_bytes(im.key, &wrap, sizeof wrap);
  append_bytes(im.key, &wrap_width, sizeof wrap_width);
  im.key.append(text);
  if (auto hit = im.find()) return hit;

  auto t = std::make_shared<TextLayout>(TextLayout::Key{});
  t->text_.assign(text);
  t->size_ = size;
  t->px_ = px;
  t->weight_ = weight;
  t->wrap_ = wrap;
  t->wrap_width_ = wrap_width;
  {
    std::lock_guard lock(pango_mutex());
    // Line height scales with the scaled pixel size, not the requested size.
    const f32 lh = px * kLineHeightFactor;
    PangoLayout* layout = im.new_layout(px, pango_weight_for(weight), lh, wrap, wrap_width);
    pango_layout_set_text(layout, t->text_.data(), static_cast<int>(t->text_.size()));
    PangoAttrList* attrs = pango_attr_list_new();
    add_emoji_presentation(attrs, t->text_);
    Impl::finish(*t, layout, attrs, lh);
  }
  im.insert(t);
  return t;
}

std::shared_ptr<const TextLayout> TextRenderer::layout_rich(std::span<const RichSpan> spans,
                                                            f32 size, f64 max_width,
                                                            f32 line_height_factor) {
  Impl& im = *impl_;
  if (!std::isfinite(size) || size < 0) size = 0;
  if (!std::isfinite(max_width)) max_width = 1e6;
  if (!std::isfinite(line_height_factor) || line_height_factor <= 0) line_height_factor = 1.0f;
  const f32 px = size * im.scale;
  im.key.clear();
  im.key.push_back('R');
  append_bytes(im.key, &px, sizeof px);
  append_bytes(im.key, &max_width, sizeof max_width);
  append_bytes(im.key, &line_height_factor, sizeof line_height_factor);
  for (const RichSpan& s : spans) {
    // Each span's text is preceded by its byte length, so span boundaries are part of the key:
    // "ab" + "c" and "a" + "bc" differ. The flags byte says which optional colours follow.
    const std::uint32_t n = static_cast<std::uint32_t>(s.text.size());
    append_bytes(im.key, &n, sizeof n);
    im.key.append(s.text);
    const u8 flags =
        static_cast<u8>((s.color ? 1 : 0) | (s.background ? 2 : 0) | (s.strong ? 4 : 0));
    append_bytes(im.key, &flags, 1);
    if (s.color) append_bytes(im.key, &*s.color, sizeof(Color));
    if (s.background) append_bytes(im.key, &*s.background, sizeof(Color));
  }
  if (auto hit = im.find()) return hit;

  auto t = std::make_shared<TextLayout>(TextLayout::Key{});
  for (const RichSpan& s : spans) t->text_ += s.text;
  t->spans_.assign(spans.begin(), spans.end());
  t->size_ = size;
  t->px_ = px;
  t->wrap_ = true;
  t->wrap_width_ = max_width;
  t->rich_ = true;
  {
    std::lock_guard lock(pango_mutex());
    // Rich line height is px × kRichBaseLineHeight × the caller's factor, which has already been
    // forced positive and finite.
    const f32 lh = px * kRichBaseLineHeight * line_height_factor;
    PangoLayout* layout = im.new_layout(px, PANGO_WEIGHT_NORMAL, lh, true, max_width);
    pango_layout_set_text(layout, t->text_.data(), static_cast<int>(t->text_.size()));
    PangoAttrList* attrs = pango_attr_list_new();
    // Attribute ranges are byte offsets into the joined text, and start advances by each span's
    // size.
    guint start = 0;
    const auto c16 = [](f32 c) {
      // A colour channel in [0, 1] maps to 0..65535, and values outside are clamped first.
      return static_cast<guint16>(std::lround(std::clamp(c, 0.0f, 1.0f) * 65535.0f));
    };
    for (const RichSpan& s : spans) {
      const guint end = start + static_cast<guint>(s.text.size());
      const auto add = [&](PangoAttribute* a) {
        a->start_index = start;
        a->end_index = end;
        pango_attr_list_insert(attrs, a);
      };
      if (s.color) {
        add(pango_attr_foreground_new(c16(s.color->r), c16(s.color->g), c16(s.color->b)));
        add(pango_attr_foreground_alpha_new(std::max<guint16>(1, c16(s.color->a))));
      }
      if (s.background) {
        add(pango_attr_background_new(c16(s.background->r), c16(s.background->g),
                                      c16(s.background->b)));
        add(pango_attr_background_alpha_new(std::max<guint16>(1, c16(s.background->a))));
      }
      if (s.strong) add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
      start = end;
    }
    // The emoji font attributes go in after the span attributes.
    add_emoji_presentation(attrs, t->text_);
    Impl::finish(*t, layout, attrs, lh);
  }
  im.insert(t);
  return t;
}

std::pair<f32, f32> TextRenderer::measure(std::string_view text, f32 size, bool wrap,
                                          f64 wrap_width) {
  return measure_weighted(text, size, 0, wrap, wrap_width);
}

std::pair<f32, f32> TextRenderer::measure_weighted(std::string_view text, f32 size, u8 weight,
                                                   bool wrap, f64 wrap_width) {
  // Builds (or takes from the cache) the whole layout just to read its size, so drawing the same
  // text afterwards is a cache hit.
  auto l = layout(text, size, weight, wrap, wrap_width);
  return {l->width(), l->height()};
}

void TextRenderer::draw_text_weighted(Scene& scene, const Affine& t, std::string_view text,
                                      Color color, f32 size, u8 weight, bool wrap, f64 wrap_width) {
  // Empty text records nothing.
  if (text.empty()) return;
  scene.draw_text_layout(t, color, layout(text, size, weight, wrap, wrap_width));
}

void TextRenderer::draw_rich(Scene& scene, const Affine& t, const RichTextLayout& layout,
                             Color default_color) {
  if (!layout.layout()) return;
  scene.draw_text_layout(t, default_color, layout.layout());
}

// hits and misses count from construction; clear_cache empties the cache but leaves these
// counters.
TextCacheStats TextRenderer::cache_stats() const {
  return TextCacheStats{impl_->cache.size(), impl_->hits, impl_->misses};
}

void TextRenderer::clear_cache() {
  impl_->clear();
}

RichTextLayout RichTextLayout::shape(TextRenderer& renderer, std::span<const RichSpan> spans,
                                     f32 font_size, f64 max_width, f32 line_height_factor) {
  RichTextLayout out;
  out.layout_ = renderer.layout_rich(spans, font_size, max_width, line_height_factor);
  return out;
}

}  // namespace zarn_ui
