#pragma once

// A geometric reading of a recorded scene: where each text run lands (its
// measured box under its transform), which clip it is drawn in, and which
// runs are drawn over one another or run out of their clip. Later opaque
// fills hide what lies under them, so a menu or a panel drawn over a list is
// no fault of the list.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ui/scene.hpp"
#include "ui/text.hpp"

namespace chat::testing {

using zarn_ui::Affine;
using zarn_ui::Command;
using zarn_ui::CommandKind;
using zarn_ui::f64;
using zarn_ui::Rect;

struct PlacedText {
  std::string text;
  Rect box;             // the measured box in window space
  Rect clip;            // the clip it was drawn in (the window when none)
  std::size_t command;  // index in the scene
};

// What covers a rectangle opaquely: a fill or an image, cut to its clip.
struct Cover {
  Rect rect;
  std::size_t command;
};

struct TextGeometry {
  std::vector<PlacedText> runs;
  std::vector<Cover> covers;
};

inline Rect bounds_under(const Affine& t, const Rect& r) {
  const zarn_ui::Point corners[4] = {t.apply({r.x0, r.y0}), t.apply({r.x1, r.y0}),
                                     t.apply({r.x0, r.y1}), t.apply({r.x1, r.y1})};
  Rect out{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (const auto& p : corners) {
    out.x0 = std::min(out.x0, p.x);
    out.y0 = std::min(out.y0, p.y);
    out.x1 = std::max(out.x1, p.x);
    out.y1 = std::max(out.y1, p.y);
  }
  return out;
}

inline Rect meet(const Rect& a, const Rect& b) {
  return Rect{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
              std::min(a.y1, b.y1)};
}

// The part of a shape that is certainly inside it, in its own space: a
// rounded rectangle's corners are cut by at most (1 - 1/sqrt 2) of the radius.
inline std::optional<Rect> inner_rect(const zarn_ui::SceneShape& shape) {
  if (const auto* r = std::get_if<Rect>(&shape)) return *r;
  if (const auto* rr = std::get_if<zarn_ui::RoundedRect>(&shape)) {
    const f64 k = 0.2929 * zarn_ui::clamp_corner_radius(rr->rect, rr->radius);
    return rr->rect.inflate(-k, -k);
  }
  return std::nullopt;
}

// Bounds of a clip shape, in its own space.
inline Rect outer_rect(const zarn_ui::Scene& scene, const zarn_ui::SceneShape& shape) {
  if (const auto* r = std::get_if<Rect>(&shape)) return *r;
  if (const auto* rr = std::get_if<zarn_ui::RoundedRect>(&shape)) return rr->rect;
  if (const auto* c = std::get_if<zarn_ui::Circle>(&shape)) {
    return Rect{c->center.x - c->radius, c->center.y - c->radius, c->center.x + c->radius,
                c->center.y + c->radius};
  }
  if (const auto* pr = std::get_if<zarn_ui::PathRange>(&shape)) {
    Rect out{1e300, 1e300, -1e300, -1e300};
    for (const auto& el : scene.path(*pr)) {
      for (const auto& p : el.p) {
        out.x0 = std::min(out.x0, p.x);
        out.y0 = std::min(out.y0, p.y);
        out.x1 = std::max(out.x1, p.x);
        out.y1 = std::max(out.y1, p.y);
      }
    }
    return out;
  }
  return Rect{-1e300, -1e300, 1e300, 1e300};
}

inline TextGeometry read_text_geometry(const zarn_ui::Scene& scene, const Rect& window) {
  TextGeometry g;
  std::vector<Rect> clips{window};
  const auto cmds = scene.commands();
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    const Command& c = cmds[i];
    switch (c.kind) {
      case CommandKind::push_layer:
        clips.push_back(meet(clips.back(), bounds_under(c.transform, outer_rect(scene, c.shape))));
        break;
      case CommandKind::pop_layer:
        if (clips.size() > 1) clips.pop_back();
        break;
      case CommandKind::text: {
        const auto& l = *c.text;
        if (l.text().empty() || !(l.width() > 0) || !(l.height() > 0)) break;
        // A line's box holds the line spacing above and below the letters;
        // neighbours may share that spacing.
        const f64 leading = std::max<f64>(l.line_height() - l.pixel_size(), 0.0) / 2.0;
        const Rect own{0, std::min<f64>(leading, l.height() / 2.0), l.width(),
                       std::max<f64>(l.height() - leading, l.height() / 2.0)};
        g.runs.push_back(PlacedText{l.text(), bounds_under(c.transform, own), clips.back(), i});
        break;
      }
      case CommandKind::fill:
        if (c.color.a < 0.999f) break;
        if (const auto inner = inner_rect(c.shape)) {
          g.covers.push_back(Cover{meet(clips.back(), bounds_under(c.transform, *inner)), i});
        }
        break;
      case CommandKind::image:
        g.covers.push_back(Cover{meet(clips.back(), bounds_under(c.transform, c.image_dest)), i});
        break;
      case CommandKind::stroke:
        break;
    }
  }
  return g;
}

inline bool contains(const Rect& outer, const Rect& inner, f64 slack) {
  return inner.x0 >= outer.x0 - slack && inner.y0 >= outer.y0 - slack &&
         inner.x1 <= outer.x1 + slack && inner.y1 <= outer.y1 + slack;
}

inline std::string rect_text(const Rect& r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%.1f,%.1f)-(%.1f,%.1f)", r.x0, r.y0, r.x1, r.y1);
  return buf;
}

inline std::string describe(const PlacedText& r) {
  return "\"" + r.text.substr(0, 48) + "\" " + rect_text(r.box);
}

// Every fault found, one line each:
// - a run whose box runs out of its clip at the left or right (a run cut at
//   the top or bottom of a clip is a scrolled list's edge, and one wholly
//   outside its clip is not seen);
// - two runs whose visible boxes (without the line spacing above and below
//   the letters) overlap by more than `slack` both ways,
//   unless an opaque fill drawn between them covers the overlap.
inline std::vector<std::string> text_layout_faults(const zarn_ui::Scene& scene, const Rect& window,
                                                   f64 slack = 0.5) {
  const TextGeometry g = read_text_geometry(scene, window);
  std::vector<std::string> faults;
  std::vector<Rect> seen(g.runs.size());
  for (std::size_t i = 0; i < g.runs.size(); ++i) {
    const PlacedText& r = g.runs[i];
    seen[i] = meet(r.box, r.clip);
    if (seen[i].is_empty()) continue;
    if (r.box.x0 < r.clip.x0 - slack || r.box.x1 > r.clip.x1 + slack) {
      faults.push_back(describe(r) + " leaves its clip " + rect_text(r.clip));
    }
  }
  for (std::size_t b = 0; b < g.runs.size(); ++b) {
    if (seen[b].is_empty()) continue;
    for (std::size_t a = 0; a < b; ++a) {
      if (seen[a].is_empty()) continue;
      const Rect both = meet(seen[a], seen[b]);
      if (both.width() <= slack || both.height() <= slack) continue;
      const bool hidden = std::ranges::any_of(g.covers, [&](const Cover& c) {
        return c.command > g.runs[a].command && c.command < g.runs[b].command &&
               contains(c.rect, both, 0.0);
      });
      if (hidden) continue;
      faults.push_back(describe(g.runs[b]) + " overlaps " + describe(g.runs[a]));
    }
  }
  return faults;
}

}  // namespace chat::testing
