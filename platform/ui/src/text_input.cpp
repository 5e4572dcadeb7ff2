/*
 * Implements an editable text field. The text is kept as cleaned UTF-8 in text_, with the caret
 * and selection end as byte offsets cursor_ and anchor_. The text is split at line feeds into
 * paragraphs, each with its own cached layout from a TextRenderer and character and word
 * boundaries computed by Pango only when needed. Every edit passes through replace_range, which
 * records an undoable Edit and merges consecutive typing, and then apply_edit_record, which
 * patches text_ and re-splits only the affected paragraphs. ensure_layout rebuilds layouts lazily
 * before geometry queries such as caret_rect and position_at. An input-method composition is
 * spliced into the caret's paragraph for display only and never enters text_.
 */
#include "ui/text_input.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "base/utf8.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace zarn_ui {
namespace {

// The undo history keeps at most 500 steps; the oldest is dropped first.
constexpr std::size_t kUndoLimit = 500;
// The caret's width is also taken off the wrap width, so a caret at the end of a full line stays
// inside the box.
constexpr f64 kCaretWidth = 1.5;

// Flag bits for Paragraph::Mark, taken from Pango's logical attributes.
enum : u8 { kCursor = 1, kWordStart = 2, kWordEnd = 4, kWhite = 8 };

bool is_space_text(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
}

bool ends_in_space(std::string_view s) {
  return !s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n');
}

f64 from_pango(int v) {
  return static_cast<f64>(v) / PANGO_SCALE;
}

int to_pango(f64 v) {
  // Values are clamped to ±1e6 px before scaling, so the int result cannot overflow.
  return static_cast<int>(std::lround(std::clamp(v, -1e6, 1e6) * PANGO_SCALE));
}

// Calls `span(x0, x1, y0, y1)` for each non-empty horizontal piece of the
// byte range [s, e) of the layout, line by line, and `line_end(line, y0, y1)`
// at the end of the last line.
template <class Span, class LineEnd>
void for_each_range_piece(PangoLayout* pl, int s, int e, Span&& span, LineEnd&& line_end) {
  // Visits every line of the layout, including lines outside the range. Pango allocates the x
  // ranges for each line, and they are freed straight away.
  PangoLayoutIter* iter = pango_layout_get_iter(pl);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
    int y0 = 0, y1 = 0;
    pango_layout_iter_get_line_yrange(iter, &y0, &y1);
    int* ranges = nullptr;
    int n = 0;
    pango_layout_line_get_x_ranges(line, s, e, &ranges, &n);
    for (int i = 0; i < n; ++i) {
      const f64 x0 = from_pango(ranges[2 * i]), x1 = from_pango(ranges[2 * i + 1]);
      if (x1 > x0) span(x0, x1, from_pango(y0), from_pango(y1));
    }
    g_free(ranges);
    if (pango_layout_iter_at_last_line(iter)) line_end(line, from_pango(y0), from_pango(y1));
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
}

}  // namespace

// One paragraph: the text between two line breaks, with its layout (made on
// demand) and its character boundaries (computed on demand).
struct TextInput::Paragraph {
  // One boundary candidate: its byte offset and which of the kCursor, kWordStart, kWordEnd and
  // kWhite flags hold there.
  struct Mark {
    std::uint32_t off = 0;  // byte offset in the paragraph
    u8 flags = 0;
  };
  std::size_t start = 0;   // byte offset in the text
  std::size_t length = 0;  // bytes, the line break not included
  std::shared_ptr<const TextLayout> layout;
  // True when the layout was made with the composition spliced in, so its byte indices are display
  // indices and not text offsets.
  bool has_preedit = false;
  // y is measured from the top of the content and filled in by ensure_layout.
  f64 y = 0.0;
  f64 height = 0.0;
  std::vector<Mark> marks;  // one per character position, the end included

  std::size_t end() const { return start + length; }
};

// A multi-line field where Enter submits and Shift+Enter breaks the line (see handle_named_key).
TextInput TextInput::local() {
  TextInput t;
  t.set_multiline(true);
  t.set_submit_on_enter(true);
  return t;
}

TextInput::TextInput() = default;
TextInput::~TextInput() = default;
TextInput::TextInput(TextInput&&) noexcept = default;
TextInput& TextInput::operator=(TextInput&&) noexcept = default;

// --- options ---------------------------------------------------------------------

void TextInput::set_text_size(f32 size) {
  // Invalid or unchanged sizes are ignored, so repeated calls do not throw away the layouts.
  if (!std::isfinite(size) || size <= 0.0f || size == text_size_) return;
  text_size_ = size;
  invalidate_layout();
}

void TextInput::set_multiline(bool on) {
  if (multiline_ == on) return;
  multiline_ = on;
  invalidate_layout();
}

void TextInput::set_placeholder(std::string_view text) {
  placeholder_ = clean_input(text);
}

// --- checking input ------------------------------------------------------------------

std::string TextInput::clean_input(std::string_view in) const {
  std::string out;
  out.reserve(in.size());
  // Printable ASCII, tabs and (where lines break) line feeds stay as they
  // are: such runs are copied whole, so a long pasted text costs a scan.
  const auto as_is = [this](unsigned char b) {
    // A line feed counts as plain text only in a multi-line field; in a single-line field it takes
    // the slow path below and becomes a space.
    return (b >= 0x20 && b < 0x7f) || b == '\t' || (b == '\n' && multiline_);
  };
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t end = i;
    while (end < in.size() && as_is(static_cast<unsigned char>(in[end]))) ++end;
    out.append(in.substr(i, end - i));
    i = end;
    if (i == in.size()) break;
    const std::size_t at = i;
    // decode moves i past one code point. On failure i stays put, so the byte is replaced with
    // U+FFFD and skipped alone.
    const auto cp = zarn::utf8::decode(in, i);
    if (!cp) {
      zarn::utf8::append(out, U'\uFFFD');
      ++i;
      continue;
    }
    const char32_t c = *cp;
    if (c == U'\r') {
      // CR LF and a lone CR are line breaks.
      if (i < in.size() && in[i] == '\n') ++i;
      out += multiline_ ? '\n' : ' ';
    } else if (c == U'\n') {
      out += multiline_ ? '\n' : ' ';
    } else if (c == U'\t') {
      out += '\t';
    } else if (c < 0x20 || c == 0x7f) {
      // Other control characters are dropped.
    } else {
      // Any other code point is copied as its original bytes.
      out.append(in.substr(at, i - at));
    }
  }
  return out;
}

