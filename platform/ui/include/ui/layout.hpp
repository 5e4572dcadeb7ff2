#pragma once

// The layout tree: nodes with a small style vocabulary (absolute or in-flow
// position, insets and sizes in points, percentages or automatic), computed
// against an available size. Locations are relative to the parent node.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ui/geom.hpp"

namespace zarn_ui {

class Widget;

struct NodeId {
  std::uint32_t index = UINT32_MAX;
  constexpr bool valid() const { return index != UINT32_MAX; }
  friend constexpr bool operator==(NodeId, NodeId) = default;
};

struct Dimension {
  enum class Kind : u8 { auto_, points, percent };
  Kind kind = Kind::auto_;
  f64 value = 0.0;  // points, or percent as 0..100

  static constexpr Dimension automatic() { return Dimension{}; }
  static constexpr Dimension points(f64 v) { return Dimension{Kind::points, v}; }
  static constexpr Dimension percent(f64 v) { return Dimension{Kind::percent, v}; }
  constexpr bool is_auto() const { return kind == Kind::auto_; }
  // The length against a reference length; none when automatic.
  std::optional<f64> resolve(f64 reference) const;
  friend constexpr bool operator==(Dimension, Dimension) = default;
};

enum class Position : u8 { relative, absolute };

struct Style {
  Position position = Position::relative;
  Dimension left, top, right, bottom;  // insets (absolute nodes)
  Dimension width, height;

  // Width and height 100 %: fills the parent (or the available space).
  static Style fill() {
    Style s;
    s.width = Dimension::percent(100);
    s.height = Dimension::percent(100);
    return s;
  }
};

struct Layout {
  Point location;  // relative to the parent's top-left
  Size size;
};

class LayoutTree {
 public:
  NodeId new_leaf(Style style);
  NodeId new_with_children(Style style, std::vector<NodeId> children);
  void add_child(NodeId parent, NodeId child);
  const Style* style(NodeId id) const;
  std::span<const NodeId> children(NodeId id) const;
  std::size_t size() const { return nodes_.size(); }

  // Lays out the tree under `root` in the available size. The root's
  // percentages and automatic sizes refer to the available size.
  void compute(NodeId root, Size available);
  // The computed layout; none before `compute` reached the node.
  const Layout* layout(NodeId id) const;
  // The node's top-left in the root's space.
  std::optional<Point> absolute_location(NodeId id) const;

  void clear() { nodes_.clear(); }

 private:
  struct Node {
    Style style;
    std::vector<NodeId> children;
    std::optional<Layout> layout;
    NodeId parent;
  };
  void compute_children(NodeId id);
  std::vector<Node> nodes_;
};

// Which widget answers for which node.
class WidgetRegistry {
 public:
  void register_widget(NodeId node, Widget* widget) { widgets_[node.index] = widget; }
  Widget* widget(NodeId node) const {
    auto it = widgets_.find(node.index);
    return it == widgets_.end() ? nullptr : it->second;
  }
  std::size_t size() const { return widgets_.size(); }
  void clear() { widgets_.clear(); }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, w] : widgets_) f(NodeId{k}, w);
  }

 private:
  std::unordered_map<std::uint32_t, Widget*> widgets_;
};

}  // namespace zarn_ui
