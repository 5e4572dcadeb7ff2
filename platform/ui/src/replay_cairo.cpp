// Replays a Scene onto a cairo context, one function per kind of command.
// A command with non-finite numbers is skipped (and counted) rather than
// handed to cairo, an unbalanced pop is ignored and layers left open are
// closed at the end, so one bad command never loses the frame.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "ui/image.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"

namespace zarn_ui {
namespace {

bool finite(f64 v) {
  return std::isfinite(v);
}
bool finite(Point p) {
  return finite(p.x) && finite(p.y);
}
bool finite(const Rect& r) {
  return finite(r.x0) && finite(r.y0) && finite(r.x1) && finite(r.y1);
}

bool invertible(const Affine& t) {
  const f64 det = t.xx * t.yy - t.yx * t.xy;
  return t.is_finite() && std::fabs(det) > 1e-12;
}

bool color_ok(const Color& c) {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}

void set_matrix(cairo_t* cr, const Affine& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.xx, t.yx, t.xy, t.yy, t.x0, t.y0);
  cairo_set_matrix(cr, &m);
}

void set_color(cairo_t* cr, const Color& c) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// A clip that lets nothing through, for the content of a layer that cannot
// be shown.
void clip_everything(cairo_t* cr) {
  cairo_new_path(cr);
  cairo_rectangle(cr, 0, 0, 0, 0);
}

// --- shapes: each adds its path, or answers false for non-finite numbers ---

void rounded_rect_path(cairo_t* cr, const Rect& r, f64 radius) {
  const f64 rad = clamp_corner_radius(r, radius);
  if (rad <= 0.0) {
    cairo_rectangle(cr, r.x0, r.y0, r.width(), r.height());
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x1 - rad, r.y0 + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr, r.x1 - rad, r.y1 - rad, rad, 0, M_PI / 2);
  cairo_arc(cr, r.x0 + rad, r.y1 - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr, r.x0 + rad, r.y0 + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

bool add_path(cairo_t* cr, const Scene&, const Rect& s) {
  if (!finite(s)) return false;
  if (!s.is_empty()) cairo_rectangle(cr, s.x0, s.y0, s.width(), s.height());
  return true;
}

bool add_path(cairo_t* cr, const Scene&, const RoundedRect& s) {
  if (!finite(s.rect) || !finite(s.radius)) return false;
  if (!s.rect.is_empty()) rounded_rect_path(cr, s.rect, s.radius);
  return true;
}

bool add_path(cairo_t* cr, const Scene&, const Circle& s) {
  if (!finite(s.center) || !finite(s.radius)) return false;
  if (s.radius > 0) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, s.center.x, s.center.y, s.radius, 0, 2 * M_PI);
    cairo_close_path(cr);
  }
  return true;
}

bool add_path(cairo_t* cr, const Scene&, const Line& s) {
  if (!finite(s.p0) || !finite(s.p1)) return false;
  cairo_move_to(cr, s.p0.x, s.p0.y);
  cairo_line_to(cr, s.p1.x, s.p1.y);
  return true;
}

// A quadratic segment raised to the cubic cairo draws.
void quad_to(cairo_t* cr, Point c, Point p) {
  double x = 0, y = 0;
  if (!cairo_has_current_point(cr)) cairo_move_to(cr, c.x, c.y);
  cairo_get_current_point(cr, &x, &y);
  cairo_curve_to(cr, x + 2.0 / 3.0 * (c.x - x), y + 2.0 / 3.0 * (c.y - y),
                 p.x + 2.0 / 3.0 * (c.x - p.x), p.y + 2.0 / 3.0 * (c.y - p.y), p.x, p.y);
}

bool add_path(cairo_t* cr, const Scene& scene, const PathRange& range) {
  const std::span<const PathEl> els = scene.path(range);
  for (const PathEl& e : els) {
    if (!std::ranges::all_of(e.p, [](Point p) { return finite(p); })) return false;
  }
  for (const PathEl& e : els) {
    switch (e.verb) {
      case PathEl::Verb::move_to:
        cairo_move_to(cr, e.p[0].x, e.p[0].y);
        break;
      case PathEl::Verb::line_to:
        cairo_line_to(cr, e.p[0].x, e.p[0].y);
        break;
      case PathEl::Verb::quad_to:
        quad_to(cr, e.p[0], e.p[1]);
        break;
      case PathEl::Verb::cubic_to:
        cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
        break;
      case PathEl::Verb::close:
        cairo_close_path(cr);
        break;
    }
  }
  return true;
}

// Builds the shape's path afresh; false when it holds non-finite numbers.
bool shape_path(cairo_t* cr, const Scene& scene, const SceneShape& shape) {
  cairo_new_path(cr);
  return std::visit([&](const auto& s) { return add_path(cr, scene, s); }, shape);
}

cairo_line_join_t line_join(Join join) {
  switch (join) {
    case Join::round:
      return CAIRO_LINE_JOIN_ROUND;
    case Join::bevel:
      return CAIRO_LINE_JOIN_BEVEL;
    case Join::miter:
      break;
  }
  return CAIRO_LINE_JOIN_MITER;
}

cairo_line_cap_t line_cap(Cap cap) {
  switch (cap) {
    case Cap::round:
      return CAIRO_LINE_CAP_ROUND;
    case Cap::square:
      return CAIRO_LINE_CAP_SQUARE;
    case Cap::butt:
      break;
  }
  return CAIRO_LINE_CAP_BUTT;
}

// --- commands ----------------------------------------------------------------

class Replay {
 public:
  Replay(const Scene& scene, cairo_t* cr) : scene_(scene), cr_(cr) {}