// --- text and caret --------------------------------------------------------------------

void TextInput::set_text(std::string_view text) {
  // The owner writes the text shown back on every refresh: that text holds
  // only what cleaning keeps (every edit puts in cleaned text), so it is
  // taken as it is without cleaning a long text again. A line break kept
  // from before the field became single-line is the one exception.
  if (text == text_ && (multiline_ || text_.find('\n') == std::string::npos)) return;
  std::string clean = clean_input(text);
  // Text that comes out of cleaning unchanged also changes nothing, which keeps the caret and the
  // undo history.
  if (clean == text_) return;
  text_ = std::move(clean);
  // A real change puts the caret at the end and drops the composition and all history. dirty_ is
  // cleared because the owner supplied this text itself.
  cursor_ = anchor_ = text_.size();
  dirty_ = false;
  preedit_.clear();
  preferred_x_.reset();
  undo_.clear();
  redo_.clear();
  invalidate_layout();
}

// Hands out the text once after each batch of edits, then returns nothing until the next edit.
std::optional<std::string> TextInput::take_dirty() {
  if (!dirty_) return std::nullopt;
  dirty_ = false;
  return text_;
}

void TextInput::set_cursor_pos(std::size_t pos) {
  // snap moves pos back to the start of the cluster that holds it.
  move_to(snap(pos), false);
}

void TextInput::insert_at_cursor(std::string_view text) {
  const auto [a, b] = std::minmax(anchor_, cursor_);
  replace_range(a, b, clean_input(text), false);
}

std::optional<std::pair<std::size_t, std::size_t>> TextInput::selection_range_public() const {
  if (anchor_ == cursor_) return std::nullopt;
  return std::minmax(anchor_, cursor_);
}

void TextInput::set_selection(std::size_t anchor, std::size_t cursor) {
  anchor_ = snap(anchor);
  cursor_ = snap(cursor);
  preferred_x_.reset();
  // Any selection change or caret move closes the open typing step, so the next typing starts a
  // new undo step.
  if (!undo_.empty()) undo_.back().typing = false;
  last_activity_ = clock::now();
}

void TextInput::select_all() {
  set_selection(0, text_.size());
}

std::string TextInput::selected_text() const {
  const auto [a, b] = std::minmax(anchor_, cursor_);
  return text_.substr(a, b - a);
}

void TextInput::move_to(std::size_t pos, bool extend) {
  // Clamps to the text but does not snap; callers pass cluster boundaries.
  cursor_ = std::min(pos, text_.size());
  if (!extend) anchor_ = cursor_;
  if (!undo_.empty()) undo_.back().typing = false;
  last_activity_ = clock::now();
}

// --- editing ----------------------------------------------------------------------

void TextInput::replace_range(std::size_t from, std::size_t to, std::string_view with,
                              bool typing) {
  // from is clamped into the text and to into [from, size]. An empty replacement of an empty range
  // is not an edit and leaves redo alone.
  from = std::min(from, text_.size());
  to = std::clamp(to, from, text_.size());
  if (from == to && with.empty()) return;
  // Stores the removed text and the caret and anchor from before the edit, which is all undo needs
  // to reverse it.
  Edit e{from, text_.substr(from, to - from), std::string(with), cursor_, anchor_, typing};
  // Consecutive typing is one undo step, broken at the start of a new word.
  Edit* last = undo_.empty() ? nullptr : &undo_.back();
  // Merging needs two insertions without removal, the new one starting right where the last one
  // ended, and the last step still open. Text that is not whitespace does not merge after an
  // insertion ending in whitespace. Typing "hi t" gives "hi " as one step and "t" as a new one.
  const bool merge = typing && last != nullptr && last->typing && last->removed.empty() &&
                     e.removed.empty() && last->pos + last->inserted.size() == from &&
                     !(is_space_text(with) ? false : ends_in_space(last->inserted));
  if (merge) {
    last->inserted += with;
  } else {
    if (!undo_.empty()) undo_.back().typing = false;
    undo_.push_back(e);
    // Erasing the front of the vector shifts every remaining step.
    if (undo_.size() > kUndoLimit) undo_.erase(undo_.begin());
  }
  // Any new edit discards the redo history.
  redo_.clear();
  // The local record is applied even when it was merged; it describes exactly this change, so the
  // text comes out the same.
  apply_edit_record(e, false);
  // A new step stays open for merging only when it came from typing.
  if (!merge) undo_.back().typing = typing;
}

