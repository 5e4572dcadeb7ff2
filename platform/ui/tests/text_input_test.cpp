/*
 * Drives TextInput through its event, owner and accessibility entry points and checks text, caret
 * byte offset, selection, the dirty and submit flags, and undo state. The key, chr, txt and ime
 * helpers build the events the toolkit delivers. A table of cases covers geometry-free editing.
 * Property tests compare every way text enters the field against kept_plainly, a
 * code-point-by-code-point reference of the cleaning rules, over seeded random input. The
 * TextInputDrawn fixture places and draws the field before any pointer or vertical-movement event,
 * because those events depend on the drawn layout; it covers hit testing, scrolling, wrapping,
 * selection painting, composition and caret blinking.
 */
#include "ui/text_input.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace zarn_ui {
namespace {

// Modifier masks that are OR-ed into KeyEvent::modifiers.bits by the helpers below.
constexpr u32 kShift = Modifiers::kShift;
constexpr u32 kCtrl = Modifiers::kControl;

// A press of a named key such as an arrow or Backspace, with optional modifier bits.
Event key(NamedKey k, u32 mods = 0) {
  KeyEvent e;
  e.named = k;
  e.modifiers.bits = mods;
  return e;
}

// A character key as the toolkit reports it (its text also arrives as a
// TextEvent when it types).
Event chr(std::string text, u32 mods = 0) {
  KeyEvent e;
  e.text = std::move(text);
  e.modifiers.bits = mods;
  return e;
}

// Committed text, which is the only way plain characters enter the field.
Event txt(std::string text) {
  return TextEvent{std::move(text)};
}

// Marked as a composition, so the field shows it inline but does not insert it. An empty
// composition clears it.
Event ime(std::string text) {
  return TextEvent{std::move(text), true, 0};
}

// One table row. cursor and cursor_after are byte offsets into the UTF-8 text. selection is the
// expected byte range, or none. dirty says whether take_dirty should report the text once. submit
// says whether take_submit should return true.
struct Case {
  const char* name;
  std::string start;
  std::size_t cursor;
  std::vector<Event> events;
  std::string text;
  std::size_t cursor_after;
  std::optional<std::pair<std::size_t, std::size_t>> selection;
  bool dirty;
  bool submit = false;
};

// The caret, selection, dirty mark and submit flag after a sequence of events
// (the field never drawn: geometry-free keys only).
TEST(TextInput, EventSequences) {
  // Byte lengths matter for the offsets below. thumbs is two 4-byte code points forming one
  // cluster (8 bytes). Each flag is two 4-byte regional indicators (8 bytes). e_acute is 2 bytes,
  // e_comb is 3 bytes, and each kanji is 3 bytes.
  const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // 👍🏽
  const std::string fr = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";      // 🇫🇷
  const std::string de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";      // 🇩🇪
  const std::string e_acute = "\xC3\xA9";                         // é
  const std::string e_comb = "e\xCC\x81";                         // e + U+0301
  const std::string kanji = "\xE6\xBC\xA2\xE5\xAD\x97";           // 漢字
  // Worked rows: "caf"+é is 5 bytes, so Backspace at 5 leaves offset 3. Ctrl+Left from 17 stops at
  // 12 and then 6. Ctrl+Shift+Right selects bytes 0..5, Ctrl+X cuts "hello", and pasting at the
  // end gives " worldhello" with the caret at 11. Undo removes the word typed after a space as one
  // step. The invalid 0xFF byte becomes a 3-byte U+FFFD, so the caret lands at 1+3+1 = 5.
  // Caret-only moves leave dirty false.
  const std::vector<Case> cases = {
      {"ascii typing", "", 0, {txt("h"), txt("i")}, "hi", 2, std::nullopt, true},
      {"key and its text insert once",
       "",
       0,
       {chr("a"), txt("a"), chr("b"), txt("b")},
       "ab",
       2,
       std::nullopt,
       true},
      {"backspace precomposed",
       "caf" + e_acute,
       5,
       {key(NamedKey::Backspace)},
       "caf",
       3,
       std::nullopt,
       true},
      {"left over combining accent is one step",
       "caf" + e_comb,
       6,
       {key(NamedKey::ArrowLeft)},
       "caf" + e_comb,
       3,
       std::nullopt,
       false},
      {"backspace combining accent",
       "caf" + e_comb,
       6,
       {key(NamedKey::Backspace)},
       "caf",
       3,
       std::nullopt,
       true},
      {"skin tone emoji is one step",
       thumbs + "x",
       0,
       {key(NamedKey::ArrowRight)},
       thumbs + "x",
       8,
       std::nullopt,
       false},
      {"delete skin tone emoji",
       thumbs + "x",
       0,
       {key(NamedKey::Delete)},
       "x",
       0,
       std::nullopt,
       true},
      {"flags step one at a time",
       fr + de,
       0,
       {key(NamedKey::ArrowRight)},
       fr + de,
       8,
       std::nullopt,
       false},
      {"backspace a flag", fr + de, 16, {key(NamedKey::Backspace)}, fr, 8, std::nullopt, true},
      {"cjk",
       kanji,
       0,
       {key(NamedKey::ArrowRight), key(NamedKey::Delete)},
       "\xE6\xBC\xA2",
       3,
       std::nullopt,
       true},
      {"enter submits", "hi", 2, {key(NamedKey::Enter)}, "hi", 2, std::nullopt, false, true},
      {"shift enter breaks the line",
       "ab",
       1,
       {key(NamedKey::Enter, kShift)},
       "a\nb",
       2,
       std::nullopt,
       true},
      {"ime composition commits once",
       "x",
       1,
       {ime("k"), ime("ka"), txt("ka")},
       "xka",
       3,
       std::nullopt,
       true},
      {"ime composition alone types nothing",
       "x",
       1,
       {ime("k"), ime("")},
       "x",
       1,
       std::nullopt,
       false},
      {"select all then typing replaces",
       "hello",
       2,
       {chr("a", kCtrl), txt("x")},
       "x",
       1,
       std::nullopt,
       true},
      {"shift selection",
       "abc",
       0,
       {key(NamedKey::ArrowRight, kShift), key(NamedKey::ArrowRight, kShift)},
       "abc",
       2,
       std::pair<std::size_t, std::size_t>{0, 2},
       false},
      {"left collapses a selection to its start",
       "abc",
       0,
       {key(NamedKey::End, kShift), key(NamedKey::ArrowLeft)},
       "abc",
       0,
       std::nullopt,
       false},
      {"ctrl arrows go by word",
       "hello brave world",
       17,
       {key(NamedKey::ArrowLeft, kCtrl), key(NamedKey::ArrowLeft, kCtrl)},
       "hello brave world",
       6,
       std::nullopt,
       false},
      {"ctrl right to the word's end",
       "hello brave world",
       0,
       {key(NamedKey::ArrowRight, kCtrl)},
       "hello brave world",
       5,
       std::nullopt,
       false},
      {"ctrl backspace deletes a word",
       "hello brave world",
       17,
       {key(NamedKey::Backspace, kCtrl)},
       "hello brave ",
       12,
       std::nullopt,
       true},
      {"home and end",
       "abc",
       1,
       {key(NamedKey::End), key(NamedKey::Home)},
       "abc",
       0,
       std::nullopt,
       false},
      {"ctrl end across lines",
       "ab\ncd",
       0,
       {key(NamedKey::End, kCtrl)},
       "ab\ncd",
       5,
       std::nullopt,
       false},
      {"right steps over a line break",
       "ab\ncd",
       2,
       {key(NamedKey::ArrowRight)},
       "ab\ncd",
       3,
       std::nullopt,
       false},
      {"backspace joins lines",
       "ab\ncd",
       3,
       {key(NamedKey::Backspace)},
       "abcd",
       2,
       std::nullopt,
       true},
      {"cut and paste round trip",
       "hello world",
       0,
       {key(NamedKey::ArrowRight, kShift | kCtrl), chr("x", kCtrl), key(NamedKey::End),
        chr("v", kCtrl)},
       " worldhello",
       11,
       std::nullopt,
       true},
      {"copy keeps the text",
       "hello",
       0,
       {chr("a", kCtrl), chr("c", kCtrl), key(NamedKey::End), chr("v", kCtrl)},
       "hellohello",
       10,
       std::nullopt,
       true},
      {"undo a typed word",
       "",
       0,
       {txt("a"), txt("b"), txt(" "), txt("c"), txt("d"), chr("z", kCtrl)},
       "ab ",
       3,
       std::nullopt,
       true},
      {"undo twice then redo",
       "",
       0,
       {txt("a"), txt("b"), txt(" "), txt("c"), chr("z", kCtrl), chr("z", kCtrl),
        chr("Z", kCtrl | kShift), chr("Z", kCtrl | kShift)},
       "ab c",
       4,
       std::nullopt,
       true},
      {"undo restores a deleted selection",
       "hello",
       0,
       {chr("a", kCtrl), key(NamedKey::Delete), chr("z", kCtrl)},
       "hello",
       5,
       std::pair<std::size_t, std::size_t>{0, 5},
       true},
      {"invalid utf-8 typed is replaced",
       "",
       0,
       {txt("a\xFF"
            "b")},
       "a\xEF\xBF\xBD"
       "b",
       5,
       std::nullopt,
       true},
      {"control characters are dropped",
       "",
       0,
       {txt("a\x01\x7f"
            "b")},
       "ab",
       2,
       std::nullopt,
       true},
      {"released keys do nothing",
       "ab",
       2,
       {[] {
         // A released Backspace must be ignored: only presses edit.
         KeyEvent k;
         k.named = NamedKey::Backspace;
         k.released = true;
         return Event{k};
       }()},
       "ab",
       2,
       std::nullopt,
       false},
      {"plain character keys alone type nothing",
       "",
       0,
       {chr("q"), chr(" ")},
       "",
       0,
       std::nullopt,
       false},
  };
  // Each case gets a fresh field and clipboard, so a cut or copy in one case cannot feed a paste
  // in another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryClipboard board;
    TextInput f = TextInput::local();
    f.set_text(c.start);
    // Set after set_text, which otherwise leaves the caret at the end of the text.
    f.set_cursor_pos(c.cursor);
    for (const Event& e : c.events) {
      EventContext ctx;
      // The clipboard is reached through the event context, so every event carries the case's
      // board.
      ctx.clipboard = &board;
      f.handle_event(e, ctx);
    }
    EXPECT_EQ(f.text(), c.text);
    EXPECT_EQ(f.cursor_pos(), c.cursor_after);
    EXPECT_EQ(f.selection_range_public(), c.selection);
    // take_dirty hands over the edited text once and clears the mark. The second call below must
    // come back empty.
    const auto dirty = f.take_dirty();
    EXPECT_EQ(dirty.has_value(), c.dirty);
    if (dirty) {
      EXPECT_EQ(*dirty, c.text);
    }
    EXPECT_FALSE(f.take_dirty());
    EXPECT_EQ(f.take_submit(), c.submit);
  }
}

