#pragma once

// TextInput: the toolkit's editable text field (single-line or wrapping
// multi-line).
//
// Positions are UTF-8 byte offsets into `text()`; every position the field
// keeps or answers lies on a character boundary, and caret movement goes by
// grapheme cluster (an emoji with a modifier, a flag or "e" with a combining
// accent is one step). Text handed in is checked: invalid UTF-8 becomes
// U+FFFD and is never stored.
//
// Input: typed text comes from TextEvents only; character keys drive the
// shortcuts (Ctrl+A/C/X/V/Z), so a key press with its text event inserts
// once. An IME composition (a TextEvent with `composing`) is shown inline at
// the caret and replaced by the committed text. Enter sets the submit flag;
// Shift+Enter inserts "\n" in a multi-line field.
//
// The owner reads the field after each delivery: `take_submit()` and
// `take_dirty()` (the new text once after a user's change). `set_text` is the
// owner's write and never marks the field dirty; with the same text it
// changes nothing at all (caret, selection, history).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/access.hpp"
#include "ui/events.hpp"
#include "ui/geom.hpp"
#include "ui/widget.hpp"

namespace zarn_ui {

class TextLayout;
class TextRenderer;

class TextInput : public Widget {
 public:
  // A field whose edits stay in the widget (the owner persists what
  // `take_dirty` yields). Multi-line, wrapping, Enter submits, text size 15.
  static TextInput local();

  TextInput();
  ~TextInput() override;
  TextInput(TextInput&&) noexcept;
  TextInput& operator=(TextInput&&) noexcept;
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;

  // --- options ---------------------------------------------------------------
  void set_text_size(f32 size);
  f32 text_size() const { return text_size_; }
  // Multi-line fields wrap within their bounds and accept "\n"; single-line
  // fields scroll sideways and turn pasted line breaks into spaces.
  void set_multiline(bool on);
  bool multiline() const { return multiline_; }
  // Enter sets the submit flag (Shift+Enter inserts "\n" in multi-line
  // fields). Off: Enter inserts "\n" in multi-line fields.
  void set_submit_on_enter(bool on) { submit_on_enter_ = on; }
  bool submit_on_enter() const { return submit_on_enter_; }
  void set_placeholder(std::string_view text);
  const std::string& placeholder() const { return placeholder_; }
  // The user id of the local person typing here.
  void set_local_author(std::string_view user_id) { local_author_.assign(user_id); }
  const std::string& local_author() const { return local_author_; }

  // --- text and caret ----------------------------------------------------------
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // The owner's write: no dirty mark. The same text changes nothing; another
  // text puts the caret at its end and forgets the undo history.
  void set_text(std::string_view text);
  // The text, once after each user change (typing, paste, cut, undo, ...).
  std::optional<std::string> take_dirty();
  bool is_dirty() const { return dirty_; }

  // The submit flag: set by Enter; the owner reads and clears it.
  bool submit_requested() const { return submit_; }
  void clear_submit() { submit_ = false; }
  bool take_submit() { return std::exchange(submit_, false); }

  std::size_t cursor_pos() const { return cursor_; }
  // Moves the caret (clamped, snapped back to a cluster boundary) and drops
  // the selection.
  void set_cursor_pos(std::size_t pos);
  // Replaces the selection (or inserts at the caret) as a user edit: dirty,
  // undoable.
  void insert_at_cursor(std::string_view text);
  // The selected range (start < end), none without a selection.
  std::optional<std::pair<std::size_t, std::size_t>> selection_range_public() const;
  // Selects from `anchor` to `cursor` (both clamped and snapped).
  void set_selection(std::size_t anchor, std::size_t cursor);
  void select_all();
  std::string selected_text() const;

  bool undo();
  bool redo();
  bool can_undo() const { return !undo_.empty(); }
  bool can_redo() const { return !redo_.empty(); }

  // The IME composition shown at the caret (empty: none).
  const std::string& composition() const { return preedit_; }

  // --- focus and geometry --------------------------------------------------------
  void set_focused(bool focused);
  bool focused() const { return focused_; }
  // Where the field lies, in the coordinates of the owner's drawing.
  Rect bounds() const { return bounds_; }
  void set_bounds(Rect r);
  // Where the top-left of the content lies (same coordinates as the bounds);
  // above or left of the bounds' corner when scrolled.
  Point scroll_origin() const { return scroll_origin_; }
  void set_scroll_origin(Point p) { scroll_origin_ = p; }
  // Sets the bounds and moves the scroll origin by as much as the bounds'
  // top-left moved, so the content keeps its place in the field.
  void place(Rect r);

