#include <gtest/gtest.h>

#include "ui/layout.hpp"

namespace zarn_ui {
namespace {

// The two nodes the chat screen asks for: a root that fills the space and an
// absolutely placed child in percent or points.
TEST(Layout, RootFillsAndAbsoluteChildResolves) {
  LayoutTree t;
  Style video;
  video.position = Position::absolute;
  video.left = Dimension::percent(50.5);
  video.top = Dimension::percent(30);
  video.width = Dimension::percent(25);
  video.height = Dimension::percent(23);
  NodeId v = t.new_leaf(video);
  NodeId root = t.new_with_children(Style::fill(), {v});
  EXPECT_EQ(t.layout(root), nullptr);
  t.compute(root, Size{1280, 800});
  const Layout* r = t.layout(root);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size, (Size{1280, 800}));
  const Layout* l = t.layout(v);
  ASSERT_NE(l, nullptr);
  EXPECT_DOUBLE_EQ(l->location.x, 646.4);
  EXPECT_DOUBLE_EQ(l->location.y, 240);
  EXPECT_DOUBLE_EQ(l->size.width, 320);
  EXPECT_DOUBLE_EQ(l->size.height, 184);

  Style pts;
  pts.position = Position::absolute;
  pts.left = Dimension::points(10);
  pts.top = Dimension::points(20);
  pts.width = Dimension::points(0);
  pts.height = Dimension::points(0);
  LayoutTree t2;
  NodeId p = t2.new_leaf(pts);
  NodeId root2 = t2.new_with_children(Style::fill(), {p});
  t2.compute(root2, Size{300, 200});
  EXPECT_EQ(t2.layout(p)->location, (Point{10, 20}));
  EXPECT_EQ(t2.layout(p)->size, (Size{0, 0}));
  EXPECT_EQ(*t2.absolute_location(p), (Point{10, 20}));
}

TEST(Layout, InsetsFromRightBottomAndFlow) {
  LayoutTree t;
  Style s;
  s.position = Position::absolute;
  s.right = Dimension::points(10);
  s.bottom = Dimension::points(10);
  s.width = Dimension::points(50);
  s.height = Dimension::points(20);
  NodeId a = t.new_leaf(s);
  Style flow;
  flow.height = Dimension::points(30);
  NodeId f1 = t.new_leaf(flow);
  NodeId f2 = t.new_leaf(flow);
  NodeId root = t.new_with_children(Style::fill(), {a, f1, f2});
  t.compute(root, Size{200, 100});
  EXPECT_EQ(t.layout(a)->location, (Point{140, 70}));
  EXPECT_EQ(t.layout(f2)->location, (Point{0, 30}));
  EXPECT_DOUBLE_EQ(t.layout(f2)->size.width, 200);
  // Unknown nodes have no layout and are ignored: computing one changes
  // nothing that was laid out and gives it no layout.
  EXPECT_EQ(t.layout(NodeId{99}), nullptr);
  t.compute(NodeId{99}, Size{1, 1});
  EXPECT_EQ(t.layout(NodeId{99}), nullptr);
  EXPECT_EQ(t.layout(a)->location, (Point{140, 70}));
  EXPECT_EQ(t.layout(f2)->location, (Point{0, 30}));
  EXPECT_DOUBLE_EQ(t.layout(f2)->size.width, 200);
}

}  // namespace
}  // namespace zarn_ui