// The pasted CRLF, LF and final break each become one space. In a single-line field Shift+Enter
// submits, where a multiline field would insert a line break.
TEST(TextInput, SingleLineFieldsSubmitOnShiftEnterAndFlattenPastes) {
  TextInput f = TextInput::local();
  f.set_multiline(false);
  MemoryClipboard board;
  board.set_text("a\r\nb\nc");
  EventContext ctx;
  ctx.clipboard = &board;
  f.handle_event(chr("v", kCtrl), ctx);
  EXPECT_EQ(f.text(), "a b c");
  f.handle_event(key(NamedKey::Enter, kShift), ctx);
  EXPECT_TRUE(f.take_submit());
  EXPECT_EQ(f.text(), "a b c");
}

// Owner writes through set_text never set dirty. Rewriting the identical text keeps the caret,
// selection and undo history.
TEST(TextInput, OwnerWritesNeverMarkDirtyAndTheSameTextKeepsTheSelection) {
  TextInput f = TextInput::local();
  f.set_text("hello world");
  EXPECT_FALSE(f.take_dirty());
  EXPECT_EQ(f.cursor_pos(), 11u);
  f.set_selection(0, 5);
  for (int frame = 0; frame < 3; ++frame) f.set_text("hello world");
  EXPECT_EQ(f.selection_range_public(), (std::pair<std::size_t, std::size_t>{0, 5}));
  EXPECT_FALSE(f.take_dirty());
  // Undo history survives the owner's repeated write of the same text.
  EventContext ctx;
  // Selection 0..5 is still active, so "X" replaces "hello".
  f.handle_event(txt("X"), ctx);
  // The owner echoes the field's own text back. Undo must still restore "hello world".
  f.set_text("X world");
  f.handle_event(chr("z", kCtrl), ctx);
  EXPECT_EQ(f.text(), "hello world");
  // Another text puts the caret at its end and forgets the history.
  f.set_text("other");
  EXPECT_EQ(f.cursor_pos(), 5u);
  EXPECT_FALSE(f.selection_range_public());
  EXPECT_FALSE(f.can_undo());
  EXPECT_FALSE(f.take_dirty());
}

