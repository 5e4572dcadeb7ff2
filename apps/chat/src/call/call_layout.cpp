/*
 * Works out the call view's geometry from plain numbers and from the window's `CallViewInputs`.
 * `layout_call_tiles` first lays out the button panel through `layout_call_controls` and puts the
 * stage above it with `call_stage_area_in`. It then splits that stage into a grid, or into a
 * shared screen over a strip when `call_presenter_id` finds a presenter. The tile count here and
 * the list in `call_tile_people` both put the local user first and skip any participant that
 * `is_me` matches, so the two stay the same length. The floating window's rectangles are built on
 * the placement, or on the stage while expanded.
 */
#include "call/call_layout.hpp"

#include <algorithm>
#include <cmath>

namespace chat {

namespace {

constexpr double kStripGap = 12.0;

// Counts UTF-8 code points by skipping continuation bytes (top bits 10). For example, a two-byte
// "é" counts 1. Button widths are estimated from this count.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

const std::vector<Rect>& CallTileLayout::tiles() const {
  // Both alternatives have a `tiles` member, so one generic lambda serves either form.
  return std::visit([](const auto& f) -> const std::vector<Rect>& { return f.tiles; }, form);
}

// --- the window's values ---------------------------------------------------------------

bool CallViewInputs::is_me(std::string_view user) const {
  if (user == local_user) return true;
  return std::find(aliases.begin(), aliases.end(), user) != aliases.end();
}

// A linear search that returns the first match; the pointer borrows from the `people` span.
const Person* CallViewInputs::person(std::string_view user) const {
  for (const Person& p : people) {
    if (p.id == user) return &p;
  }
  return nullptr;
}

// --- people -----------------------------------------------------------------------------

std::vector<CallTilePerson> call_tile_people(const CallSession& call, const CallViewInputs& in) {
  // One slot more than the participants, for the local user. The local entry is built from the
  // session's own flags: it counts as talking whenever unmuted, and as audio only when its camera
  // is off.
  std::vector<CallTilePerson> out;
  out.reserve(in.participants.size() + 1);
  out.push_back(CallTilePerson{std::string(in.local_user), !call.muted, call.muted, call.camera_off,
                               call.sharing_screen});
  for (const CallParticipant& p : in.participants) {
    // The local user may also be listed as a participant under its id or an alias; skipping it
    // here keeps it from getting a second tile. Others talk only when not muted.
    if (in.is_me(p.user)) continue;
    out.push_back(CallTilePerson{p.user, p.talking && !p.muted, p.muted, p.audio_only, p.sharing});
  }
  return out;
}

// Starts at 1 for the local tile and skips the same entries as `call_tile_people`, so it matches
// that list's size.
std::size_t call_tile_count(const CallViewInputs& in) {
  std::size_t n = 1;
  for (const CallParticipant& p : in.participants) {
    if (!in.is_me(p.user)) ++n;
  }
  return n;
}

std::optional<std::string> call_presenter_id(const CallSession& call, const CallViewInputs& in) {
  // A local share wins over any remote one; otherwise the first sharing participant in list order
  // is chosen.
  if (call.sharing_screen) return std::string(in.local_user);
  for (const CallParticipant& p : in.participants) {
    if (p.sharing && !in.is_me(p.user)) return p.user;
  }
  return std::nullopt;
}

// --- tiles ---------------------------------------------------------------------------------

CallTileLayout layout_call_tiles_in(const Rect& s, std::size_t count, bool presenting) {
  const double w = s.width();
  const double h = s.height();
  // At least one tile, so the divisions below never divide by zero.
  const std::size_t n = std::max<std::size_t>(count, 1);
  const double nd = static_cast<double>(n);
  if (presenting) {
    CallTileLayout::Presenting p;
    // Strip height is 24% of the stage, clamped to 88..190, but never more than 40%. For h=500:
    // 120.
    const double strip = std::min(std::clamp(0.24 * h, 88.0, 190.0), 0.4 * h);
    // The share ends 14 above the strip, but always at least 1 below the stage top.
    const double b = std::max(s.y1 - strip - 14.0, s.y0 + 1.0);
    p.share = Rect{s.x0, s.y0, s.x1, b};
    const double top = b + 14.0;
    const double sh = s.y1 - top;
    // On a tiny stage the strip can have no height; the strip is then left empty and only `share`
    // is set.
    if (w > 1.0 && sh > 1.0) {
      // Splits the width equally after the gaps, caps each tile at 1.5× the strip height, and
      // keeps it at least 1. For w=800, n=3, sh=120: (800−24)/3≈258.7, capped to 180.
      const double tw =
          std::max(std::min(std::max((w - kStripGap * (nd - 1.0)) / nd, 1.0), 1.5 * sh), 1.0);
      // Centres the row. With the numbers above: (800 − (540+24))/2 = 118.
      const double start = s.x0 + (w - (nd * tw + kStripGap * (nd - 1.0))) / 2.0;
      p.tiles.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double x = start + static_cast<double>(i) * (tw + kStripGap);
        p.tiles.push_back(Rect{x, top, x + tw, s.y1});
      }
    }
    return CallTileLayout{std::move(p)};
  }