  // --- input -------------------------------------------------------------------
  // Handles one event; positions are physical pixels over `ctx.scale`.
  // Answers whether the field changed (text, caret, selection, submit).
  bool handle_event(const Event& event, EventContext& ctx);
  // Semantic actions: 7 sets the whole text, 8 replaces the selection; both
  // as user edits. Answers whether the text changed.
  bool perform_action(const SemanticAction& action);

  // --- Widget ------------------------------------------------------------------
  using Widget::handle_event;
  bool handle_event(const Event& event, EventContext& ctx, f64 scale, WorkspaceDoc& doc) override;
  void draw(Scene& scene, const Affine& transform, TextRenderer& text, const Theme& theme,
            FrameContext& frame) override;
  std::string_view type_name() const override { return "TextInput"; }
  Rect rect() const override { return bounds_; }
  void apply_layout(const LayoutTree& computed, NodeId node, Point origin) override;
  std::optional<AccessNode> accessibility() const override;
  bool accepts_keyboard_focus() const override { return true; }
  bool wants_text_input() const override { return true; }
  void set_focus(bool focused) override { set_focused(focused); }
  std::optional<CursorShape> cursor_shape() const override { return CursorShape::text; }

  // --- geometry queries (after a draw, or laid out on demand) ----------------
  // The caret's rectangle in the owner's coordinates.
  Rect caret_rect();
  // The position nearest to a point in the owner's coordinates.
  std::size_t position_at(Point p);
  // Total content height and width (logical units).
  Size content_size();
  // How long the caret blinks on and off.
  static constexpr Duration kBlinkHalfPeriod = std::chrono::milliseconds(530);

  // The internal model of line layout (exposed for the tests and the bench).
  struct Paragraph;

 private:
  struct Edit {
    std::size_t pos = 0;
    std::string removed;
    std::string inserted;
    std::size_t cursor_before = 0;
    std::size_t anchor_before = 0;
    bool typing = false;  // consecutive typing merges into one step
  };

  // Editing core.
  void replace_range(std::size_t from, std::size_t to, std::string_view with, bool typing);
  void apply_edit_record(const Edit& e, bool reverse);
  void move_to(std::size_t pos, bool extend);
  bool delete_backward(bool by_word);
  bool delete_forward(bool by_word);
  bool handle_key(const KeyEvent& key, EventContext& ctx);
  // Control with a letter: select all, copy, cut, paste, undo and redo.
  bool handle_shortcut(const KeyEvent& key, EventContext& ctx);
  // Enter, the deleting keys and the keys that move the cursor.
  bool handle_named_key(const KeyEvent& key);
  bool handle_text(const TextEvent& ev);
  bool handle_pointer_button(const PointerButton& b, EventContext& ctx, f64 scale);
  bool handle_pointer_moved(const PointerMoved& m, f64 scale);
  std::string clean_input(std::string_view in) const;

  // Boundaries.
  std::size_t next_cluster(std::size_t pos) const;
  std::size_t prev_cluster(std::size_t pos) const;
  std::size_t next_word_end(std::size_t pos) const;
  std::size_t prev_word_start(std::size_t pos) const;
  std::pair<std::size_t, std::size_t> word_at(std::size_t pos) const;
  std::size_t snap(std::size_t pos) const;
  std::size_t line_start(std::size_t pos);
  std::size_t line_end(std::size_t pos);
  std::size_t vertical_move(std::size_t pos, int lines);

  // Layout.
  TextRenderer& renderer();
  void invalidate_layout();
  void ensure_structure();
  void ensure_layout();
  std::size_t paragraph_of(std::size_t pos) const;
  void scroll_caret_into_view();
  f64 wrap_width() const;

  std::string text_;
  std::string placeholder_;
  std::string local_author_;
  std::string preedit_;
  std::size_t preedit_cursor_ = 0;
  f32 text_size_ = 15.0f;
  bool multiline_ = true;
  bool submit_on_enter_ = true;
  bool dirty_ = false;
  bool submit_ = false;
  bool focused_ = false;
  std::size_t cursor_ = 0;
  std::size_t anchor_ = 0;
  std::optional<f64> preferred_x_;
  Rect bounds_;
  Point scroll_origin_;
  bool scroll_set_ = false;
  bool dragging_ = false;
  std::optional<Point> pointer_;
  std::vector<Edit> undo_;
  std::vector<Edit> redo_;
  Instant last_activity_{};

  // Laid-out paragraphs (text between line breaks), refreshed lazily.
  std::vector<Paragraph> paras_;
  bool layout_valid_ = false;
  f32 layout_scale_ = 1.0f;
  f64 layout_wrap_ = 0.0;
  std::unique_ptr<TextRenderer> own_renderer_;
};

}  // namespace zarn_ui
