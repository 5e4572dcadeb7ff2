#pragma once

// Helpers for rendering one frame of a widget headless and writing the PNG
// safely; the screenshot hook and the tests use them.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ui/error.hpp"
#include "ui/layout.hpp"
#include "ui/scene.hpp"
#include "ui/widget.hpp"

namespace zarn_ui {

// Runs the frame sequence on a widget: sync, build_layout, the layout
// computation in `size`, apply_layout at the origin, then
// draw_with_host_context into `scene` (reset first). The tree and registry
// are kept for reuse between frames.
class FrameRunner {
 public:
  void sync_and_layout(Widget& widget, WorkspaceDoc& doc, Size size);
  // Only the layout steps (after a sync the caller ran itself).
  void layout(Widget& widget, Size size);
  void draw(Widget& widget, Scene& scene, const HostContext& host);
  void run(Widget& widget, WorkspaceDoc& doc, Size size, Scene& scene, const HostContext& host) {
    sync_and_layout(widget, doc, size);
    draw(widget, scene, host);
  }
  const LayoutTree& tree() const { return tree_; }
  const WidgetRegistry& registry() const { return registry_; }
  NodeId root() const { return root_; }

 private:
  LayoutTree tree_;
  WidgetRegistry registry_;
  NodeId root_;
};

namespace shot {

// The temporary path a shot is written to before the rename:
// "<dir>/.<file name>.partial-<pid>", the directory being the output's parent
// ("." when it has none), and the file name the output's last component, or
// `fallback_name` when that is not valid UTF-8.
std::filesystem::path partial_path(const std::filesystem::path& output,
                                   std::string_view fallback_name = "shot.png");

// Writes the bytes to the output path through the temporary path: creates the
// directory (failure ignored; the write decides), writes the temporary file
// with the safe writer, renames it over the output. Fails with Errc::io: the
// safe writer's text, or for a failed rename the system's error text (the
// temporary file is left then).
Result<void> write_atomically(const std::filesystem::path& output,
                              std::span<const std::uint8_t> bytes,
                              std::string_view fallback_name = "shot.png");

}  // namespace shot

}  // namespace zarn_ui
