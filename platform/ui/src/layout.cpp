/*
 * A small layout tree. Nodes live in a vector and a NodeId is an index into it; each node holds a
 * style, its children, its parent and, after compute, a layout. compute sizes the root from the
 * available size, then walks the tree with an explicit stack. Absolute children are placed by
 * their insets and the others are stacked from the top down. Locations are relative to the parent,
 * and absolute_location adds them up along the parent chain.
 */
#include "ui/layout.hpp"

namespace zarn_ui {

// auto yields no value so the caller picks its own fallback; a non-finite points or percent value
// resolves to 0. For example, 50 percent of 300 is 150.
std::optional<f64> Dimension::resolve(f64 reference) const {
  switch (kind) {
    case Kind::auto_:
      return std::nullopt;
    case Kind::points:
      return std::isfinite(value) ? value : 0.0;
    case Kind::percent:
      return std::isfinite(value) ? reference * value / 100.0 : 0.0;
  }
  return std::nullopt;
}

// Nodes are only ever appended, so an id is simply the node's position in nodes_.
NodeId LayoutTree::new_leaf(Style style) {
  nodes_.push_back(Node{style, {}, std::nullopt, NodeId{}});
  return NodeId{static_cast<std::uint32_t>(nodes_.size() - 1)};
}

NodeId LayoutTree::new_with_children(Style style, std::vector<NodeId> children) {
  NodeId id = new_leaf(style);
  for (NodeId c : children) add_child(id, c);
  return id;
}

// Out-of-range ids and self-links are ignored. A child added to a second parent stays in the first
// parent's list as well, and its parent field records the last one.
void LayoutTree::add_child(NodeId parent, NodeId child) {
  if (parent.index >= nodes_.size() || child.index >= nodes_.size() || parent == child) return;
  nodes_[parent.index].children.push_back(child);
  nodes_[child.index].parent = parent;
}

const Style* LayoutTree::style(NodeId id) const {
  return id.index < nodes_.size() ? &nodes_[id.index].style : nullptr;
}

std::span<const NodeId> LayoutTree::children(NodeId id) const {
  if (id.index >= nodes_.size()) return {};
  return nodes_[id.index].children;
}

const Layout* LayoutTree::layout(NodeId id) const {
  if (id.index >= nodes_.size() || !nodes_[id.index].layout) return nullptr;
  return &*nodes_[id.index].layout;
}

// Sums the locations from id up to the root and gives null if any node on the way has no layout.
// guard caps the walk at 1024 steps, so a looping parent chain still ends.
std::optional<Point> LayoutTree::absolute_location(NodeId id) const {
  Point p;
  int guard = 0;
  while (id.valid() && guard++ < 1024) {
    const Layout* l = layout(id);
    if (l == nullptr) return std::nullopt;
    p.x += l->location.x;
    p.y += l->location.y;
    id = nodes_[id.index].parent;
  }
  return p;
}

// Every earlier layout is cleared first, so nodes not reachable from root end with none. An auto
// root side takes the full available size; width 50% of 800 gives 400.
void LayoutTree::compute(NodeId root, Size available) {
  if (root.index >= nodes_.size()) return;
  for (Node& n : nodes_) n.layout.reset();
  const Style& s = nodes_[root.index].style;
  Layout l;
  l.size.width = std::max(0.0, s.width.resolve(available.width).value_or(available.width));
  l.size.height = std::max(0.0, s.height.resolve(available.height).value_or(available.height));
  nodes_[root.index].layout = l;
  compute_children(root);
}

void LayoutTree::compute_children(NodeId id) {
  // Iterative over the depth so that a deep or malformed tree cannot recurse
  // without end (a node is laid out once).
  std::vector<NodeId> work{id};
  while (!work.empty()) {
    const NodeId pid = work.back();
    work.pop_back();
    const Size ps = nodes_[pid.index].layout->size;
    f64 flow_y = 0.0;
    for (NodeId cid : nodes_[pid.index].children) {
      Node& c = nodes_[cid.index];
      // A child that already has a layout is skipped, so a node listed under two parents, or
      // reached again through a cycle, is placed once, by the first parent the walk reaches.
      if (c.layout) continue;
      const Style& s = c.style;
      Layout l;
      const auto left = s.left.resolve(ps.width);
      const auto right = s.right.resolve(ps.width);
      const auto top = s.top.resolve(ps.height);
      const auto bottom = s.bottom.resolve(ps.height);
      auto w = s.width.resolve(ps.width);
      auto h = s.height.resolve(ps.height);
      if (s.position == Position::absolute) {
        // An absolute child with no width spans between left and right when both are set, else it
        // is 0 wide. With a parent of 400, left 10 and right 30, the width is 360.
        if (!w) w = (left && right) ? ps.width - *left - *right : 0.0;
        if (!h) h = (top && bottom) ? ps.height - *top - *bottom : 0.0;
        l.size = Size{std::max(0.0, *w), std::max(0.0, *h)};
        // With only right set, x is measured from the parent's right edge: a parent of 400, right
        // 30 and child width 100 give x 270.
        l.location.x = left ? *left : (right ? ps.width - *right - l.size.width : 0.0);
        l.location.y = top ? *top : (bottom ? ps.height - *bottom - l.size.height : 0.0);
      } else {
        // In flow: stacked top to bottom, full width unless sized.
        l.size = Size{std::max(0.0, w.value_or(ps.width)),
                      std::max(0.0, h.value_or(ps.height - flow_y))};
        l.location = Point{left.value_or(0.0), flow_y + top.value_or(0.0)};
        // The next in-flow child starts below this one, and a top inset pushes all later children
        // down too. An auto height takes what is left below flow_y, so after one auto-height child
        // the next gets height 0 unless it is sized.
        flow_y = l.location.y + l.size.height;
      }
      c.layout = l;
      work.push_back(cid);
    }
  }
}

}  // namespace zarn_ui