void TextInput::apply_edit_record(const Edit& e, bool reverse) {
  // Reversing swaps the roles: undo takes out what was inserted and puts back what was removed.
  const std::string& out = reverse ? e.inserted : e.removed;
  const std::string& in = reverse ? e.removed : e.inserted;
  text_.replace(e.pos, out.size(), in);
  // Paragraphs from the one holding the edit's start to the one holding its
  // old end are split again; later ones only move.
  if (layout_valid_ && !paras_.empty()) {
    const std::size_t pa = paragraph_of(e.pos);
    const std::size_t pb = paragraph_of(e.pos + out.size());
    const std::ptrdiff_t delta =
        static_cast<std::ptrdiff_t>(in.size()) - static_cast<std::ptrdiff_t>(out.size());
    const std::size_t region_start = paras_[pa].start;
    const std::size_t region_end =
        static_cast<std::size_t>(static_cast<std::ptrdiff_t>(paras_[pb].end()) + delta);
    std::vector<Paragraph> fresh;
    std::size_t s = region_start;
    while (true) {
      const std::size_t nl = text_.find('\n', s);
      const std::size_t end = (nl == std::string::npos || nl > region_end) ? region_end : nl;
      Paragraph p;
      p.start = s;
      p.length = end - s;
      fresh.push_back(std::move(p));
      if (end >= region_end) break;
      s = end + 1;
    }
    for (std::size_t i = pb + 1; i < paras_.size(); ++i) {
      paras_[i].start =
          static_cast<std::size_t>(static_cast<std::ptrdiff_t>(paras_[i].start) + delta);
    }
    paras_.erase(paras_.begin() + static_cast<std::ptrdiff_t>(pa),
                 paras_.begin() + static_cast<std::ptrdiff_t>(pb + 1));
    paras_.insert(paras_.begin() + static_cast<std::ptrdiff_t>(pa),
                  std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  } else {
    // Without a valid structure nothing is patched; the next query rebuilds every paragraph.
    layout_valid_ = false;
  }
  if (reverse) {
    cursor_ = e.cursor_before;
    anchor_ = e.anchor_before;
  } else {
    // After a forward edit the caret and anchor both sit right after the inserted text.
    cursor_ = anchor_ = e.pos + e.inserted.size();
  }
  // Both are clamped to the current text length after the edit.
  cursor_ = std::min(cursor_, text_.size());
  anchor_ = std::min(anchor_, text_.size());
  dirty_ = true;
  preferred_x_.reset();
  last_activity_ = clock::now();
}

bool TextInput::undo() {
  if (undo_.empty()) return false;
  Edit e = std::move(undo_.back());
  undo_.pop_back();
  // A step that has been undone and redone never merges with later typing.
  e.typing = false;
  apply_edit_record(e, true);
  redo_.push_back(std::move(e));
  return true;
}

bool TextInput::redo() {
  if (redo_.empty()) return false;
  Edit e = std::move(redo_.back());
  redo_.pop_back();
  apply_edit_record(e, false);
  undo_.push_back(std::move(e));
  return true;
}

bool TextInput::delete_backward(bool by_word) {
  if (auto sel = selection_range_public()) {
    replace_range(sel->first, sel->second, {}, false);
    return true;
  }
  if (cursor_ == 0) return false;
  // Removes one whole cluster, or back to the previous word start, so a character made of several
  // code points goes in one press.
  const std::size_t from = by_word ? prev_word_start(cursor_) : prev_cluster(cursor_);
  replace_range(from, cursor_, {}, false);
  return true;
}

bool TextInput::delete_forward(bool by_word) {
  if (auto sel = selection_range_public()) {
    replace_range(sel->first, sel->second, {}, false);
    return true;
  }
  if (cursor_ >= text_.size()) return false;
  const std::size_t to = by_word ? next_word_end(cursor_) : next_cluster(cursor_);
  replace_range(cursor_, to, {}, false);
  return true;
}

// --- boundaries --------------------------------------------------------------------

std::size_t TextInput::snap(std::size_t pos) const {
  pos = std::min(pos, text_.size());
  // Steps back off UTF-8 continuation bytes to the start of a code point.
  while (pos > 0 && pos < text_.size() && (static_cast<unsigned char>(text_[pos]) & 0xC0) == 0x80) {
    --pos;
  }
  if (pos == 0 || pos == text_.size()) return pos;
  // Back to the start of the cluster that holds it.
  const std::size_t next = next_cluster(pos == 0 ? 0 : prev_cluster(pos));
  return next == pos ? pos : prev_cluster(pos);
}

std::size_t TextInput::paragraph_of(std::size_t pos) const {
  // The last paragraph starting at or before pos.
  auto it = std::upper_bound(paras_.begin(), paras_.end(), pos,
                             [](std::size_t p, const Paragraph& para) { return p < para.start; });
  if (it == paras_.begin()) return 0;
  return static_cast<std::size_t>(it - paras_.begin()) - 1;
}

namespace {

// Character boundaries of one paragraph.
void compute_marks(std::string_view text, std::vector<TextInput::Paragraph>& paras,
                   std::size_t index);

}  // namespace

std::size_t TextInput::next_cluster(std::size_t pos) const {
  // Boundary queries are const but fill the lazy paragraph and mark caches, hence the cast.
  auto& self = const_cast<TextInput&>(*this);
  self.ensure_structure();
  const std::size_t pi = paragraph_of(pos);
  Paragraph& p = self.paras_[pi];
  // At or past a paragraph's end, the next position is the start of the next paragraph, so the
  // line feed counts as one cluster.
  if (pos >= p.end()) return pi + 1 < paras_.size() ? paras_[pi + 1].start : text_.size();
  if (p.marks.empty()) compute_marks(text_, self.paras_, pi);
  const auto off = static_cast<std::uint32_t>(pos - p.start);
  for (const auto& m : p.marks) {
    if (m.off > off && (m.flags & kCursor)) return p.start + m.off;
  }
  return p.end();
}

std::size_t TextInput::prev_cluster(std::size_t pos) const {
  auto& self = const_cast<TextInput&>(*this);
  self.ensure_structure();
  const std::size_t pi = paragraph_of(pos);
  Paragraph& p = self.paras_[pi];
  // At a paragraph's start, the previous position is the end of the paragraph before, just ahead
  // of its line feed.
  if (pos <= p.start) return pi > 0 ? paras_[pi - 1].end() : 0;
  if (p.marks.empty()) compute_marks(text_, self.paras_, pi);
  const auto off = static_cast<std::uint32_t>(std::min(pos, p.end()) - p.start);
  std::size_t best = p.start;
  for (const auto& m : p.marks) {
    if (m.off >= off) break;
    if (m.flags & kCursor) best = p.start + m.off;
  }
  return best;
}

std::size_t TextInput::next_word_end(std::size_t pos) const {
  auto& self = const_cast<TextInput&>(*this);
  self.ensure_structure();
  while (true) {
    const std::size_t pi = paragraph_of(pos);
    Paragraph& p = self.paras_[pi];
    if (p.marks.empty()) compute_marks(text_, self.paras_, pi);
    const auto off = static_cast<std::uint32_t>(pos - p.start);
    for (const auto& m : p.marks) {
      if (m.off > off && (m.flags & kWordEnd)) return p.start + m.off;
    }
    // With no word end left in this paragraph the search goes on into the next one; at the last
    // paragraph it returns the end of the text.
    if (pi + 1 >= paras_.size()) return text_.size();
    pos = paras_[pi + 1].start;
  }
}

std::size_t TextInput::prev_word_start(std::size_t pos) const {
  auto& self = const_cast<TextInput&>(*this);
  self.ensure_structure();
  while (true) {
    const std::size_t pi = paragraph_of(pos);
    Paragraph& p = self.paras_[pi];
    if (p.marks.empty()) compute_marks(text_, self.paras_, pi);
    const auto off = static_cast<std::uint32_t>(pos - p.start);
    std::optional<std::size_t> best;
    for (const auto& m : p.marks) {
      if (m.off >= off) break;
      if (m.flags & kWordStart) best = p.start + m.off;
    }
    if (best) return *best;
    if (pi == 0) return 0;
    pos = paras_[pi - 1].end();
  }
}

// The word start is the last one at or before pos, cancelled by any word end before pos, since
// that means pos lies between words. The word then runs to the first word end after its start.
std::pair<std::size_t, std::size_t> TextInput::word_at(std::size_t pos) const {
  auto& self = const_cast<TextInput&>(*this);
  self.ensure_structure();
  const std::size_t pi = paragraph_of(pos);
  Paragraph& p = self.paras_[pi];
  if (p.marks.empty()) compute_marks(text_, self.paras_, pi);
  const auto off = static_cast<std::uint32_t>(pos - p.start);
  std::optional<std::uint32_t> start;
  for (const auto& m : p.marks) {
    if (m.off > off) break;
    if (m.flags & kWordStart) start = m.off;
    if ((m.flags & kWordEnd) && m.off < off) start.reset();
  }
  if (start) {
    for (const auto& m : p.marks) {
      if (m.off > *start && (m.flags & kWordEnd)) return {p.start + *start, p.start + m.off};
    }
  }
  // Not in a word: the run of white space (or the one cluster) there.
  if (pos >= p.end()) return {pos, pos};
  return {pos, next_cluster(pos)};
}

namespace {

void compute_marks(std::string_view text, std::vector<TextInput::Paragraph>& paras,
                   std::size_t index) {
  TextInput::Paragraph& p = paras[index];
  const std::string_view s = text.substr(p.start, p.length);
  // pango_get_log_attrs needs one entry per character plus one for the end. Byte offsets are
  // rebuilt by decoding UTF-8, stepping one byte over an invalid sequence.
  const glong chars = g_utf8_strlen(s.data(), static_cast<gssize>(s.size()));
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 1);
  pango_get_log_attrs(s.data(), static_cast<int>(s.size()), -1, pango_language_get_default(),
                      attrs.data(), static_cast<int>(attrs.size()));
  p.marks.resize(attrs.size());
  std::size_t off = 0;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    u8 f = 0;
    if (attrs[i].is_cursor_position) f |= kCursor;
    if (attrs[i].is_word_start) f |= kWordStart;
    if (attrs[i].is_word_end) f |= kWordEnd;
    if (attrs[i].is_white) f |= kWhite;
    p.marks[i] = {static_cast<std::uint32_t>(off), f};
    if (off < s.size()) {
      std::size_t k = off;
      if (!zarn::utf8::decode(s, k)) k = off + 1;
      off = k;
    }
  }
  // The end of the paragraph is always a caret stop.
  p.marks.back().flags |= kCursor;
}

}  // namespace

