#pragma once

// The call view's geometry: who is shown in the call, where the tiles of the
// expanded view go, where its buttons go, and the rectangles of the floating
// call window. The plain forms (`*_in`) take only numbers, so they can be
// checked and measured without a window; the others read the call and what
// the call view needs of the chat window (`CallViewInputs`).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/controls.hpp"
#include "call/call_session.hpp"
#include "doc/records.hpp"
#include "ui/geom.hpp"
#include "ui/video_player.hpp"

namespace chat {

using zarn_ui::Rect;

// What the call view reads of the chat window, as values: the window builds
// one where it paints or lays out the call (ChatApp::call_view_inputs) and the
// call view reads nothing else of it. The spans and pointers borrow from the
// window and hold for the one use.
struct CallViewInputs {
  std::string_view local_user;                    // the local person's id
  std::span<const std::string> aliases;           // the local user's other ids
  std::span<const Person> people;                 // as shown
  std::span<const CallParticipant> participants;  // of the call channel
  const Channel* channel = nullptr;               // the call channel, when listed
  Rect own_rect;                                  // the window's own rectangle
  double ui_scale = 1.0;
  bool may_edit = false;  // the permission context allows editing
  std::optional<ChatControl> hovered;
  const zarn_ui::VideoPlayer* preview = nullptr;  // the local camera's picture

  // The local user under its id or one of its aliases.
  bool is_me(std::string_view user) const;
  // The person shown under `user`, if any.
  const Person* person(std::string_view user) const;
};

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
std::vector<CallTilePerson> call_tile_people(const CallSession& call, const CallViewInputs& in);
// The number of tiles: the people of the call, at least 1.
std::size_t call_tile_count(const CallViewInputs& in);
// The local user while sharing; else the first other participant sharing.
std::optional<std::string> call_presenter_id(const CallSession& call, const CallViewInputs& in);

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

// --- over the call ------------------------------------------------------------------
CallTileLayout layout_call_tiles(const CallSession& call, const CallViewInputs& in);
CallControlsLayout layout_call_controls(const CallSession& call, const CallViewInputs& in);
Rect call_stage_area(const CallSession& call, const CallViewInputs& in);
// The expanded call's stage: the first tile, else the shared screen, else the
// stage area.
Rect call_stage_rect(const CallSession& call, const CallViewInputs& in);
// The call picture: the placement's rectangle, or the stage when expanded.
Rect floating_call_rect(const CallSession& call, const CallViewInputs& in);
// The floating window's picture grown by its chrome: 12 on the sides, 40
// above (the header) and the control band below.
Rect floating_call_chrome_rect(const CallSession& call, const CallViewInputs& in);
// The participants reveal, clamped to 0..1.
double call_reveal(const CallSession& call);
// Height of the call window's control band: 116 + 40 t, t the participants
// reveal.
double call_controls_height(const CallSession& call);

}  // namespace chat
