#pragma once

// FrameOutput: what one frame's painters learnt, handed back to the window
// instead of written into it. Painters read the state and paint; ChatApp::draw
// applies the output in one place after the last painter. A painter appends to
// it, in paint order:
// - the hit regions of the controls it drew (a later region lies on top);
// - the widgets it placed (text fields, the context menu): the widget's
//   bounds and focus, and where in the scene its own drawing goes. The window
//   places each widget and paints it into that spot of the scene afterwards,
//   so the picture is the one painting it in line would give;
// - what the message list found: the scroll position clamped to the content,
//   a reveal done, whether the edited message is still a row;
// - where the keyboard focus ring ended up.
//
// It holds no reference into the window's state, so painters outside app/
// (the call view) can fill it too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/controls.hpp"
#include "ui/geom.hpp"

namespace chat {

// The widgets of the chat screen that painters place and the window draws.
enum class PlacedWidget : std::uint8_t {
  Composer,
  ThreadComposer,
  EditField,
  RenameField,
  ContextMenu,
};

struct WidgetPlacement {
  PlacedWidget widget = PlacedWidget::Composer;
  // The scene's command count when the painter reached the widget: its
  // drawing goes there. None: the widget is not drawn this frame.
  std::optional<std::size_t> scene_at;
  // A text field's new bounds and focus (the context menu keeps its own).
  zarn_ui::Rect bounds;
  bool focused = false;
};

// The message list's scroll position after this frame's content.
struct ListScroll {
  double offset = 0.0;  // 0: at the newest message
  double content_height = 0.0;
  bool follow_latest = true;
  // The list's top lies within a few screens of the window's.
  bool near_top = false;
  bool reveal_done = false;  // the pending reveal was taken
  // The message being edited is a row of the list.
  bool edit_row = false;
};

// Where the keyboard focus ring ended up, when a control had the focus.
struct FocusRingSeen {
  std::optional<std::size_t> node;  // among the synthetic nodes; none: lost
  bool id_lost = false;             // the focused control is no longer drawn
};

struct FrameOutput {
  std::vector<HitRegion> hits;
  std::vector<WidgetPlacement> widgets;
  std::optional<ListScroll> list;
  bool rename_field_drawn = false;
  std::optional<FocusRingSeen> focus_ring;

  void hit(zarn_ui::Rect rect, ChatControl control) {
    push_hit_region(hits, rect, std::move(control));
  }
};

}  // namespace chat
