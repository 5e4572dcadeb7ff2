#include "ui/scene.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

#include "ui/image.hpp"
#include "ui/text.hpp"

namespace zarn_ui {

BezPath& BezPath::move_to(Point p) {
  els_.push_back(PathEl{PathEl::Verb::move_to, {p, {}, {}}});
  return *this;
}
BezPath& BezPath::line_to(Point p) {
  els_.push_back(PathEl{PathEl::Verb::line_to, {p, {}, {}}});
  return *this;
}
BezPath& BezPath::quad_to(Point c, Point p) {
  els_.push_back(PathEl{PathEl::Verb::quad_to, {c, p, {}}});
  return *this;
}
BezPath& BezPath::curve_to(Point c1, Point c2, Point p) {
  els_.push_back(PathEl{PathEl::Verb::cubic_to, {c1, c2, p}});
  return *this;
}
BezPath& BezPath::close() {
  els_.push_back(PathEl{PathEl::Verb::close, {}});
  return *this;
}

f64 clamp_corner_radius(const Rect& r, f64 radius) {
  const f64 half = std::min(r.width(), r.height()) / 2.0;
  if (!(half > 0.0)) return 0.0;
  return std::clamp(radius, 0.0, half);
}

SceneShape Scene::store(const Shape& shape) {
  return std::visit(
      [this](const auto& s) -> SceneShape {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BezPath>) {
          PathRange r{static_cast<std::uint32_t>(path_els_.size()),
                      static_cast<std::uint32_t>(s.elements().size())};
          path_els_.insert(path_els_.end(), s.elements().begin(), s.elements().end());
          return r;
        } else {
          return s;
        }
      },
      shape);
}

void Scene::fill(FillRule rule, const Affine& t, Color color, const Shape& shape) {
  Command& c = commands_.emplace_back();
  c.kind = CommandKind::fill;
  c.transform = t;
  c.color = color;
  c.fill_rule = rule;
  c.shape = store(shape);
}

void Scene::stroke(const Stroke& style, const Affine& t, Color color, const Shape& shape) {
  Command& c = commands_.emplace_back();
  c.kind = CommandKind::stroke;
  c.transform = t;
  c.color = color;
  c.stroke = style;
  c.shape = store(shape);
}

void Scene::push_layer(BlendMode blend, f32 alpha, const Affine& t, const Shape& clip) {
  Command& c = commands_.emplace_back();
  c.kind = CommandKind::push_layer;
  c.transform = t;
  c.blend = blend;
  c.alpha = alpha;
  c.shape = store(clip);
  ++depth_;
}

void Scene::pop_layer() {
  Command& c = commands_.emplace_back();
  c.kind = CommandKind::pop_layer;
  if (depth_ > 0) --depth_;
}

void Scene::draw_text_layout(const Affine& t, Color color, std::shared_ptr<const TextLayout> l) {
  if (!l) return;
  Command& c = commands_.emplace_back();
  c.kind = CommandKind::text;
  c.transform = t;
  c.color = color;
  c.text = std::move(l);
}

void Scene::draw_image(const Affine& t, std::shared_ptr<const Image> image, Rect dest, Rect src,
                       f64 radius) {
  if (!image || dest.is_empty() || src.is_empty()) return;
  Command& c = commands_.emplace_back();
  c.kind = CommandKind::image;
  c.transform = t;
  c.image = std::move(image);
  c.image_dest = dest;
  c.image_src = src;
  c.image_radius = clamp_corner_radius(dest, radius);
}

void Scene::append(const Scene& other, const std::optional<Affine>& t) {
  const auto base = static_cast<std::uint32_t>(path_els_.size());
  path_els_.insert(path_els_.end(), other.path_els_.begin(), other.path_els_.end());
  for (const Command& oc : other.commands_) {
    Command& c = commands_.emplace_back(oc);
    if (t) c.transform = *t * c.transform;
    if (auto* r = std::get_if<PathRange>(&c.shape)) r->start += base;
    if (c.kind == CommandKind::push_layer) ++depth_;
    if (c.kind == CommandKind::pop_layer && depth_ > 0) --depth_;
  }
}

void Scene::reset() {
  commands_.clear();
  path_els_.clear();
  depth_ = 0;
}

std::span<const PathEl> Scene::path(PathRange r) const {
  if (static_cast<std::size_t>(r.start) + r.count > path_els_.size()) return {};
  return std::span<const PathEl>(path_els_).subspan(r.start, r.count);
}

std::vector<TextRunView> Scene::text_runs() const {
  std::vector<TextRunView> out;
  for (const Command& c : commands_) {
    if (c.kind != CommandKind::text) continue;
    out.push_back(TextRunView{c.text->text(), c.transform.translation(), c.color, c.text->size(),
                              c.text->weight(), &c});
  }
  return out;
}

std::optional<TextRunView> Scene::find_text(std::string_view text) const {
  for (const TextRunView& r : text_runs()) {
    if (r.text == text) return r;
  }
  return std::nullopt;
}

