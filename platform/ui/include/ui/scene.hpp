#pragma once

// The vector scene: a recorded display list of fills, strokes, clip/alpha
// layers, text runs and images, each with its transform. Widgets paint into
// a Scene; a backend replays it (cairo, see offscreen.hpp); tests read it.
//
// A Scene keeps its storage between frames: `reset()` empties it without
// giving memory back, so a frame like the last one allocates nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/geom.hpp"

struct _cairo;

namespace zarn_ui {

class Image;
class TextLayout;

struct RoundedRect {
  Rect rect;
  f64 radius = 0.0;
};

struct Circle {
  Point center;
  f64 radius = 0.0;
};

struct Line {
  Point p0;
  Point p1;
};

struct PathEl {
  enum class Verb : std::uint8_t { move_to, line_to, quad_to, cubic_to, close };
  Verb verb = Verb::move_to;
  Point p[3];
};

// A path of lines and Bézier curves.
class BezPath {
 public:
  BezPath& move_to(Point p);
  BezPath& line_to(Point p);
  BezPath& quad_to(Point c, Point p);
  BezPath& curve_to(Point c1, Point c2, Point p);
  BezPath& close();
  std::span<const PathEl> elements() const { return els_; }
  bool empty() const { return els_.empty(); }

 private:
  std::vector<PathEl> els_;
};

using Shape = std::variant<Rect, RoundedRect, Circle, Line, BezPath>;

// The radius of a rounded rectangle limited to 0 .. half its smaller side.
f64 clamp_corner_radius(const Rect& r, f64 radius);

enum class FillRule : std::uint8_t { non_zero, even_odd };
enum class Join : std::uint8_t { miter, round, bevel };
enum class Cap : std::uint8_t { butt, round, square };

struct Stroke {
  f64 width = 1.0;
  Join join = Join::round;
  Cap cap = Cap::round;
  f64 miter_limit = 4.0;
};

struct BlendMode {
  enum class Mix : std::uint8_t { normal };
  enum class Compose : std::uint8_t { source_over };
  Mix mix = Mix::normal;
  Compose compose = Compose::source_over;
};

// A path stored inside the scene: a range of its path elements.
struct PathRange {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};
using SceneShape = std::variant<Rect, RoundedRect, Circle, Line, PathRange>;

enum class CommandKind : std::uint8_t { fill, stroke, push_layer, pop_layer, text, image };

struct Command {
  CommandKind kind = CommandKind::fill;
  Affine transform;
  Color color;       // fill, stroke, text
  SceneShape shape;  // fill, stroke; the clip of push_layer
  FillRule fill_rule = FillRule::non_zero;
  Stroke stroke;
  f32 alpha = 1.0f;                        // push_layer
  BlendMode blend;                         // push_layer
  std::shared_ptr<const TextLayout> text;  // text
  std::shared_ptr<const Image> image;      // image
  Rect image_dest;                         // image: where it lands (transform space)
  Rect image_src;                          // image: the part of the picture, in pixels
  f64 image_radius = 0.0;                  // image: rounded clip of the destination
};

// A text run as tests read it.
struct TextRunView {
  std::string_view text;
  Point origin;  // top-left, after the transform
  Color color;
  f32 size = 0;  // the size asked for (before the text scale)
  u8 weight = 0;
  const Command* command = nullptr;
};

class Scene {
 public:
  Scene() = default;
  Scene(Scene&&) noexcept = default;
  Scene& operator=(Scene&&) noexcept = default;
  Scene(const Scene&) = default;
  Scene& operator=(const Scene&) = default;

  void fill(FillRule rule, const Affine& t, Color color, const Shape& shape);
  void fill(const Affine& t, Color color, const Shape& shape) {
    fill(FillRule::non_zero, t, color, shape);
  }
  void stroke(const Stroke& style, const Affine& t, Color color, const Shape& shape);
  void push_layer(BlendMode blend, f32 alpha, const Affine& t, const Shape& clip);
  void pop_layer();
  // A run shaped by TextRenderer; its top-left lands at the transform's origin.
  void draw_text_layout(const Affine& t, Color color, std::shared_ptr<const TextLayout> layout);
  // Paints `src` (pixels of the image) into `dest`, clipped to a rounded
  // rectangle of `radius` (0: plain).
  void draw_image(const Affine& t, std::shared_ptr<const Image> image, Rect dest, Rect src,
                  f64 radius = 0.0);
  // Appends every command of `other`, each under `t` first.
  void append(const Scene& other, const std::optional<Affine>& t = std::nullopt);
  // Puts every command of `other` before command `at` (the end when `at` is
  // past it), as if they had been recorded there.
  void insert(std::size_t at, const Scene& other);
  // Empties the scene and keeps its storage.
  void reset();

  std::span<const Command> commands() const { return commands_; }
  std::span<const PathEl> path(PathRange r) const;
  bool empty() const { return commands_.empty(); }
  // Open layers (push_layer not yet popped).
  int open_layers() const { return depth_; }

  // Reading aids for tests and tools.
  std::vector<TextRunView> text_runs() const;
  std::optional<TextRunView> find_text(std::string_view text) const;
  std::vector<TextRunView> find_text_containing(std::string_view part) const;

 private:
  SceneShape store(const Shape& shape);
  std::vector<Command> commands_;
  std::vector<PathEl> path_els_;
  int depth_ = 0;
};

// Paints the image scaled to cover `rect` (centred crop), clipped to the
// rounded rectangle of `radius`.
void paint_image_cover(Scene& scene, const Affine& t, Rect rect, const Image& image, f64 radius);
void paint_image_cover(Scene& scene, const Affine& t, Rect rect,
                       const std::shared_ptr<const Image>& image, f64 radius);

// Replays the scene onto a cairo context. Commands with non-finite numbers are
// skipped, unbalanced pops ignored and unclosed layers closed, so that one bad
// command never loses the frame. Returns the number of commands skipped.
std::size_t replay_cairo(const Scene& scene, _cairo* cr);

}  // namespace zarn_ui