// --- layout --------------------------------------------------------------------------

TextRenderer& TextInput::renderer() {
  // Created on first use and owned by the field, at the scale last seen in draw; the renderer
  // passed to draw only supplies that scale.
  if (!own_renderer_) {
    own_renderer_ = std::make_unique<TextRenderer>();
    own_renderer_->set_text_scale(layout_scale_);
  }
  return *own_renderer_;
}

void TextInput::invalidate_layout() {
  layout_valid_ = false;
}

f64 TextInput::wrap_width() const {
  // Single-line fields and fields without bounds do not wrap (0). Multi-line fields wrap at the
  // box width less the caret width, and never below 1.
  if (!multiline_ || bounds_.is_empty()) return 0.0;
  return std::max(bounds_.width() - kCaretWidth, 1.0);
}

void TextInput::ensure_structure() {
  // Splits at every line feed, so text with n line feeds gives n + 1 paragraphs, and empty text
  // gives one empty paragraph; paras_ is never empty afterwards.
  if (layout_valid_ && !paras_.empty()) return;
  paras_.clear();
  std::size_t s = 0;
  while (true) {
    const std::size_t nl = text_.find('\n', s);
    Paragraph p;
    p.start = s;
    p.length = (nl == std::string::npos ? text_.size() : nl) - s;
    paras_.push_back(std::move(p));
    if (nl == std::string::npos) break;
    s = nl + 1;
  }
  layout_valid_ = true;
}

