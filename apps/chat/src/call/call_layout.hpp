#pragma once

// The call view's geometry: who is shown in the call, where the tiles of the
// expanded view go, where its buttons go, and the rectangles of the floating
// call window. The plain forms (`*_in`) take only numbers, so they can be
// checked and measured without a ChatApp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/controls.hpp"
#include "ui/geom.hpp"

namespace chat {

class ChatApp;
using zarn_ui::Rect;

// One person in the call view.
struct CallTilePerson {
  std::string user;
  bool talking = false;
  bool muted = false;
  bool audio_only = false;
  bool sharing = false;
  friend bool operator==(const CallTilePerson&, const CallTilePerson&) = default;
};

// The local user first, then the other participants of the call channel in
// the order of the refresh.
std::vector<CallTilePerson> call_tile_people(const ChatApp& app);
// The number of tiles: the people of the call, at least 1.
std::size_t call_tile_count(const ChatApp& app);
// The local user while sharing; else the first other participant sharing.
std::optional<std::string> call_presenter_id(const ChatApp& app);

struct CallTileLayout {
  struct Grid {
    std::vector<Rect> tiles;
  };
  struct Presenting {
    std::vector<Rect> tiles;  // the strip
    Rect share;
  };
  std::variant<Grid, Presenting> form;

  const std::vector<Rect>& tiles() const;
  bool presenting() const { return std::holds_alternative<Presenting>(form); }
};

struct CallButton {
  std::string label;
  std::string icon;
  bool active = false;
  bool danger = false;
  bool enabled = true;
  ChatControl control;
  Rect rect;
};

struct CallControlsLayout {
  Rect panel;
  std::vector<CallButton> buttons;
};

// --- plain geometry ---------------------------------------------------------------
// The tiles of `n` people on the stage, in a grid or, with a presenter, as a
// shared screen over a strip.
CallTileLayout layout_call_tiles_in(const Rect& stage, std::size_t n, bool presenting);
// Places the buttons (their labels set) in rows under the widget's own
// rectangle at UI scale `s`.
CallControlsLayout layout_call_controls_in(const Rect& own, double s,
                                           std::vector<CallButton> buttons);
// The largest sum of a row's widths plus `gap` between its items; 0 without
// rows. `rows` holds each row's item count, `widths` every item in order.
double widest_row_width(const std::vector<std::size_t>& rows, const std::vector<double>& widths,
                        double gap);
// The area above the button panel of the expanded view.
Rect call_stage_area_in(const Rect& own, double s, const Rect& panel);

// --- over the app ------------------------------------------------------------------
CallTileLayout layout_call_tiles(const ChatApp& app);
CallControlsLayout layout_call_controls(const ChatApp& app);
Rect call_stage_area(const ChatApp& app);
// The floating window's picture grown by its chrome: 12 on the sides, 40
// above (the header) and the control band below.
Rect floating_call_chrome_rect(const ChatApp& app);
// The participants reveal, clamped to 0..1.
double call_reveal(const ChatApp& app);

}  // namespace chat