  std::size_t run() {
    cairo_save(cr_);
    for (const Command& c : scene_.commands()) {
      switch (c.kind) {
        case CommandKind::fill:
          fill(c);
          break;
        case CommandKind::stroke:
          stroke(c);
          break;
        case CommandKind::push_layer:
          push_layer(c);
          break;
        case CommandKind::pop_layer:
          pop_layer();
          break;
        case CommandKind::text:
          text(c);
          break;
        case CommandKind::image:
          image(c);
          break;
      }
    }
    while (depth_ > 0) close_layer();  // what the scene left open
    cairo_restore(cr_);
    return skipped_;
  }

 private:
  // Each open layer remembers whether it was applied (a skipped push still
  // needs its pop swallowed) and whether it pushed a group.
  struct Open {
    bool applied;
    bool group;
    f32 alpha;
  };
  static constexpr int kMaxDepth = 64;

  // Sets the transform, path and colour shared by fills and strokes; false
  // (counted as skipped) when any of them is unusable.
  bool prepare_shape(const Command& c) {
    if (!invertible(c.transform) || !color_ok(c.color)) {
      ++skipped_;
      return false;
    }
    set_matrix(cr_, c.transform);
    if (!shape_path(cr_, scene_, c.shape)) {
      cairo_new_path(cr_);
      ++skipped_;
      return false;
    }
    set_color(cr_, c.color);
    return true;
  }

  void fill(const Command& c) {
    if (!prepare_shape(c)) return;
    cairo_set_fill_rule(cr_, c.fill_rule == FillRule::even_odd ? CAIRO_FILL_RULE_EVEN_ODD
                                                               : CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr_);
  }

  void stroke(const Command& c) {
    if (!prepare_shape(c)) return;
    if (!finite(c.stroke.width) || c.stroke.width <= 0) {
      cairo_new_path(cr_);
      ++skipped_;
      return;
    }
    cairo_set_line_width(cr_, c.stroke.width);
    cairo_set_line_join(cr_, line_join(c.stroke.join));
    cairo_set_line_cap(cr_, line_cap(c.stroke.cap));
    cairo_set_miter_limit(cr_, c.stroke.miter_limit);
    cairo_stroke(cr_);
  }

  void push_layer(const Command& c) {
    if (depth_ >= kMaxDepth) {
      ++overflow_;
      ++skipped_;
      return;
    }
    Open& o = stack_[depth_++];
    o = Open{false, false, c.alpha};
    cairo_save(cr_);
    o.applied = true;
    if (!invertible(c.transform) || !std::isfinite(c.alpha)) {
      ++skipped_;
      // Clip everything away so the layer's content stays invisible.
      cairo_reset_clip(cr_);
      clip_everything(cr_);
      cairo_clip(cr_);
      return;
    }
    set_matrix(cr_, c.transform);
    if (!shape_path(cr_, scene_, c.shape)) {
      clip_everything(cr_);
      ++skipped_;
    }
    cairo_clip(cr_);
    if (c.alpha < 1.0f) {
      cairo_push_group(cr_);
      o.group = true;
    }
  }

  void pop_layer() {
    if (overflow_ > 0) {
      --overflow_;
      return;
    }
    if (depth_ == 0) {
      ++skipped_;
      return;
    }
    close_layer();
  }

  void close_layer() {
    const Open& o = stack_[--depth_];
    if (o.group) {
      cairo_pop_group_to_source(cr_);
      cairo_identity_matrix(cr_);
      cairo_paint_with_alpha(cr_, std::clamp(o.alpha, 0.0f, 1.0f));
    }
    if (o.applied) cairo_restore(cr_);
  }

  void text(const Command& c) {
    if (!invertible(c.transform) || !color_ok(c.color) || !c.text || !c.text->pango()) {
      ++skipped_;
      return;
    }
    set_matrix(cr_, c.transform);
    set_color(cr_, c.color);
    cairo_move_to(cr_, 0, 0);
    pango_cairo_show_layout(cr_, c.text->pango());
    cairo_new_path(cr_);
  }

  // Paints the source part of the image into its destination, clipped to
  // the rounded destination, from the mip level that suits the scale.
  void image(const Command& c) {
    const Rect& d = c.image_dest;
    const Rect& s = c.image_src;
    if (!invertible(c.transform) || !finite(d) || !finite(s) || !c.image) {
      ++skipped_;
      return;
    }
    cairo_save(cr_);
    set_matrix(cr_, c.transform);
    cairo_new_path(cr_);
    rounded_rect_path(cr_, d, c.image_radius);
    cairo_clip(cr_);
    cairo_translate(cr_, d.x0, d.y0);
    cairo_scale(cr_, d.width() / s.width(), d.height() / s.height());
    // How many device pixels one image pixel covers, for the mip choice.
    double ux = 1.0, uy = 0.0, vx = 0.0, vy = 1.0;
    cairo_user_to_device_distance(cr_, &ux, &uy);
    cairo_user_to_device_distance(cr_, &vx, &vy);
    const f64 scale = std::min(std::hypot(ux, uy), std::hypot(vx, vy));
    int level = 0;
    cairo_surface_t* src = c.image->surface_for_scale(scale, &level);
    const f64 k = static_cast<f64>(1u << level);
    cairo_scale(cr_, k, k);
    cairo_set_source_surface(cr_, src, -s.x0 / k, -s.y0 / k);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }

  const Scene& scene_;
  cairo_t* cr_;
  std::size_t skipped_ = 0;
  Open stack_[kMaxDepth]{};
  int depth_ = 0;
  int overflow_ = 0;  // pushes past the depth limit, whose pops are swallowed
};

}  // namespace

std::size_t replay_cairo(const Scene& scene, cairo_t* cr) {
  return Replay(scene, cr).run();
}

}  // namespace zarn_ui