TEST(TextInput, InputIsCheckedOnEveryWayIn) {
  TextInput f = TextInput::local();
  // The overlong pair 0xC0 0xAF is not valid UTF-8. Each of its two bytes becomes a 3-byte U+FFFD,
  // so "b" ends up at offset 7.
  f.set_text(
      "a\xC0\xAF"
      "b");  // an overlong slash
  EXPECT_EQ(f.text(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // Offsets 1..3 hold the first replacement character, so 2 is moved back to its start at 1.
  f.set_cursor_pos(2);  // inside a replacement character: snapped back
  EXPECT_EQ(f.cursor_pos(), 1u);
  // An offset past the end is clamped to text().size().
  f.set_cursor_pos(1000);
  EXPECT_EQ(f.cursor_pos(), f.text().size());
  f.set_text("");
  f.insert_at_cursor("\xED\xA0\x80");  // a surrogate: each byte replaced
  EXPECT_EQ(f.text(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Cursor positions never split a cluster.
  const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  f.set_text(thumbs);
  // Offset 4 falls between the two code points of the skin-tone cluster, so the caret moves back
  // to the cluster's start at 0.
  f.set_cursor_pos(4);
  EXPECT_EQ(f.cursor_pos(), 0u);
}

// What a field keeps of a text, one code point at a time: the plain form of
// the check every way in makes.
std::string kept_plainly(std::string_view in, bool multiline) {
  std::string out;
  std::size_t i = 0;
  // An undecodable byte becomes one U+FFFD and the scan moves on by one byte. CR, LF and a CRLF
  // pair each become one newline in multiline mode or one space otherwise. Tab and every code
  // point from 0x20 up except DEL keep their original bytes. All other control characters are
  // dropped.
  while (i < in.size()) {
    const std::size_t at = i;
    const auto cp = zarn::utf8::decode(in, i);
    if (!cp) {
      zarn::utf8::append(out, U'\uFFFD');
      ++i;
    } else if (*cp == U'\r' || *cp == U'\n') {
      // The LF of a CRLF pair is consumed here, so the pair yields one break instead of two.
      if (*cp == U'\r' && i < in.size() && in[i] == '\n') ++i;
      out += multiline ? '\n' : ' ';
    } else if (*cp == U'\t' || (*cp >= 0x20 && *cp != 0x7f)) {
      out.append(in.substr(at, i - at));
    }
  }
  return out;
}

// Long plain runs are copied whole; the field keeps exactly what the code
// point by code point check keeps, over random texts of plain runs, line
// breaks, control characters, valid and broken UTF-8.
TEST(TextInput, LongRunsAreKeptAsTheCheckOfEachCodePointKeepsThem) {
  // Pieces cover valid text, each kind of line break, NUL (built with std::string because a
  // literal would end at it), ESC, DEL, an overlong form, an encoded surrogate, a truncated
  // sequence, a lone continuation byte and a 2-byte C1 code point, which kept_plainly keeps
  // because it is at least 0x20.
  const std::vector<std::string> pieces = {"pasted line ",
                                           "\n",
                                           "\r\n",
                                           "\r",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\x1b",
                                           "\x7f",
                                           " ",
                                           "\xC3\xA9",
                                           "\xF0\x9F\x91\x8D",
                                           "\xC0\xAF",
                                           "\xED\xA0\x80",
                                           "\xE2\x82",
                                           "\x80",
                                           "~",
                                           "\xC2\x85"};
  // A fixed seed keeps the random texts the same on every run.
  std::mt19937 rng(7);
  for (const bool multiline : {true, false}) {
    // One field is reused across all 300 rounds, so any state left over from earlier texts must
    // not change how a new text is cleaned.
    TextInput f = TextInput::local();
    f.set_multiline(multiline);
    for (int round = 0; round < 300; ++round) {
      std::string text;
      const int n = std::uniform_int_distribution<int>(0, 40)(rng);
      for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
      f.set_text(text);
      ASSERT_EQ(f.text(), kept_plainly(text, multiline)) << "multiline " << multiline;
    }
  }
}

// The owner writes back the text the field shows on every refresh; that
// write is taken without cleaning the text again. After random edits by
// every way in (typing, inserts over selections, undo, redo, the field
// turned single-line and back) the write back does exactly what cleaning
// the text would: nothing when it is kept as it is, else the cleaned text
// with the caret at its end.
TEST(TextInput, WritingBackTheTextShownDoesWhatCleaningItWould) {
  const std::vector<std::string> pieces = {
      "word", "\n", "\r\n", "\t", "\x1b", "\xC3\xA9", "\xC0", "\x80", " ", "~", "\xF0\x9F\x91\x8D"};
  // A fixed seed makes a failing round reproducible from the traced round number.
  std::mt19937 rng(11);
  TextInput f = TextInput::local();
  EventContext ctx;
  for (int round = 0; round < 2000; ++round) {
    const std::string& piece = pieces[rng() % pieces.size()];
    switch (rng() % 7) {
      case 0:
        f.handle_event(txt(piece), ctx);
        break;
      case 1:
        f.insert_at_cursor(piece);
        break;
      case 2:
        // Both ends are random byte offsets, often inside a code point or a cluster, which the
        // field must snap.
        f.set_selection(rng() % (f.text().size() + 1), rng() % (f.text().size() + 1));
        break;
      case 3:
        (void)(rng() % 2 == 0 ? f.undo() : f.redo());
        break;
      case 4:
        f.set_multiline(!f.multiline());
        break;
      case 5:
        // A rare owner replacement, taken on one in ten of this branch's draws.
        if (rng() % 10 == 0) f.set_text(piece + piece);
        break;
      default:
        // An empty insert, which must leave the text and history as they are.
        f.insert_at_cursor("");
        break;
    }
    // The state is captured before the write-back, so the expectations below can compare against
    // it.
    const std::string shown = f.text();
    const std::size_t cursor = f.cursor_pos();
    const auto selection = f.selection_range_public();
    const bool undo = f.can_undo();
    f.set_text(shown);
    // Compared under the field's current mode: a line break left in the text while the field is
    // single-line would be cleaned to a space.
    const std::string plain = kept_plainly(shown, f.multiline());
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(f.text(), plain);
    // Clean text is taken as a no-op and keeps the caret, selection and undo. Otherwise the result
    // matches a fresh set_text: caret at the end and no history.
    if (plain == shown) {
      EXPECT_EQ(f.cursor_pos(), cursor);
      EXPECT_EQ(f.selection_range_public(), selection);
      EXPECT_EQ(f.can_undo(), undo);
    } else {
      EXPECT_EQ(f.cursor_pos(), plain.size());
      EXPECT_FALSE(f.can_undo());
    }
  }
}

TEST(TextInput, SemanticActionsSetOrReplaceText) {
  TextInput f = TextInput::local();
  f.set_text("draft");
  // Set-value replaces the whole text and marks it dirty. Repeating it with the same text changes
  // nothing and returns false.
  EXPECT_TRUE(f.perform_action(SemanticAction{semantic::kSetValue, "new text"}));
  EXPECT_EQ(f.take_dirty(), "new text");
  EXPECT_FALSE(f.perform_action(SemanticAction{semantic::kSetValue, "new text"}));
  f.set_selection(0, 3);
  // Bytes 0..3 hold "new", which becomes "old", leaving the caret collapsed at 3 as the
  // accessibility node reports below.
  EXPECT_TRUE(f.perform_action(SemanticAction{semantic::kReplaceSelection, "old"}));
  EXPECT_EQ(f.text(), "old text");
  // A set-value without a value, and an action the field does not handle, both return false.
  EXPECT_FALSE(f.perform_action(SemanticAction{semantic::kSetValue, std::nullopt}));
  EXPECT_FALSE(f.perform_action(SemanticAction{semantic::kActivate, "x"}));
  const auto node = f.accessibility();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->role, role::kMultilineTextField);
  EXPECT_EQ(node->value, "old text");
  EXPECT_EQ(node->selection, (TextSelection{3, 3}));
}

TEST(TextInput, ClipboardFallsBackToTheProcessOne) {
  // A system clipboard that holds nothing: copy still round-trips.
  struct Empty : Clipboard {
    std::optional<std::string> get_text() override { return std::nullopt; }
    void set_text(std::string_view) override {}
  } system;
  TextInput f = TextInput::local();
  f.set_text("abc");
  EventContext ctx;
  ctx.clipboard = &system;
  f.handle_event(chr("a", kCtrl), ctx);
  f.handle_event(chr("c", kCtrl), ctx);
  f.handle_event(key(NamedKey::End), ctx);
  f.handle_event(chr("v", kCtrl), ctx);
  // Select all, copy, End and paste turn "abc" into "abcabc".
  EXPECT_EQ(f.text(), "abcabc");
}

// Geometry: the field laid out and drawn.
class TextInputDrawn : public ::testing::Test {
 protected:
  // The scene is cleared first, so find_text and the fill counts see only the latest frame.
  void draw(TextInput& f, bool screenshot = true) {
    scene.reset();
    FrameContext frame;
    frame.screenshot = screenshot;
    f.draw(scene, Affine::identity(), text, theme, frame);
  }
  // A move followed by a left-button press carrying the click count, where 2 makes a double click.
  void press(TextInput& f, Point p, u32 clicks = 1) {
    EventContext ctx;
    f.handle_event(Event{PointerMoved{p}}, ctx);
    f.handle_event(Event{PointerButton{PointerButtonKind::left, true, p, clicks}}, ctx);
  }
  TextRenderer text;
  Theme theme = Theme::dark();
  Scene scene;
};

// The text starts at the box's left edge, x 10.
TEST_F(TextInputDrawn, AClickLandsOnTheNearestBoundary) {
  TextInput f = TextInput::local();
  f.set_text("hello");
  f.place(Rect{10, 10, 300, 40});
  draw(f);
  const f64 he = text.measure("he", 15.0f).first;
  const f64 hel = text.measure("hel", 15.0f).first;
  // 30% of the way from the end of "he" toward the end of "hel" is nearer boundary 2, and 70% of
  // the way is nearer 3.
  press(f, Point{10 + he + (hel - he) * 0.3, 20});
  EXPECT_EQ(f.cursor_pos(), 2u);
  press(f, Point{10 + he + (hel - he) * 0.7, 20});
  EXPECT_EQ(f.cursor_pos(), 3u);
  press(f, Point{5, 20});  // left of the text
  EXPECT_EQ(f.cursor_pos(), 0u);
  press(f, Point{290, 20});  // right of it
  EXPECT_EQ(f.cursor_pos(), 5u);
  // At scale 2 the same physical point is half as far.
  EventContext ctx;
  ctx.scale = 2.0;
  // Physical coordinates are divided by the context's scale, so double the logical point lands on
  // boundary 2 again.
  const Point phys{2 * (10 + he + (hel - he) * 0.3), 40};
  f.handle_event(Event{PointerMoved{phys}}, ctx);
  f.handle_event(Event{PointerButton{PointerButtonKind::left, true, phys, 1}}, ctx);
  EXPECT_EQ(f.cursor_pos(), 2u);
}

TEST_F(TextInputDrawn, DragSelectsAndDoubleClickSelectsAWord) {
  TextInput f = TextInput::local();
  f.set_text("hello brave world");
  f.place(Rect{0, 0, 400, 30});
  draw(f);
  // A fifth of the width of "h" is nearest boundary 0, where the drag starts.
  const f64 h = text.measure("h", 15.0f).first * 0.2;
  const f64 hello_b = text.measure("hello b", 15.0f).first;
  press(f, Point{h, 10});
  EventContext ctx;
  f.handle_event(Event{PointerMoved{Point{hello_b - 1, 10}}}, ctx);
  f.handle_event(Event{PointerButton{PointerButtonKind::left, false, Point{hello_b - 1, 10}, 1}},
                 ctx);
  // The release just left of the end of "hello b" is nearest boundary 7, so the drag selects bytes
  // 0..7.
  EXPECT_EQ(f.selection_range_public(), (std::pair<std::size_t, std::size_t>{0, 7}));
  // Motion after the release moves nothing.
  f.handle_event(Event{PointerMoved{Point{390, 10}}}, ctx);
  EXPECT_EQ(f.cursor_pos(), 7u);
  // A double click inside "brave" selects the whole word, bytes 6..11.
  press(f, Point{text.measure("hello br", 15.0f).first, 10}, 2);
  EXPECT_EQ(f.selection_range_public(), (std::pair<std::size_t, std::size_t>{6, 11}));
  EXPECT_EQ(f.selected_text(), "brave");
}

TEST_F(TextInputDrawn, ThirtyLinesInAThreeLineBoxKeepTheCaretVisible) {
  TextInput f = TextInput::local();
  std::string body;
  for (int i = 0; i < 30; ++i) body += "line " + std::to_string(i) + (i < 29 ? "\n" : "");
  f.set_text(body);
  f.set_focused(true);
  // One line is 15 * 1.25 = 18.75 units high, so the box shows exactly three lines (56.25 units).
  const f64 line = 15.0 * 1.25;
  const Rect box{20, 100, 320, 100 + 3 * line};
  f.place(box);
  const auto inside = [&](Rect c) {
    return c.y0 >= box.y0 - 1e-6 && c.y1 <= box.y1 + 1e-6 && c.x0 >= box.x0 && c.x1 <= box.x1;
  };
  draw(f);
  EXPECT_TRUE(inside(f.caret_rect()));
  EXPECT_TRUE(scene.find_text("line 29"));
  EXPECT_FALSE(scene.find_text("line 0"));  // scrolled out of view
  EventContext ctx;
  f.handle_event(key(NamedKey::Home, kCtrl), ctx);
  draw(f);
  EXPECT_TRUE(inside(f.caret_rect()));
  // After Ctrl+Home the content is scrolled back so its origin sits at the box top.
  EXPECT_EQ(f.scroll_origin().y, box.y0);
  for (int i = 0; i < 10; ++i) f.handle_event(key(NamedKey::ArrowDown), ctx);
  draw(f);
  EXPECT_EQ(f.text().substr(f.cursor_pos(), 7), "line 10");
  EXPECT_TRUE(inside(f.caret_rect()));
  // Moving the box moves the content with it.
  const Point before = f.scroll_origin();
  // Moving the box by (5, 40) moves the scroll origin by the same amount.
  f.place(box.translate(5, 40));
  EXPECT_EQ(f.scroll_origin(), (Point{before.x + 5, before.y + 40}));
}

TEST_F(TextInputDrawn, ASingleLineFieldScrollsSidewaysToTheCaret) {
  TextInput f = TextInput::local();
  f.set_multiline(false);
  f.set_text_size(13);
  // 200 'w' at size 13 are meant to overflow the 200-unit box, so with the caret at the end the
  // content scrolls left and its origin falls before box.x0.
  f.set_text(std::string(200, 'w'));
  const Rect box{50, 10, 250, 30};
  f.place(box);
  f.set_focused(true);
  draw(f);
  Rect c = f.caret_rect();
  EXPECT_GE(c.x0, box.x0);
  EXPECT_LE(c.x1, box.x1 + 1e-6);
  EXPECT_LT(f.scroll_origin().x, box.x0);
  EventContext ctx;
  // Home scrolls back until the text starts at the box's left edge, where the caret also sits.
  f.handle_event(key(NamedKey::Home), ctx);
  draw(f);
  EXPECT_EQ(f.scroll_origin().x, box.x0);
  EXPECT_EQ(f.caret_rect().x0, box.x0);
  const auto node = f.accessibility();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->role, role::kTextField);
}

TEST_F(TextInputDrawn, WrappedLinesAndVerticalMovesKeepTheColumn) {
  TextInput f = TextInput::local();
  f.set_text("abcdef\nab\nabcdef");
  f.place(Rect{0, 0, 400, 100});
  draw(f);
  // "abcdef\n" puts "ab" at 7..9 and the last line at 10..16.
  f.set_cursor_pos(5);  // "abcde|f"
  EventContext ctx;
  f.handle_event(key(NamedKey::ArrowDown), ctx);
  // Column 5 does not exist on the two-character line, so the caret stops at its end, offset 9.
  EXPECT_EQ(f.cursor_pos(), 9u);  // end of the short line
  f.handle_event(key(NamedKey::ArrowDown), ctx);
  // The remembered column 5 is used again: 10 + 5 = 15.
  EXPECT_EQ(f.cursor_pos(), 15u);  // back in the remembered column
  f.handle_event(key(NamedKey::ArrowDown), ctx);
  // Down on the last line goes to the end of the text.
  EXPECT_EQ(f.cursor_pos(), f.text().size());
  // A long line wraps inside a narrow box; End stops at the visual line.
  TextInput w = TextInput::local();
  w.set_text("alpha beta gamma delta epsilon zeta");
  // The box is as wide as "alpha beta gam", so the line must wrap, and the content becomes taller
  // than one and a half lines.
  w.place(Rect{0, 0, text.measure("alpha beta gam", 15.0f).first, 200});
  draw(w);
  EXPECT_GT(w.content_size().height, 15.0 * 1.25 * 1.5);
  w.set_cursor_pos(0);
  w.handle_event(key(NamedKey::End), ctx);
  // End goes to the end of the first visual line, after "alpha beta" at offset 10, rather than to
  // the end of the text.
  EXPECT_EQ(w.cursor_pos(), 10u);  // "alpha beta|"
}

TEST_F(TextInputDrawn, DrawsPlaceholderSelectionCompositionAndASteadyCaret) {
  TextInput f = TextInput::local();
  f.set_placeholder("Message #general");
  f.place(Rect{0, 0, 300, 40});
  f.set_focused(true);
  draw(f);
  auto ph = scene.find_text("Message #general");
  ASSERT_TRUE(ph);
  // An empty field draws its placeholder in the muted text colour.
  EXPECT_EQ(ph->color, theme.colors.text_muted);
  f.set_text("hello");
  f.set_selection(0, 5);
  draw(f);
  auto run = scene.find_text("hello");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->color, theme.colors.text);
  // The selection is painted as a fill in the accent colour at 35% alpha.
  const Color sel = theme.colors.accent.multiply_alpha(0.35f);
  bool has_sel = false;
  for (const Command& c : scene.commands())
    has_sel |= c.kind == CommandKind::fill && c.color == sel;
  EXPECT_TRUE(has_sel);
  // The composition shows inline, not in the text.
  EventContext ctx;
  f.set_cursor_pos(5);
  f.handle_event(ime("ka"), ctx);
  draw(f);
  // The composition is drawn in line after the text but is not added to text().
  EXPECT_TRUE(scene.find_text("helloka"));
  EXPECT_EQ(f.text(), "hello");
  // Screenshot frames always show the caret; live frames blink.
  const auto caret_fills = [&] {
    int n = 0;
    const Rect c = f.caret_rect();
    for (const Command& cmd : scene.commands()) {
      if (cmd.kind == CommandKind::fill && std::holds_alternative<Rect>(cmd.shape) &&
          std::get<Rect>(cmd.shape) == c) {
        ++n;
      }
    }
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    draw(f, true);
    EXPECT_EQ(caret_fills(), 1);
  }
  // The clock is frozen here, so the typed "x" and the live frame times below share one known
  // starting instant.
  clock::set_now(Instant{} + std::chrono::seconds(100));
  f.handle_event(txt("x"), ctx);  // activity: the caret starts on
  scene.reset();
  FrameContext live;
  live.now = clock::now();
  f.draw(scene, Affine::identity(), text, theme, live);
  EXPECT_EQ(caret_fills(), 1);
  scene.reset();
  // Half a blink period after the activity, the live frame hides the caret.
  live.now = clock::now() + TextInput::kBlinkHalfPeriod;
  f.draw(scene, Affine::identity(), text, theme, live);
  EXPECT_EQ(caret_fills(), 0);
  // The override is cleared before further drawing, so no later test inherits the frozen clock.
  clock::clear_override();
  f.set_focused(false);
  draw(f);
  // An unfocused field draws no caret, even in a screenshot frame.
  EXPECT_EQ(caret_fills(), 0);
}

}  // namespace
}  // namespace zarn_ui