void TextInput::ensure_layout() {
  ensure_structure();
  const f64 wrap = wrap_width();
  // A change of wrap width or text scale drops every paragraph's layout.
  if (wrap != layout_wrap_ || renderer().text_scale() != layout_scale_) {
    layout_wrap_ = wrap;
    renderer().set_text_scale(layout_scale_);
    for (Paragraph& p : paras_) p.layout.reset();
  }
  // cp is the paragraph that shows the composition; paras_.size() means no paragraph does.
  const std::size_t cp = preedit_.empty() ? paras_.size() : paragraph_of(cursor_);
  f64 y = 0.0;
  for (std::size_t i = 0; i < paras_.size(); ++i) {
    Paragraph& p = paras_[i];
    const bool want_preedit = i == cp;
    // A paragraph that showed or will show the composition is laid out again on every call, so
    // composition changes need no invalidation.
    if (p.has_preedit || want_preedit) p.layout.reset();
    if (!p.layout) {
      std::string_view s = std::string_view(text_).substr(p.start, p.length);
      std::string spliced;
      if (want_preedit) {
        spliced.assign(s);
        // The composition goes in at the caret's offset within the paragraph.
        spliced.insert(cursor_ - p.start, preedit_);
        s = spliced;
      }
      p.layout = renderer().layout(s, text_size_, 0, wrap > 0.0, wrap);
      p.has_preedit = want_preedit;
    }
    // Paragraphs stack from y 0, each exactly its layout's height.
    p.y = y;
    p.height = p.layout->height();
    y += p.height;
  }
}

Size TextInput::content_size() {
  ensure_layout();
  f64 w = 0.0;
  for (const Paragraph& p : paras_) w = std::max<f64>(w, p.layout->width());
  // The content height is the bottom of the last paragraph.
  const Paragraph& last = paras_.back();
  return Size{w, last.y + last.height};
}

namespace {

// Where byte `index` of the paragraph sits in its layout (display index when
// the paragraph shows the composition).
struct CaretPos {
  f64 x = 0;
  f64 y = 0;
  f64 h = 0;
};

// Every line of a plain layout is `line_height` high, so the caret spans its
// line exactly.
CaretPos caret_in(const TextLayout& layout, int index) {
  PangoRectangle strong;
  pango_layout_get_cursor_pos(layout.pango(), index, &strong, nullptr);
  int line = 0, x = 0;
  pango_layout_index_to_line_x(layout.pango(), index, 0, &line, &x);
  const f64 lh = layout.line_height();
  // x comes from the strong cursor. y is the line index times the line height, which holds because
  // every line of a layout is line_height tall. The x from index_to_line_x is not used.
  return CaretPos{from_pango(strong.x), line * lh, lh};
}

}  // namespace

Rect TextInput::caret_rect() {
  ensure_layout();
  const Paragraph& p = paras_[paragraph_of(cursor_)];
  std::size_t idx = cursor_ - p.start;
  // In a composing paragraph the caret sits inside the composition, preedit_cursor_ bytes past
  // cursor_.
  if (p.has_preedit) idx += std::min(preedit_cursor_, preedit_.size());
  const CaretPos c = caret_in(*p.layout, static_cast<int>(idx));
  const f64 x = scroll_origin_.x + c.x;
  const f64 y = scroll_origin_.y + p.y + c.y;
  return Rect{x, y, x + kCaretWidth, y + c.h};
}

std::size_t TextInput::position_at(Point pt) {
  ensure_layout();
  const f64 x = pt.x - scroll_origin_.x;
  const f64 y = pt.y - scroll_origin_.y;
  // Above the content, a multi-line field goes to the start, and a single-line field tries again
  // on its top row at the same x.
  if (y < 0.0) return multiline_ ? 0 : position_at(Point{pt.x, scroll_origin_.y});
  // The paragraph under y (the last one below everything).
  auto it = std::upper_bound(paras_.begin(), paras_.end(), y,
                             [](f64 v, const Paragraph& p) { return v < p.y; });
  const Paragraph& p = *(it == paras_.begin() ? it : std::prev(it));
  // local_y is kept half a pixel inside the paragraph, so a point below the last line hits that
  // line.
  const f64 local_y = std::min(y - p.y, p.height - 0.5);
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(p.layout->pango(), to_pango(x), to_pango(local_y), &index, &trailing);
  const char* base = p.layout->text().c_str();
  // trailing counts characters past index when the point falls on a glyph's far half; it is turned
  // into a byte offset here.
  const char* at = g_utf8_offset_to_pointer(base + index, trailing);
  std::size_t idx = static_cast<std::size_t>(at - base);
  if (p.has_preedit) {
    const std::size_t c = cursor_ - p.start;
    // Maps a display index back to the text: a point inside the composition goes to the caret, and
    // one after it moves back by the composition's length.
    if (idx > c) idx = idx >= c + preedit_.size() ? idx - preedit_.size() : c;
  }
  return snap(p.start + std::min(idx, p.length));
}

std::size_t TextInput::line_start(std::size_t pos) {
  ensure_layout();
  const Paragraph& p = paras_[paragraph_of(pos)];
  // A composing paragraph is not split into lines; the whole paragraph counts as one.
  if (p.has_preedit) return p.start;
  int line = 0, x = 0;
  pango_layout_index_to_line_x(p.layout->pango(), static_cast<int>(pos - p.start), 0, &line, &x);
  PangoLayoutLine* l = pango_layout_get_line_readonly(p.layout->pango(), line);
  return l != nullptr ? p.start + static_cast<std::size_t>(l->start_index) : p.start;
}

