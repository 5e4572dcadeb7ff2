#pragma once

// The painters of the chat screen. ChatApp::draw (frame.cpp) runs them in
// paint order over one ScreenPaint, which carries the state to paint (read
// only), the draw context and the FrameOutput the painters append to: hit
// regions (a region recorded later lies on top), the widgets they place and
// what the message list found. ChatApp::draw applies it after the last one.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/chat_app.hpp"
#include "app/draw/formatting.hpp"
#include "app/draw/frame_output.hpp"
#include "app/draw/primitives.hpp"
#include "app/draw/tiles.hpp"
#include "base/utf8.hpp"

namespace chat {

using zarn_ui::u8;

struct ScreenPaint {
  const ChatApp& app;
  DrawContext dc;
  // A cache that loads pictures on demand, lent like the text renderer.
  zarn_ui::ImageStore& images;
  FrameOutput& out;

  const zarn_ui::Colors& colors() const { return dc.theme.colors; }
  f64 s() const { return dc.theme.ui_scale(); }
  // min(s, 1.2): insets that must not grow much.
  f64 m() const { return std::min<f64>(s(), 1.2); }
  // `color` made to read (4.5:1) on the opaque colour beneath it, where the
  // theme's pair falls short.
  static Color ink(Color color, Color beneath) {
    const Color under = zarn_ui::composite_over(beneath, zarn_ui::kBlack);
    return ensure_contrast(zarn_ui::composite_over(color, under), under, color, 4.5);
  }
  void hit(Rect rect, ChatControl control) { out.hit(rect, std::move(control)); }
  // The widget goes here in the scene, with these bounds and this focus.
  void place(PlacedWidget widget, Rect bounds, bool focused) {
    out.widgets.push_back(WidgetPlacement{widget, dc.scene.commands().size(), bounds, focused});
  }
  // A text field not drawn this frame, only given this focus.
  void unfocus(PlacedWidget widget) {
    out.widgets.push_back(WidgetPlacement{widget, std::nullopt, Rect{}, false});
  }

  std::pair<f32, f32> text(std::string_view t, Color color, f32 size, f64 x, f64 y, u8 weight = 0) {
    return draw_text_weighted(dc.scene, dc.text, dc.transform, t, color, size, x, y, weight);
  }
  std::pair<f32, f32> wrapped(std::string_view t, Color color, f32 size, f64 x, f64 y, f64 width,
                              u8 weight = 0) {
    return draw_text_weighted(dc.scene, dc.text, dc.transform, t, color, size, x, y, weight, true,
                              width);
  }
  // Text whose measured box is centred on (cx, cy).
  std::pair<f32, f32> centered(std::string_view t, Color color, f32 size, f64 cx, f64 cy,
                               u8 weight = 0) {
    return draw_text_centered(dc.scene, dc.text, dc.transform, t, color, size, cx, cy, weight);
  }
  f64 width_of(std::string_view t, f32 size, u8 weight = 0) {
    return dc.text.measure_weighted(t, size, weight).first;
  }
  // Cut to `max_width` at the weight the text is drawn with.
  std::string fit(std::string_view t, f32 size, f64 max_width, u8 weight = 0) {
    return truncate_to_width(dc.text, t, size, max_width, weight);
  }
  void fill(const Rect& r, Color c) { fill_rect(dc.scene, dc.transform, r, c); }
  void round(const Rect& r, Color c, f64 radius) {
    fill_rounded_rect(dc.scene, dc.transform, r, c, radius);
  }
  void outline(const Rect& r, Color c, f64 radius, f64 width) {
    stroke_rounded_rect(dc.scene, dc.transform, r, c, radius, width);
  }
  void hline(Color c, f64 x0, f64 x1, f64 y) { stroke_hline(dc.scene, dc.transform, c, x0, x1, y); }
  void disc(Color c, f64 cx, f64 cy, f64 r) { fill_circle(dc.scene, dc.transform, c, cx, cy, r); }
  void avatar(const Person& person, int presence, f64 cx, f64 cy, f64 r) {
    draw_avatar(dc, person.name, person.color_idx, presence, cx, cy, r);
  }
};

// The presence kind 0..3 of a person.
inline int presence_kind(const Person& person) {
  return static_cast<int>(person.status);
}
// "{n} {singular}" or "{n} {plural}": singular for exactly 1.
std::string count_noun(std::uint64_t n, std::string_view singular, std::string_view plural);
// Something other than white space.
inline bool has_visible_text(std::string_view text) {
  return !zarn::utf8::is_blank(text);
}
// ASCII letters upper-cased.
std::string upper_ascii(std::string_view text);

// --- shared pieces (frame.cpp) --------------------------------------------------
// A person's 24-bit colour: the app's own map first, else the toolkit's.
std::uint32_t user_color(const ChatApp& app, std::string_view person_id);
std::vector<RichSpan> build_mention_spans(const ChatApp& app, const Message& message,
                                          const Theme& theme, Color background);
void draw_rename_field(ScreenPaint& p, f64 x, f64 y, f64 width);
void draw_attachment_tile(ScreenPaint& p, const Attachment& attachment, f64 x, f64 y,
                          f64 max_width);
// The three popovers' frame: shadow, box and outline.
void draw_popover_frame(ScreenPaint& p, const Rect& box);

// --- regions, in paint order ------------------------------------------------------
void draw_background_and_header(ScreenPaint& p);  // frame.cpp
void draw_message_list(ScreenPaint& p);           // message_list.cpp
void draw_composer(ScreenPaint& p);               // composer.cpp
void draw_right_side(ScreenPaint& p);             // details.cpp
void draw_left_side(ScreenPaint& p);              // rail.cpp, sidebar.cpp
void draw_navigation_button(ScreenPaint& p);      // frame.cpp
void draw_overlays(ScreenPaint& p);               // popovers.cpp

// --- pieces other painters share ----------------------------------------------------
// The rail (rail.cpp) and the sidebar band (sidebar.cpp) at sidebar x `x`.
void draw_rail(ScreenPaint& p, f64 x);
void draw_sidebar(ScreenPaint& p, f64 sx);
// composer.cpp: returns the text area.
Rect draw_composer_box(ScreenPaint& p, const Rect& rect, bool focused, ChatControl focus_control,
                       bool has_text, bool with_attach);
void draw_view_only_banner(ScreenPaint& p, const Rect& rect);
// The room the status line takes above the composer: 20 s while it says
// something, else 0.
double status_line_height(const ChatApp& app, double s);
// details.cpp: returns the y below the message.
f64 draw_thread_message(ScreenPaint& p, const Message& message, f64 x, f64 tx, f64 width, f64 y);
// popovers.cpp: returns the y below the grid.
f64 draw_emoji_grid(ScreenPaint& p, std::span<const std::string_view> emoji, f64 x, f64 y);

// The emoji of the picker, by group.
struct EmojiGroup {
  std::string_view name;
  std::span<const std::string_view> emoji;
};
std::span<const std::string_view> frequent_emoji();
std::span<const EmojiGroup> emoji_groups();

}  // namespace chat
