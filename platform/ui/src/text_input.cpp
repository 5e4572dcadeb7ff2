#include "ui/text_input.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace zarn_ui {

struct TextInput::Paragraph {
  std::size_t start = 0;
};

TextInput TextInput::local() {
  return TextInput{};
}

TextInput::TextInput() = default;
TextInput::~TextInput() = default;
TextInput::TextInput(TextInput&&) noexcept = default;
TextInput& TextInput::operator=(TextInput&&) noexcept = default;

void TextInput::set_text_size(f32 size) {
  if (std::isfinite(size) && size > 0.0f) text_size_ = size;
}
void TextInput::set_multiline(bool on) {
  multiline_ = on;
}
void TextInput::set_placeholder(std::string_view text) {
  placeholder_ = clean_input(text);
}

std::string TextInput::clean_input(std::string_view in) const {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t at = i;
    if (auto cp = zarn::utf8::decode(in, i)) {
      out.append(in.substr(at, i - at));
    } else {
      zarn::utf8::append(out, U'\uFFFD');
      ++i;
    }
  }
  return out;
}

void TextInput::set_text(std::string_view text) {
  std::string clean = clean_input(text);
  if (clean == text_) return;
  text_ = std::move(clean);
  cursor_ = anchor_ = text_.size();
  dirty_ = false;
  undo_.clear();
  redo_.clear();
}

std::optional<std::string> TextInput::take_dirty() {
  if (!dirty_) return std::nullopt;
  dirty_ = false;
  return text_;
}

std::size_t TextInput::snap(std::size_t pos) const {
  pos = std::min(pos, text_.size());
  while (pos > 0 && pos < text_.size() && (static_cast<unsigned char>(text_[pos]) & 0xC0) == 0x80) {
    --pos;
  }
  return pos;
}

void TextInput::set_cursor_pos(std::size_t pos) {
  cursor_ = anchor_ = snap(pos);
}

void TextInput::insert_at_cursor(std::string_view text) {
  const auto [a, b] = std::minmax(anchor_, cursor_);
  replace_range(a, b, clean_input(text), false);
}

void TextInput::replace_range(std::size_t from, std::size_t to, std::string_view with,
                              bool typing) {
  (void)typing;
  text_.replace(from, to - from, with);
  cursor_ = anchor_ = from + with.size();
  dirty_ = true;
}

std::optional<std::pair<std::size_t, std::size_t>> TextInput::selection_range_public() const {
  if (anchor_ == cursor_) return std::nullopt;
  return std::minmax(anchor_, cursor_);
}

void TextInput::set_selection(std::size_t anchor, std::size_t cursor) {
  anchor_ = snap(anchor);
  cursor_ = snap(cursor);
}

void TextInput::select_all() {
  anchor_ = 0;
  cursor_ = text_.size();
}

std::string TextInput::selected_text() const {
  const auto [a, b] = std::minmax(anchor_, cursor_);
  return text_.substr(a, b - a);
}

bool TextInput::undo() {
  return false;
}
bool TextInput::redo() {
  return false;
}

void TextInput::set_focused(bool focused) {
  focused_ = focused;
}

void TextInput::set_bounds(Rect r) {
  bounds_ = r;
  if (!scroll_set_) {
    scroll_origin_ = Point{r.x0, r.y0};
    scroll_set_ = true;
  }
}

void TextInput::place(Rect r) {
  const f64 dx = r.x0 - bounds_.x0, dy = r.y0 - bounds_.y0;
  const bool first = !scroll_set_;
  set_bounds(r);
  if (!first) scroll_origin_ = Point{scroll_origin_.x + dx, scroll_origin_.y + dy};
}

bool TextInput::handle_event(const Event& event, EventContext& ctx) {
  if (const auto* t = std::get_if<TextEvent>(&event)) {
    if (t->composing) return false;
    insert_at_cursor(t->text);
    return true;
  }
  if (const auto* k = std::get_if<KeyEvent>(&event)) {
    (void)ctx;
    if (k->released) return false;
    if (k->is_named(NamedKey::Enter)) {
      if (k->modifiers.shift() && multiline_) {
        insert_at_cursor("\n");
      } else {
        submit_ = true;
      }
      return true;
    }
  }
  return false;
}

bool TextInput::handle_event(const Event& event, EventContext& ctx, f64 scale, WorkspaceDoc& doc) {
  (void)doc;
  ctx.scale = scale;
  return handle_event(event, ctx);
}

bool TextInput::perform_action(const SemanticAction& action) {
  if (!action.text) return false;
  const std::string before = text_;
  if (action.code == semantic::kSetValue) {
    replace_range(0, text_.size(), clean_input(*action.text), false);
  } else if (action.code == semantic::kReplaceSelection) {
    insert_at_cursor(*action.text);
  } else {
    return false;
  }
  return text_ != before;
}

void TextInput::draw(Scene& scene, const Affine& transform, TextRenderer& text, const Theme& theme,
                     FrameContext& frame) {
  (void)frame;
  if (text_.empty()) {
    text.draw_text_weighted(scene, transform.pre_translate(scroll_origin_.x, scroll_origin_.y),
                            placeholder_, theme.colors.text_muted, text_size_, 0, multiline_,
                            bounds_.width());
  } else {
    text.draw_text_weighted(scene, transform.pre_translate(scroll_origin_.x, scroll_origin_.y),
                            text_, theme.colors.text, text_size_, 0, multiline_, bounds_.width());
  }
}

void TextInput::apply_layout(const LayoutTree& computed, NodeId node, Point origin) {
  Widget::apply_layout(computed, node, origin);
  place(own_rect_);
}

std::optional<AccessNode> TextInput::accessibility() const {
  AccessNode n;
  n.role = multiline_ ? role::kMultilineTextField : role::kTextField;
  n.label = placeholder_;
  n.value = text_;
  const auto sel = selection_range_public();
  n.selection = sel ? TextSelection{sel->first, sel->second} : TextSelection{cursor_, cursor_};
  n.bounds = bounds_;
  n.focused = focused_;
  return n;
}

Rect TextInput::caret_rect() {
  return Rect{bounds_.x0, bounds_.y0, bounds_.x0 + 1.5, bounds_.y0 + text_size_ * 1.25};
}
std::size_t TextInput::position_at(Point p) {
  (void)p;
  return cursor_;
}
Size TextInput::content_size() {
  return Size{};
}

}  // namespace zarn_ui