std::size_t TextInput::line_end(std::size_t pos) {
  ensure_layout();
  const Paragraph& p = paras_[paragraph_of(pos)];
  if (p.has_preedit) return p.end();
  int line = 0, x = 0;
  pango_layout_index_to_line_x(p.layout->pango(), static_cast<int>(pos - p.start), 0, &line, &x);
  const int count = pango_layout_get_line_count(p.layout->pango());
  PangoLayoutLine* l = pango_layout_get_line_readonly(p.layout->pango(), line);
  // The last line of a paragraph ends at the paragraph's end.
  if (l == nullptr || line + 1 >= count) return p.end();
  // A wrapped line ends before the space it broke at.
  std::size_t end = p.start + static_cast<std::size_t>(l->start_index + l->length);
  const std::size_t before = prev_cluster(end);
  if (before >= p.start + static_cast<std::size_t>(l->start_index) &&
      is_space_text(std::string_view(text_).substr(before, end - before))) {
    end = before;
  }
  return end;
}

std::size_t TextInput::vertical_move(std::size_t pos, int lines) {
  // caret_rect reads cursor_, so pos is set there for the call and the caret restored afterwards.
  // The x of the first vertical move is kept in preferred_x_, so later moves keep that column.
  const std::size_t keep = cursor_;
  cursor_ = pos;
  const Rect c = caret_rect();
  cursor_ = keep;
  const f64 x = preferred_x_.value_or(c.x0);
  preferred_x_ = x;
  // Target is the middle of the caret's line, moved by lines × line height. Above the content it
  // gives 0, and below it the end of the text.
  const f64 target = (c.y0 + c.y1) / 2.0 + lines * c.height();
  if (target < scroll_origin_.y) return 0;
  const Size content = content_size();
  if (target >= scroll_origin_.y + content.height) return text_.size();
  return position_at(Point{x, target});
}

void TextInput::scroll_caret_into_view() {
  if (bounds_.is_empty()) return;
  const Rect c = caret_rect();
  const Size content = content_size();
  Point o = scroll_origin_;
  // Vertical: the caret's line inside the box, and no empty space below the
  // content while it is taller than the box.
  if (c.y1 > bounds_.y1) o.y -= c.y1 - bounds_.y1;
  if (c.y0 < bounds_.y0) o.y += bounds_.y0 - c.y0;
  // The origin is never below the box's top, and never higher than needed to bring the content's
  // bottom to the box's bottom. A 100-high box at 0 with 300 of content allows o.y in [-200, 0];
  // shorter content stays pinned to the top.
  o.y = std::clamp(o.y, std::min(bounds_.y0, bounds_.y1 - content.height), bounds_.y0);
  if (multiline_) {
    // A multi-line field wraps, so it never scrolls sideways.
    o.x = bounds_.x0;
  } else {
    if (c.x1 > bounds_.x1) o.x -= c.x1 - bounds_.x1;
    if (c.x0 < bounds_.x0) o.x += bounds_.x0 - c.x0;
    o.x =
        std::clamp(o.x, std::min(bounds_.x0, bounds_.x1 - content.width - kCaretWidth), bounds_.x0);
  }
  scroll_origin_ = o;
}

// --- focus and geometry ------------------------------------------------------------

void TextInput::set_focused(bool focused) {
  if (focused == focused_) return;
  focused_ = focused;
  // Losing focus ends any drag and drops the composition.
  if (!focused) {
    dragging_ = false;
    preedit_.clear();
  }
  last_activity_ = clock::now();
}

void TextInput::set_bounds(Rect r) {
  bounds_ = r;
  // The scroll origin is set from the bounds only the first time.
  if (!scroll_set_) {
    scroll_origin_ = Point{r.x0, r.y0};
    scroll_set_ = true;
  }
}

void TextInput::place(Rect r) {
  const bool first = !scroll_set_;
  const f64 dx = r.x0 - bounds_.x0, dy = r.y0 - bounds_.y0;
  set_bounds(r);
  // Moving the box moves the scroll origin by the same offset, so the content keeps its place
  // relative to the box.
  if (!first) scroll_origin_ = Point{scroll_origin_.x + dx, scroll_origin_.y + dy};
}

void TextInput::apply_layout(const LayoutTree& computed, NodeId node, Point origin) {
  Widget::apply_layout(computed, node, origin);
  place(own_rect_);
}

// --- input ---------------------------------------------------------------------------

bool TextInput::handle_event(const Event& event, EventContext& ctx, f64 scale, WorkspaceDoc& doc) {
  (void)doc;
  ctx.scale = scale;
  return handle_event(event, ctx);
}

bool TextInput::handle_event(const Event& event, EventContext& ctx) {
  // A zero, negative or non-finite scale is treated as 1.
  const f64 scale = (ctx.scale > 0.0 && std::isfinite(ctx.scale)) ? ctx.scale : 1.0;
  if (const auto* k = std::get_if<KeyEvent>(&event)) return handle_key(*k, ctx);
  if (const auto* t = std::get_if<TextEvent>(&event)) return handle_text(*t);
  if (const auto* b = std::get_if<PointerButton>(&event))
    return handle_pointer_button(*b, ctx, scale);
  if (const auto* m = std::get_if<PointerMoved>(&event)) return handle_pointer_moved(*m, scale);
  // PointerLeft forgets the pointer position but still returns false.
  if (std::holds_alternative<PointerLeft>(event)) pointer_.reset();
  return false;
}

bool TextInput::handle_text(const TextEvent& ev) {
  if (ev.composing) {
    std::string c = clean_input(ev.text);
    // A composition cannot hold line breaks. The result says whether it changed, so unchanged
    // updates cost no redraw.
    std::erase(c, '\n');
    const bool changed = c != preedit_;
    preedit_ = std::move(c);
    preedit_cursor_ = std::min(ev.composition_cursor, preedit_.size());
    // The composition caret is moved back to the start of a code point.
    while (preedit_cursor_ > 0 && preedit_cursor_ < preedit_.size() &&
           (static_cast<unsigned char>(preedit_[preedit_cursor_]) & 0xC0) == 0x80) {
      --preedit_cursor_;
    }
    last_activity_ = clock::now();
    return changed;
  }
  // Committed text ends the composition, replaces the selection and counts as typing for undo
  // merging.
  preedit_.clear();
  const std::string clean = clean_input(ev.text);
  if (clean.empty()) return false;
  const auto [a, b] = std::minmax(anchor_, cursor_);
  replace_range(a, b, clean, true);
  return true;
}

