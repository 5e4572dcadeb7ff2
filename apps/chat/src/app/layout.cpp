// Layout: the chat screen is placed by hand from `own_rect` and the state of
// the two side panels. The toolkit's layout engine gets only the root node
// and the node of the embedded video player. The panels slide with
// FlapState, advanced once per draw.

#include <algorithm>
#include <cmath>

#include "app/chat_app.hpp"
#include "app/refresh_cache.hpp"

namespace chat {

namespace {

// Heights and thresholds are in logical units, before ui_scale is applied.
constexpr double kHeaderHeight = 60.0;
// Below these logical widths the sidebar, or the details panel, becomes a sliding flap over the
// main column.
constexpr double kCompactSidebarBelow = 760.0;
constexpr double kCompactDetailsBelow = 1040.0;
// The rate is per second. Frame steps are capped at 0.1 seconds, and values within 0.001 of the
// target snap to it.
constexpr double kFlapRate = 14.0;
constexpr double kFlapMaxStep = 0.1;
constexpr double kFlapSnap = 0.001;

}  // namespace

// --- FlapState ---------------------------------------------------------------------------

FlapState FlapState::create(bool starts_open) {
  // The flap starts at its end value, so there is no opening animation.
  FlapState f;
  f.last_tick = zarn_ui::clock::now();
  f.value = starts_open ? 1.0 : 0.0;
  f.default_open = starts_open;
  return f;
}

// A user toggle wins. Otherwise the flap is open only when it opens by default and the window is
// not compact.
bool FlapState::effectively_open(bool is_compact) const {
  if (user_override) return *user_override;
  return default_open && !is_compact;
}

// Moves the value toward its target exponentially. At 60 fps, alpha is about exp(-0.233) ≈ 0.79,
// so each frame covers about 21% of the remaining gap. A long pause is capped at 0.1 s, where
// alpha ≈ 0.25. Returns true while the flap is still moving.
bool FlapState::tick(bool is_compact) {
  const zarn_ui::Instant now = zarn_ui::clock::now();
  const double dt = std::min(zarn_ui::clock::seconds_between(last_tick, now), kFlapMaxStep);
  last_tick = now;
  const double target = effectively_open(is_compact) ? 1.0 : 0.0;
  const double alpha = std::exp(-kFlapRate * std::max(dt, 0.0));
  value += (1.0 - alpha) * (target - value);
  if (std::abs(value - target) < kFlapSnap) {
    value = target;
    return false;
  }
  return true;
}

// Cubic ease-out: a value of 0.5 eases to 0.875.
double FlapState::eased() const {
  const double t = std::clamp(value, 0.0, 1.0);
  const double inv = 1.0 - t;
  return 1.0 - inv * inv * inv;
}

void FlapState::toggle(bool is_compact) {
  user_override = !effectively_open(is_compact);
}

// On becoming compact, the value jumps to the effective state and any user toggle is kept. On
// leaving compact mode, the toggle is cleared and tick animates toward the default.
void FlapState::set_compact(bool c) {
  if (compact == c) return;
  if (!compact) {
    compact = c;
    value = effectively_open(c) ? 1.0 : 0.0;
    return;
  }
  compact = c;
  user_override.reset();
}

// --- the widget's nodes ---------------------------------------------------------------------

zarn_ui::NodeId ChatApp::build_layout(zarn_ui::LayoutTree& tree,
                                      zarn_ui::WidgetRegistry& registry) {
  using zarn_ui::Dimension;
  // The expanded call's video is placed relative to own_rect, with zero size if the rect is
  // degenerate. Otherwise the percentages match attached_call_rect.
  zarn_ui::Style video;
  video.position = zarn_ui::Position::absolute;
  if (call.expanded) {
    const Rect r = floating_call_rect(*this);
    if (r.width() > 1.0 && r.height() > 1.0) {
      video.left = Dimension::points(r.x0 - own_rect.x0);
      video.top = Dimension::points(r.y0 - own_rect.y0);
      video.width = Dimension::points(r.width());
      video.height = Dimension::points(r.height());
    } else {
      video.left = video.top = video.width = video.height = Dimension::points(0.0);
    }
  } else {
    video.left = Dimension::percent(50.5);
    video.top = Dimension::percent(30.0);
    video.width = Dimension::percent(25.0);
    video.height = Dimension::percent(23.0);
  }
  const zarn_ui::NodeId v = tree.new_leaf(video);
  registry.register_widget(v, &video_player);
  video_node = v;

  const zarn_ui::NodeId root = tree.new_with_children(zarn_ui::Style::fill(), {v});
  registry.register_widget(root, this);
  root_node = root;
  return root;
}

void ChatApp::apply_layout(const zarn_ui::LayoutTree& computed, zarn_ui::NodeId node,
                           Point origin) {
  // Without a computed layout for the node, every rect keeps its previous value.
  const zarn_ui::Layout* l = computed.layout(node);
  if (l == nullptr) return;
  own_rect =
      Rect{origin.x + l->location.x, origin.y + l->location.y,
           origin.x + l->location.x + l->size.width, origin.y + l->location.y + l->size.height};
  own_rect_ = own_rect;
  if (!call.expanded) {
    const Rect attached = attached_call_rect(own_rect);
    call.placement.set_size(attached.width(), attached.height());
    call.placement.set_attached_chrome(12.0, 40.0, 12.0, call_controls_height(*this), attached);
  }
  if (video_node) {
    // When the call is not expanded, the origin is chosen so that origin plus the node's location
    // lands on the floating call rect's corner.
    if (call.expanded) {
      video_player.apply_layout(computed, *video_node, Point{own_rect.x0, own_rect.y0});
    } else {
      const Rect r = floating_call_rect(*this);
      Point at{own_rect.x0, own_rect.y0};
      if (const zarn_ui::Layout* vl = computed.layout(*video_node)) {
        at = Point{r.x0 - vl->location.x, r.y0 - vl->location.y};
      }
      video_player.apply_layout(computed, *video_node, at);
    }
  }
}

// --- rects ------------------------------------------------------------------------------------

Rect attached_call_rect(Rect own) {
  // For own {0, 0, 1000, 800}, this gives {505, 240, 755, 424}.
  const double w = own.width();
  const double h = own.height();
  const double x0 = own.x0 + 0.505 * w;
  const double y0 = own.y0 + 0.30 * h;
  return Rect{x0, y0, x0 + 0.25 * w, y0 + 0.23 * h};
}

double sidebar_width(const ChatApp& app) {
  return kSidebarWidth * app.ui_scale;
}

double details_width(const ChatApp& app) {
  const double w = kDetailsWidth * app.ui_scale;
  return app.own_rect.width() > 0 ? std::min(w, app.own_rect.width()) : w;
}

// A compact sidebar overlays the main column; only a wide, open sidebar pushes it right.
double main_column_left(const ChatApp& app) {
  if (!app.left_compact && app.left_flap.effectively_open(app.left_compact)) {
    return app.own_rect.x0 + sidebar_width(app);
  }
  return app.own_rect.x0;
}

double main_column_right(const ChatApp& app) {
  if (!app.right_compact && app.right_flap.effectively_open(app.right_compact)) {
    return app.own_rect.x1 - details_width(app);
  }
  return app.own_rect.x1;
}

Rect header_rect(const ChatApp& app) {
  return Rect{main_column_left(app), app.own_rect.y0, main_column_right(app),
              app.own_rect.y0 + kHeaderHeight * app.ui_scale};
}

// At an eased value of 0, the compact sidebar sits one full width off the left edge.
double sidebar_left_edge(const ChatApp& app) {
  if (app.left_compact) {
    return app.own_rect.x0 - (1.0 - app.left_flap.eased()) * sidebar_width(app);
  }
  return app.own_rect.x0;
}

Rect details_panel_rect(const ChatApp& app) {
  const Rect& own = app.own_rect;
  if (app.right_compact && app.open_thread) return own;
  const double w = details_width(app);
  // A compact panel slides in from the right: with w = 320 and an eased value of 0.5, left is x1 −
  // 160.
  const double left = app.right_compact ? own.x1 - w * app.right_flap.eased() : own.x1 - w;
  return Rect{left, own.y0, left + w, own.y1};
}

// The base of 76·s fits one 19·s line; extra text height adds to it, up to 200·s. At s = 1, a text
// 57 high gives 114.
double composer_height(double text_height, double s) {
  return std::clamp(76.0 * s + std::max(text_height - 19.0 * s, 0.0), 76.0 * s, 200.0 * s);
}

Rect composer_rect(const ChatApp& app, zarn_ui::TextRenderer& text) {
  const double left = main_column_left(app);
  const double right = main_column_right(app);
  // The draft wraps as the composer's text area does (between the attach
  // and emoji buttons; see draw_composer_box), so the box grows with its lines.
  const double s = app.ui_scale;
  // The width left after the 28 units of margin, the 166·s of buttons and 1.5 more, but never
  // under 40.
  const double wrap = std::max(right - left - 28.0 - 166.0 * s - 1.5, 40.0);
  const auto [w, h] = text.measure(app.composer_draft, kComposerTextSize, true, wrap);
  (void)w;
  const double height = composer_height(h, app.ui_scale);
  const double y1 = app.own_rect.y1 - 12.0;
  return Rect{left + 14.0, y1 - height, right - 14.0, y1};
}

// --- per draw ----------------------------------------------------------------------------------

void ChatApp::prepare_draw(const zarn_ui::Theme& theme) {
  ui_scale = theme.ui_scale();
  // For example, a width of 1600 at scale 2 is 800 logical units: the sidebar is wide (at least
  // 760) and the details panel compact (under 1040). Before the first layout, the width is under 1
  // and the flaps are not touched.
  const double logical = own_rect.width() / std::max(static_cast<double>(theme.ui_scale()), 1.0);
  if (logical < 1.0) return;
  left_compact = logical < kCompactSidebarBelow;
  right_compact = logical < kCompactDetailsBelow;
  left_flap.set_compact(left_compact);
  right_flap.set_compact(right_compact);
  // Both flaps are ticked on separate lines, so each one advances every frame.
  const bool left_moving = left_flap.tick(left_compact);
  const bool right_moving = right_flap.tick(right_compact);
  animating = left_moving || right_moving;
}

// Any running animation, pending tooltip, older-message reading, freeing of released lists or
// image loading asks for another frame.
bool ChatApp::needs_animation_frame() const {
  if (animating) return true;
  if (call.call_controls_reveal.is_animating()) return true;
  if (call.placement.has_surface()) return true;
  if (call.placement.is_handoff_animating()) return true;
  if (tooltips.has_pending_unshown()) return true;
  // Older messages are read a slice per frame until every channel is read.
  if (refresh_cache_ && refresh_cache_->reading_older()) return true;
  // Long lists let go of are freed a slice per frame.
  if (!let_go.empty()) return true;
  // And put in front of the list while its top is near.
  if (refresh_cache_ && older_wanted && refresh_cache_->older_to_show()) return true;
  return !images.is_idle();
}

}  // namespace chat
