#pragma once

// Setting up a call screen the way a frame does before it draws, shared by
// the call-scene tests and the call-view benchmark.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/tests/whole_window.hpp"
#include "ui/image.hpp"
#include "ui/layout.hpp"

namespace chat::testing {

// An opaque camera or screen picture: red is `shade`, green follows the row
// and blue is the inverse of `shade`.
inline std::shared_ptr<const zarn_ui::Image> call_picture(std::uint8_t shade, std::uint32_t width,
                                                          std::uint32_t height) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = shade;
    rgba[i + 1] = static_cast<std::uint8_t>(i / (static_cast<std::size_t>(width) * 4));
    rgba[i + 2] = static_cast<std::uint8_t>(255 - shade);
    rgba[i + 3] = 255;
  }
  return zarn_ui::Image::from_rgba(width, height, rgba);
}

// Builds, computes and applies the window's layout at `size`, after a sync.
inline void lay_out(ChatApp& app, zarn_ui::Size size = zarn_ui::Size{1280, 800}) {
  zarn_ui::LayoutTree tree;
  zarn_ui::WidgetRegistry registry;
  const zarn_ui::NodeId root = app.build_layout(tree, registry);
  tree.compute(root, size);
  app.apply_layout(tree, root, zarn_ui::Point{0, 0});
}

}  // namespace chat::testing