bool TextInput::handle_key(const KeyEvent& key, EventContext& ctx) {
  if (key.released) return false;
  return key.is_character() ? handle_shortcut(key, ctx) : handle_named_key(key);
}

bool TextInput::handle_shortcut(const KeyEvent& key, EventContext& ctx) {
  const Modifiers m = key.modifiers;
  const bool shift = m.shift();
  // Only Control shortcuts without Alt are handled; Shift is allowed so Ctrl+Shift+Z can redo.
  if (!m.control() || m.alt()) return false;
  const std::string_view t = key.text;
  // OR-ing 0x20 lower-cases an ASCII letter, so Shift does not change which letter matches; text
  // longer than one byte gives 0 and matches nothing.
  const char c = t.size() == 1 ? static_cast<char>(t[0] | 0x20) : 0;
  // Falls back to the in-process clipboard when the context provides none.
  Clipboard& board = ctx.clipboard != nullptr ? *ctx.clipboard : memory_clipboard();
  switch (c) {
    case 'a':
      select_all();
      return true;
    case 'c':
    case 'x': {
      const auto sel = selection_range_public();
      if (!sel) return false;
      const std::string s = selected_text();
      board.set_text(s);
      // A copy also goes to the memory clipboard, so a paste can fall back to it when the other
      // clipboard returns nothing.
      if (&board != &memory_clipboard()) memory_clipboard().set_text(s);
      if (c == 'x') replace_range(sel->first, sel->second, {}, false);
      return true;
    }
    case 'v': {
      std::optional<std::string> s = board.get_text();
      if (!s && &board != &memory_clipboard()) s = memory_clipboard().get_text();
      if (!s || s->empty()) return false;
      const std::string clean = clean_input(*s);
      const auto [a, b] = std::minmax(anchor_, cursor_);
      replace_range(a, b, clean, false);
      return true;
    }
    case 'z':
      return shift ? redo() : undo();
    case 'y':
      return redo();
    default:
      return false;
  }
}

bool TextInput::handle_named_key(const KeyEvent& key) {
  const bool shift = key.modifiers.shift();
  const bool ctrl = key.modifiers.control();
  const auto sel = selection_range_public();
  switch (*key.named) {
    case NamedKey::Enter:
      // In a submit-on-Enter field Enter sets submit_, except Shift+Enter in a multi-line field,
      // which inserts a line break. A single-line field always submits.
      if (submit_on_enter_ && !(shift && multiline_)) {
        submit_ = true;
        return true;
      }
      if (!multiline_) {
        submit_ = true;
        return true;
      }
      if (sel) {
        replace_range(sel->first, sel->second, "\n", false);
      } else {
        replace_range(cursor_, cursor_, "\n", false);
      }
      return true;
    case NamedKey::Backspace:
      return delete_backward(ctrl);
    case NamedKey::Delete:
      return delete_forward(ctrl);
    case NamedKey::ArrowLeft:
      // With a selection and no modifier, Left and Right collapse it to its start or end instead
      // of moving.
      if (sel && !shift && !ctrl) {
        move_to(sel->first, false);
      } else {
        move_to(ctrl ? prev_word_start(cursor_) : prev_cluster(cursor_), shift);
      }
      preferred_x_.reset();
      return true;
    case NamedKey::ArrowRight:
      if (sel && !shift && !ctrl) {
        move_to(sel->second, false);
      } else {
        move_to(ctrl ? next_word_end(cursor_) : next_cluster(cursor_), shift);
      }
      preferred_x_.reset();
      return true;
    case NamedKey::ArrowUp:
    case NamedKey::ArrowDown: {
      const bool up = *key.named == NamedKey::ArrowUp;
      std::size_t to = up ? 0 : text_.size();
      if (multiline_) {
        // Successive Up and Down keep the first column, so the caret returns to it after passing
        // shorter lines.
        const auto px = preferred_x_;
        to = vertical_move(cursor_, up ? -1 : 1);
        move_to(to, shift);
        preferred_x_ = px ? px : preferred_x_;
        return true;
      }
      // In a single-line field Up and Down go to the start and the end.
      move_to(to, shift);
      return true;
    }
    case NamedKey::Home:
      move_to(ctrl ? 0 : line_start(cursor_), shift);
      preferred_x_.reset();
      return true;
    case NamedKey::End:
      move_to(ctrl ? text_.size() : line_end(cursor_), shift);
      preferred_x_.reset();
      return true;
    default:
      return false;
  }
}

bool TextInput::handle_pointer_button(const PointerButton& b, EventContext& ctx, f64 scale) {
  (void)ctx;
  if (b.button != PointerButtonKind::left) return false;
  if (!b.pressed) {
    const bool was = dragging_;
    dragging_ = false;
    return was;
  }
  // Uses the last pointer position if known, which is already divided by scale; otherwise the
  // press position divided by scale.
  const Point p = pointer_.value_or(Point{b.position.x / scale, b.position.y / scale});
  const std::size_t pos = position_at(p);
  preedit_.clear();
  // Three or more clicks select the paragraph, two select the word, and one places the caret and
  // starts a drag.
  if (b.clicks >= 3) {
    const Paragraph& para = paras_[paragraph_of(pos)];
    set_selection(para.start, para.end());
    dragging_ = false;
  } else if (b.clicks == 2) {
    const auto [s, e] = word_at(pos);
    set_selection(s, e);
    dragging_ = false;
  } else {
    move_to(pos, false);
    dragging_ = true;
  }
  preferred_x_.reset();
  return true;
}