  CallTileLayout::Grid g;
  // A degenerate stage gives an empty grid.
  if (w <= 1.0 || h <= 1.0) return CallTileLayout{std::move(g)};
  // Gap is 5% of the shorter side, clamped to 6..16.
  const double gap = std::clamp(0.05 * std::min(w, h), 6.0, 16.0);
  std::size_t best_c = 0;
  double best_score = -1.0, best_cw = 0.0, best_ch = 0.0;
  // Tries every column count, with r = ceil(n/c) rows each time.
  for (std::size_t c = 1; c <= n; ++c) {
    const std::size_t r = (n + c - 1) / c;
    const double cw = (w - gap * static_cast<double>(c - 1)) / static_cast<double>(c);
    const double ch = (h - gap * static_cast<double>(r - 1)) / static_cast<double>(r);
    if (cw <= 0.0 || ch <= 0.0) continue;
    const double a = cw / ch;
    // Cells wider than 2.4:1 or narrower than 0.85:1 lose score in proportion.
    const double penalty = a > 2.4 ? 2.4 / a : a < 0.85 ? a / 0.85 : 1.0;
    // Scores the usable cell size and keeps the largest. Strict `>` keeps the fewer columns on a
    // tie. For 800×600 with n=4 (gap 16): c=1 scores ≈91, c=2 scores 392 (392×292 cells), c=3
    // scores 256 and c=4 ≈69, so the grid is 2×2.
    const double score = std::min(cw, 1.6 * ch) * penalty;
    if (best_c == 0 || score > best_score) {
      best_c = c, best_score = score, best_cw = cw, best_ch = ch;
    }
  }
  // Every candidate had a cell with no width or no height.
  if (best_c == 0) return CallTileLayout{std::move(g)};
  g.tiles.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = i / best_c;
    const std::size_t col = i % best_c;
    // The last row may be partial and is centred on its own width. For n=5 and 3 columns, the
    // second row's 2 tiles sit in the middle.
    const std::size_t in_row = std::min(best_c, n - row * best_c);
    const double row_w =
        static_cast<double>(in_row) * best_cw + gap * static_cast<double>(in_row - 1);
    const double x = s.x0 + (w - row_w) / 2.0 + static_cast<double>(col) * (best_cw + gap);
    const double y = s.y0 + static_cast<double>(row) * (best_ch + gap);
    g.tiles.push_back(Rect{x, y, x + best_cw, y + best_ch});
  }
  return CallTileLayout{std::move(g)};
}

// --- buttons -----------------------------------------------------------------------------

double widest_row_width(const std::vector<std::size_t>& rows, const std::vector<double>& widths,
                        double gap) {
  double widest = 0.0;
  std::size_t at = 0;
  for (const std::size_t items : rows) {
    double sum = 0.0;
    // Takes widths in order across the rows and stops early if `widths` runs out.
    for (std::size_t i = 0; i < items && at < widths.size(); ++i) sum += widths[at++];
    if (items > 0) sum += gap * static_cast<double>(items - 1);
    widest = std::max(widest, sum);
  }
  return widest;
}

CallControlsLayout layout_call_controls_in(const Rect& own, double s,
                                           std::vector<CallButton> buttons) {
  // Padding and gaps follow the scale only up to 1.35 and button height up to 1.5. The row limit
  // keeps side margins and is never below 120.
  const double k = std::min(s, 1.35);
  const double gap = 8.0 * k;
  const double bh = 44.0 * std::min(s, 1.5);
  const double limit = std::max(own.width() - 48.0 * std::min(s, 1.25), 120.0);

  std::vector<double> widths;
  widths.reserve(buttons.size());
  for (const CallButton& b : buttons) {
    // Estimated width is s·(26 + 8 per code point). For "Mute" at s=1: 58.
    widths.push_back(s * (26.0 + 8.0 * static_cast<double>(char_count(b.label))));
  }
  std::vector<std::size_t> rows;
  double row_w = 0.0;
  for (const double bw : widths) {
    // Greedy filling: a new row starts when the next button and its gap would pass the limit, but
    // only if the current row holds something. So a button wider than the limit still gets a row
    // of its own, and no row count is 0.
    if (!rows.empty() && rows.back() > 0 && row_w + gap + bw > limit) {
      rows.push_back(0);
      row_w = 0.0;
    }
    if (rows.empty()) rows.push_back(0);
    row_w = rows.back() == 0 ? bw : row_w + gap + bw;
    ++rows.back();
  }
  const double nrows = static_cast<double>(rows.size());
  // The panel is the widest row plus 12k padding on each side; its height is the rows and gaps
  // plus the same padding. With no buttons it is just the padding.
  const double pw = widest_row_width(rows, widths, gap) + 24.0 * k;
  const double ph = nrows * bh + gap * std::max(nrows - 1.0, 0.0) + 24.0 * k;
  const double cx = own.center().x;
  // The panel is centred horizontally, with its bottom 18 above the widget's bottom.
  const Rect panel{cx - pw / 2.0, own.y1 - 18.0 - ph, cx + pw / 2.0, own.y1 - 18.0};

  std::size_t at = 0;
  double y = panel.y0 + 12.0 * k;
  for (const std::size_t items : rows) {
    double rw = 0.0;
    // Each row is centred on the panel's centre on its own, so shorter rows sit in the middle.
    for (std::size_t i = 0; i < items; ++i) rw += widths[at + i];
    rw += gap * static_cast<double>(items - 1);
    double x = cx - rw / 2.0;
    for (std::size_t i = 0; i < items; ++i, ++at) {
      buttons[at].rect = Rect{x, y, x + widths[at], y + bh};
      x += widths[at] + gap;
    }
    y += bh + gap;
  }
  return CallControlsLayout{panel, std::move(buttons)};
}