std::vector<TextRunView> Scene::find_text_containing(std::string_view part) const {
  std::vector<TextRunView> out;
  for (const TextRunView& r : text_runs()) {
    if (r.text.find(part) != std::string_view::npos) out.push_back(r);
  }
  return out;
}

void paint_image_cover(Scene& scene, const Affine& t, Rect rect,
                       const std::shared_ptr<const Image>& image, f64 radius) {
  if (!image || rect.is_empty()) return;
  const f64 iw = image->width(), ih = image->height();
  // Scale to cover, then crop the centre of the picture to the rect's aspect.
  const f64 scale = std::max(rect.width() / iw, rect.height() / ih);
  const f64 sw = rect.width() / scale, sh = rect.height() / scale;
  const Rect src{(iw - sw) / 2.0, (ih - sh) / 2.0, (iw + sw) / 2.0, (ih + sh) / 2.0};
  scene.draw_image(t, image, rect, src, radius);
}

void paint_image_cover(Scene& scene, const Affine& t, Rect rect, const Image& image, f64 radius) {
  paint_image_cover(scene, t, rect, image.shared_from_this(), radius);
}

// --- cairo replay ------------------------------------------------------------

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

// Builds the shape's path; false when it holds non-finite numbers.
bool shape_path(cairo_t* cr, const Scene& scene, const SceneShape& shape) {
  cairo_new_path(cr);
  return std::visit(
      [&](const auto& s) -> bool {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Rect>) {
          if (!finite(s)) return false;
          if (!s.is_empty()) cairo_rectangle(cr, s.x0, s.y0, s.width(), s.height());
        } else if constexpr (std::is_same_v<T, RoundedRect>) {
          if (!finite(s.rect) || !finite(s.radius)) return false;
          if (!s.rect.is_empty()) rounded_rect_path(cr, s.rect, s.radius);
        } else if constexpr (std::is_same_v<T, Circle>) {
          if (!finite(s.center) || !finite(s.radius)) return false;
          if (s.radius > 0) {
            cairo_new_sub_path(cr);
            cairo_arc(cr, s.center.x, s.center.y, s.radius, 0, 2 * M_PI);
            cairo_close_path(cr);
          }
        } else if constexpr (std::is_same_v<T, Line>) {
          if (!finite(s.p0) || !finite(s.p1)) return false;
          cairo_move_to(cr, s.p0.x, s.p0.y);
          cairo_line_to(cr, s.p1.x, s.p1.y);
        } else {
          for (const PathEl& e : scene.path(s)) {
            for (const Point& p : e.p) {
              if (!finite(p)) return false;
            }
          }
          for (const PathEl& e : scene.path(s)) {
            switch (e.verb) {
              case PathEl::Verb::move_to:
                cairo_move_to(cr, e.p[0].x, e.p[0].y);
                break;
              case PathEl::Verb::line_to:
                cairo_line_to(cr, e.p[0].x, e.p[0].y);
                break;
              case PathEl::Verb::quad_to: {
                double x = 0, y = 0;
                if (!cairo_has_current_point(cr)) cairo_move_to(cr, e.p[0].x, e.p[0].y);
                cairo_get_current_point(cr, &x, &y);
                // Raise the quadratic to a cubic.
                cairo_curve_to(cr, x + 2.0 / 3.0 * (e.p[0].x - x), y + 2.0 / 3.0 * (e.p[0].y - y),
                               e.p[1].x + 2.0 / 3.0 * (e.p[0].x - e.p[1].x),
                               e.p[1].y + 2.0 / 3.0 * (e.p[0].y - e.p[1].y), e.p[1].x, e.p[1].y);
                break;
              }
              case PathEl::Verb::cubic_to:
                cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
                break;
              case PathEl::Verb::close:
                cairo_close_path(cr);
                break;
            }
          }
        }
        return true;
      },
      shape);
}

bool invertible(const Affine& t) {
  const f64 det = t.xx * t.yy - t.yx * t.xy;
  return t.is_finite() && std::fabs(det) > 1e-12;
}

void set_matrix(cairo_t* cr, const Affine& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.xx, t.yx, t.xy, t.yy, t.x0, t.y0);
  cairo_set_matrix(cr, &m);
}

void set_color(cairo_t* cr, const Color& c) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

bool color_ok(const Color& c) {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}

}  // namespace

