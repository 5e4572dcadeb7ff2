/*
 * Records a display list. Each drawing call appends one Command to commands_. Path shapes are
 * flattened into the single shared path_els_ array, and a command refers to its path by a
 * PathRange (start, count) instead of holding the elements itself. BezPath builds these element
 * lists one verb at a time, each verb filling up to three points. append and insert splice in
 * another scene by copying its path elements to the end of path_els_ and shifting the copied
 * ranges by the old array size. depth_ counts the layers currently open, and readers turn ranges
 * back into elements through path().
 */
#include "ui/scene.hpp"

#include <algorithm>

#include "ui/image.hpp"
#include "ui/text.hpp"

namespace zarn_ui {

BezPath& BezPath::move_to(Point p) {
  // Point slots a verb does not use stay default-constructed; move_to and line_to fill only the
  // first.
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

// Keeps the radius within [0, half the shorter side], so a 100×40 rect caps any radius at 20.
// Zero, negative or NaN sizes fail the `half > 0` test and give 0, which also keeps std::clamp
// from ever getting a lower bound above its upper bound.
f64 clamp_corner_radius(const Rect& r, f64 radius) {
  const f64 half = std::min(r.width(), r.height()) / 2.0;
  if (!(half > 0.0)) return 0.0;
  return std::clamp(radius, 0.0, half);
}

// Converts a caller's Shape into its stored form. A BezPath's elements are copied into path_els_
// and replaced by the range they now occupy; any other shape is stored as it is. With 10 elements
// already stored, a 4-element path becomes {10, 4}.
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
  // emplace_back returns a reference to the new command, which is filled in place; the reference
  // is only valid until the next command is added.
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
  // depth_ counts open layers; pop_layer never takes it below zero, even for an unmatched pop.
  ++depth_;
}

void Scene::pop_layer() {
  Command& c = commands_.emplace_back();
  c.kind = CommandKind::pop_layer;
  if (depth_ > 0) --depth_;
}

void Scene::draw_text_layout(const Affine& t, Color color, std::shared_ptr<const TextLayout> l) {
  // A null layout records nothing.
  if (!l) return;
  Command& c = commands_.emplace_back();
  c.kind = CommandKind::text;
  c.transform = t;
  c.color = color;
  c.text = std::move(l);
}

void Scene::draw_image(const Affine& t, std::shared_ptr<const Image> image, Rect dest, Rect src,
                       f64 radius) {
  // A null image or an empty destination or source rect records nothing.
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
  // base is the array size before the copy. Every PathRange copied from other is shifted by it so
  // that it still names its own elements: other's {0, 3} becomes {base, 3}.
  const auto base = static_cast<std::uint32_t>(path_els_.size());
  path_els_.insert(path_els_.end(), other.path_els_.begin(), other.path_els_.end());
  for (const Command& oc : other.commands_) {
    Command& c = commands_.emplace_back(oc);
    // The given transform is applied outside each command's own transform (it multiplies from the
    // left), so the appended scene moves as a whole.
    if (t) c.transform = *t * c.transform;
    if (auto* r = std::get_if<PathRange>(&c.shape)) r->start += base;
    // Depth is replayed command by command, so the pushes and pops inside other adjust this
    // scene's count in order.
    if (c.kind == CommandKind::push_layer) ++depth_;
    if (c.kind == CommandKind::pop_layer && depth_ > 0) --depth_;
  }
}

void Scene::insert(std::size_t at, const Scene& other) {
  // A position past the end appends. The path elements still go to the end of path_els_, so the
  // ranges are shifted by base even when the commands land in the middle.
  at = std::min(at, commands_.size());
  const auto base = static_cast<std::uint32_t>(path_els_.size());
  path_els_.insert(path_els_.end(), other.path_els_.begin(), other.path_els_.end());
  const auto first = commands_.insert(commands_.begin() + static_cast<std::ptrdiff_t>(at),
                                      other.commands_.begin(), other.commands_.end());
  for (auto it = first; it != first + static_cast<std::ptrdiff_t>(other.commands_.size()); ++it) {
    if (auto* r = std::get_if<PathRange>(&it->shape)) r->start += base;
  }
  // Unlike append, which replays pushes and pops, this adds other's final open-layer count in one
  // step.
  depth_ += other.depth_;
}

void Scene::reset() {
  commands_.clear();
  path_els_.clear();
  depth_ = 0;
}

std::span<const PathEl> Scene::path(PathRange r) const {
  // A range outside the array gives an empty span. The sum is taken in size_t, so start + count
  // cannot wrap around in 32 bits.
  if (static_cast<std::size_t>(r.start) + r.count > path_els_.size()) return {};
  return std::span<const PathEl>(path_els_).subspan(r.start, r.count);
}

std::vector<TextRunView> Scene::text_runs() const {
  std::vector<TextRunView> out;
  for (const Command& c : commands_) {
    if (c.kind != CommandKind::text) continue;
    // Each view keeps a pointer to its command; the pointer is only valid until commands_ next
    // changes, through growth or reset.
    out.push_back(TextRunView{c.text->text(), c.transform.translation(), c.color, c.text->size(),
                              c.text->weight(), &c});
  }
  return out;
}

std::optional<TextRunView> Scene::find_text(std::string_view text) const {
  // Returns the first run, in command order, whose whole text equals the argument.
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
  // Example: a 200×100 rect over a 400×400 image gives scale max(0.5, 0.25) = 0.5, so the source
  // is 400×200 and centred at {0, 100, 400, 300}.
  const f64 sw = rect.width() / scale, sh = rect.height() / scale;
  const Rect src{(iw - sw) / 2.0, (ih - sh) / 2.0, (iw + sw) / 2.0, (ih + sh) / 2.0};
  scene.draw_image(t, image, rect, src, radius);
}

void paint_image_cover(Scene& scene, const Affine& t, Rect rect, const Image& image, f64 radius) {
  // shared_from_this needs the Image to be owned by a std::shared_ptr already.
  paint_image_cover(scene, t, rect, image.shared_from_this(), radius);
}

}  // namespace zarn_ui