Rect call_stage_area_in(const Rect& own, double s, const Rect& panel) {
  const double w = own.width();
  // Side margin is 5% of the width clamped to 16..40, scaled by at most 1.3, and never over 12% of
  // the width. For w=1000, s=1: 40.
  const double m = std::min(std::min(s, 1.3) * std::clamp(0.05 * w, 16.0, 40.0), 0.12 * w);
  const double top = own.y0 + 72.0 * s;
  // The stage ends 14 above the panel, but always at least 1 below its top.
  return Rect{own.x0 + m, top, own.x1 - m, std::max(panel.y0 - 14.0, top + 1.0)};
}

// --- over the call --------------------------------------------------------------------------

CallControlsLayout layout_call_controls(const CallSession& c, const CallViewInputs& in) {
  const bool can_edit = in.may_edit;
  std::vector<CallButton> buttons;
  buttons.reserve(6);
  buttons.push_back(
      CallButton{c.muted ? "Unmute" : "Mute", "", c.muted, false, can_edit, ctl::CallMute{}, {}});
  buttons.push_back(CallButton{
      c.deafened ? "Undeafen" : "Deafen", "", c.deafened, false, can_edit, ctl::CallDeafen{}, {}});
  buttons.push_back(
      CallButton{"Audio only", "", c.camera_off, false, can_edit, ctl::CallAudioOnly{}, {}});
  // A running share can always be stopped.
  buttons.push_back(CallButton{"Share screen",
                               "",
                               c.sharing_screen,
                               false,
                               can_edit || c.sharing_screen,
                               ctl::CallShareScreen{},
                               {}});
  // Collapse and Leave stay enabled without edit permission; only Leave is marked as danger.
  buttons.push_back(CallButton{"Collapse", "", false, false, true, ctl::CallExpand{}, {}});
  buttons.push_back(CallButton{"Leave", "", false, true, true, ctl::CallLeave{}, {}});
  return layout_call_controls_in(in.own_rect, in.ui_scale, std::move(buttons));
}

Rect call_stage_area(const CallSession& call, const CallViewInputs& in) {
  // The whole button layout is built only to learn where its panel starts.
  return call_stage_area_in(in.own_rect, in.ui_scale, layout_call_controls(call, in).panel);
}

CallTileLayout layout_call_tiles(const CallSession& call, const CallViewInputs& in) {
  // The layout presents whenever a presenter exists, whoever it is.
  return layout_call_tiles_in(call_stage_area(call, in), call_tile_count(in),
                              call_presenter_id(call, in).has_value());
}

double call_reveal(const CallSession& call) {
  return std::clamp(static_cast<double>(call.call_controls_reveal.value()), 0.0, 1.0);
}

double call_controls_height(const CallSession& call) {
  // Ranges from 116 (t=0) to 156 (t=1).
  return 116.0 + 40.0 * call_reveal(call);
}

Rect call_stage_rect(const CallSession& call, const CallViewInputs& in) {
  const CallTileLayout layout = layout_call_tiles(call, in);
  if (!layout.tiles().empty()) return layout.tiles().front();
  // A presenting layout whose strip was too small has no tiles, but it still has its share area.
  if (const auto* p = std::get_if<CallTileLayout::Presenting>(&layout.form)) return p->share;
  return call_stage_area(call, in);
}

Rect floating_call_rect(const CallSession& call, const CallViewInputs& in) {
  if (call.expanded) return call_stage_rect(call, in);
  // A floating call is placed within the host's area, or within the window when the host gave
  // none.
  return call.placement.rect(in.own_rect, call.floating_host_rect(in.own_rect));
}

Rect floating_call_chrome_rect(const CallSession& call, const CallViewInputs& in) {
  const Rect r = floating_call_rect(call, in);
  // The chrome is built on the picture rectangle, which is the stage when expanded.
  return Rect{r.x0 - 12.0, r.y0 - 40.0, r.x1 + 12.0, r.y1 + call_controls_height(call)};
}

}  // namespace chat