std::size_t replay_cairo(const Scene& scene, cairo_t* cr) {
  std::size_t skipped = 0;
  // Each open layer remembers whether it pushed a group, and whether it was
  // actually applied (a skipped push still needs its pop swallowed).
  struct Open {
    bool applied;
    bool group;
    f32 alpha;
  };
  Open stack[64];
  int depth = 0;
  int overflow = 0;
  cairo_save(cr);
  for (const Command& c : scene.commands()) {
    switch (c.kind) {
      case CommandKind::fill:
      case CommandKind::stroke: {
        if (!invertible(c.transform) || !color_ok(c.color)) {
          ++skipped;
          break;
        }
        set_matrix(cr, c.transform);
        if (!shape_path(cr, scene, c.shape)) {
          cairo_new_path(cr);
          ++skipped;
          break;
        }
        set_color(cr, c.color);
        if (c.kind == CommandKind::fill) {
          cairo_set_fill_rule(cr, c.fill_rule == FillRule::even_odd ? CAIRO_FILL_RULE_EVEN_ODD
                                                                    : CAIRO_FILL_RULE_WINDING);
          cairo_fill(cr);
        } else {
          if (!finite(c.stroke.width) || c.stroke.width <= 0) {
            cairo_new_path(cr);
            ++skipped;
            break;
          }
          cairo_set_line_width(cr, c.stroke.width);
          cairo_set_line_join(cr, c.stroke.join == Join::round   ? CAIRO_LINE_JOIN_ROUND
                                  : c.stroke.join == Join::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                 : CAIRO_LINE_JOIN_MITER);
          cairo_set_line_cap(cr, c.stroke.cap == Cap::round    ? CAIRO_LINE_CAP_ROUND
                                 : c.stroke.cap == Cap::square ? CAIRO_LINE_CAP_SQUARE
                                                               : CAIRO_LINE_CAP_BUTT);
          cairo_set_miter_limit(cr, c.stroke.miter_limit);
          cairo_stroke(cr);
        }
        break;
      }
      case CommandKind::push_layer: {
        if (depth >= 64) {
          ++overflow;
          ++skipped;
          break;
        }
        Open& o = stack[depth++];
        o = Open{false, false, c.alpha};
        if (!invertible(c.transform) || !std::isfinite(c.alpha)) {
          ++skipped;
          // Clip everything away so the layer's content stays invisible.
          cairo_save(cr);
          cairo_reset_clip(cr);
          cairo_new_path(cr);
          cairo_rectangle(cr, 0, 0, 0, 0);
          cairo_clip(cr);
          o.applied = true;
          break;
        }
        cairo_save(cr);
        set_matrix(cr, c.transform);
        if (!shape_path(cr, scene, c.shape)) {
          cairo_new_path(cr);
          cairo_rectangle(cr, 0, 0, 0, 0);
          ++skipped;
        }
        cairo_clip(cr);
        o.applied = true;
        if (c.alpha < 1.0f) {
          cairo_push_group(cr);
          o.group = true;
        }
        break;
      }
      case CommandKind::pop_layer: {
        if (overflow > 0) {
          --overflow;
          break;
        }
        if (depth == 0) {
          ++skipped;
          break;
        }
        Open& o = stack[--depth];
        if (o.group) {
          cairo_pop_group_to_source(cr);
          cairo_identity_matrix(cr);
          cairo_paint_with_alpha(cr, std::clamp(o.alpha, 0.0f, 1.0f));
        }
        if (o.applied) cairo_restore(cr);
        break;
      }
      case CommandKind::text: {
        if (!invertible(c.transform) || !color_ok(c.color) || !c.text || !c.text->pango()) {
          ++skipped;
          break;
        }
        set_matrix(cr, c.transform);
        set_color(cr, c.color);
        cairo_move_to(cr, 0, 0);
        pango_cairo_show_layout(cr, c.text->pango());
        cairo_new_path(cr);
        break;
      }
      case CommandKind::image: {
        const Rect& d = c.image_dest;
        const Rect& s = c.image_src;
        if (!invertible(c.transform) || !finite(d) || !finite(s) || !c.image) {
          ++skipped;
          break;
        }
        cairo_save(cr);
        set_matrix(cr, c.transform);
        cairo_new_path(cr);
        rounded_rect_path(cr, d, c.image_radius);
        cairo_clip(cr);
        cairo_translate(cr, d.x0, d.y0);
        cairo_scale(cr, d.width() / s.width(), d.height() / s.height());
        // How many device pixels one image pixel covers, for the mip choice.
        double ux = 1.0, uy = 0.0, vx = 0.0, vy = 1.0;
        cairo_user_to_device_distance(cr, &ux, &uy);
        cairo_user_to_device_distance(cr, &vx, &vy);
        const f64 scale = std::min(std::hypot(ux, uy), std::hypot(vx, vy));
        int level = 0;
        cairo_surface_t* src = c.image->surface_for_scale(scale, &level);
        const f64 k = static_cast<f64>(1u << level);
        cairo_scale(cr, k, k);
        cairo_set_source_surface(cr, src, -s.x0 / k, -s.y0 / k);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_paint(cr);
        cairo_restore(cr);
        break;
      }
    }
  }
  // Close what the scene left open.
  while (depth > 0) {
    Open& o = stack[--depth];
    if (o.group) {
      cairo_pop_group_to_source(cr);
      cairo_identity_matrix(cr);
      cairo_paint_with_alpha(cr, std::clamp(o.alpha, 0.0f, 1.0f));
    }
    if (o.applied) cairo_restore(cr);
  }
  cairo_restore(cr);
  return skipped;
}

}  // namespace zarn_ui