bool TextInput::handle_pointer_moved(const PointerMoved& m, f64 scale) {
  pointer_ = Point{m.position.x / scale, m.position.y / scale};
  if (!dragging_) return false;
  const std::size_t pos = position_at(*pointer_);
  // Dragging extends the selection; an unchanged position returns false, so no redraw is asked
  // for.
  if (pos == cursor_) return false;
  move_to(pos, true);
  return true;
}

bool TextInput::perform_action(const SemanticAction& action) {
  // Both actions need text. SetValue replaces the whole text as one undoable edit and returns
  // false when nothing would change.
  if (!action.text) return false;
  if (action.code == semantic::kSetValue) {
    const std::string clean = clean_input(*action.text);
    if (clean == text_) return false;
    replace_range(0, text_.size(), clean, false);
    return true;
  }
  if (action.code == semantic::kReplaceSelection) {
    const std::string clean = clean_input(*action.text);
    const auto [a, b] = std::minmax(anchor_, cursor_);
    // Empty text with no selection is no change.
    if (clean.empty() && a == b) return false;
    replace_range(a, b, clean, false);
    return true;
  }
  return false;
}

// --- drawing --------------------------------------------------------------------------

void TextInput::draw(Scene& scene, const Affine& transform, TextRenderer& text, const Theme& theme,
                     FrameContext& frame) {
  // Stores the renderer's scale before the bounds check, so the next ensure_layout lays out at it.
  layout_scale_ = text.text_scale();
  if (bounds_.is_empty()) return;
  scroll_caret_into_view();
  const Colors& c = theme.colors;
  // Everything below is clipped to bounds_ through this layer, which the pop_layer at the end
  // closes.
  scene.push_layer(BlendMode{}, 1.0f, transform, bounds_);
  const Point o = scroll_origin_;
  if (text_.empty() && preedit_.empty()) {
    if (!placeholder_.empty()) {
      renderer().draw_text_weighted(scene, transform.pre_translate(o.x, o.y), placeholder_,
                                    c.text_muted, text_size_, 0, layout_wrap_ > 0.0, layout_wrap_);
    }
  } else {
    // The paragraphs in view.
    const f64 top = bounds_.y0 - o.y, bottom = bounds_.y1 - o.y;
    // Starts at the first paragraph whose bottom is below the top of the view and stops at the
    // first that begins below its bottom. The layouts come from the ensure_layout inside
    // scroll_caret_into_view.
    auto first = std::upper_bound(paras_.begin(), paras_.end(), top,
                                  [](f64 v, const Paragraph& p) { return v < p.y + p.height; });
    const auto sel = selection_range_public();
    const Color sel_color = c.accent.multiply_alpha(0.35f);
    for (auto it = first; it != paras_.end() && it->y < bottom; ++it) {
      const Paragraph& p = *it;
      const Affine at = transform.pre_translate(o.x, o.y + p.y);
      PangoLayout* pl = p.layout->pango();
      // Selection behind the text.
      if (sel && sel->first <= p.end() && sel->second >= p.start && !p.has_preedit) {
        const int s = static_cast<int>(std::max(sel->first, p.start) - p.start);
        const int e = static_cast<int>(std::min(sel->second, p.end()) - p.start);
        // The selection goes past this paragraph's end, so it includes the line feed.
        const bool through_break = sel->second > p.end();
        for_each_range_piece(
            pl, s, e,
            [&](f64 x0, f64 x1, f64 y0, f64 y1) {
              scene.fill(at, sel_color, Rect{x0, y0, x1, y1});
            },
            [&](PangoLayoutLine* line, f64 y0, f64 y1) {
              if (!through_break) return;
              // A selected line break shows as a small block at the line's end.
              PangoRectangle ext;
              pango_layout_line_get_extents(line, nullptr, &ext);
              const f64 x = from_pango(ext.x + ext.width);
              // The block is 0.3 times the text size wide.
              scene.fill(at, sel_color, Rect{x, y0, x + text_size_ * 0.3, y1});
            });
      }
      scene.draw_text_layout(at, c.text, p.layout);
      if (p.has_preedit && !preedit_.empty()) {
        // The composition is underlined.
        const int s = static_cast<int>(cursor_ - p.start);
        const int e = s + static_cast<int>(preedit_.size());
        for_each_range_piece(
            pl, s, e,
            [&](f64 x0, f64 x1, f64, f64 y1) {
              // The underline is 1 px thick, between 2 and 1 px above the line's bottom.
              scene.fill(at, c.text, Rect{x0, y1 - 2.0, x1, y1 - 1.0});
            },
            [](PangoLayoutLine*, f64, f64) {});
      }
    }
  }
  // The caret blinks from the last activity on; screenshots hold it on.
  if (focused_ && frame.caret_visible) {
    const auto since = frame.now - last_activity_;
    // The caret shows during even half-periods since the last activity: 1.5 half-periods gives
    // index 1, so it is off. It also shows when the elapsed time is negative, and always in
    // screenshots.
    const bool on =
        frame.screenshot || since < Duration::zero() || (since / kBlinkHalfPeriod) % 2 == 0;
    if (on) scene.fill(transform, c.text, caret_rect());
  }
  scene.pop_layer();
}

std::optional<AccessNode> TextInput::accessibility() const {
  AccessNode n;
  n.role = multiline_ ? role::kMultilineTextField : role::kTextField;
  // The placeholder serves as the field's label.
  n.label = placeholder_;
  n.value = text_;
  const auto sel = selection_range_public();
  // Without a selection, an empty range at the caret is reported.
  n.selection = sel ? TextSelection{sel->first, sel->second} : TextSelection{cursor_, cursor_};
  n.bounds = bounds_;
  n.focused = focused_;
  return n;
}

}  // namespace zarn_ui
