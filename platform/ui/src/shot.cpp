/*
 * Holds the per-frame order of work: sync a widget from the document, rebuild and compute its
 * layout tree, then redraw it into a reset scene. Also writes output files atomically. The bytes
 * go to a hidden partial file in the target's directory, which is renamed over the target, and the
 * directory is then synced.
 */
#include "ui/shot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "safewrite/safewrite.hpp"

namespace zarn_ui {

void FrameRunner::sync_and_layout(Widget& widget, WorkspaceDoc& doc, Size size) {
  widget.sync(doc);
  layout(widget, size);
}

void FrameRunner::layout(Widget& widget, Size size) {
  // The tree and registry are rebuilt from scratch on every call, so a root_ from an earlier
  // layout does not outlive it.
  tree_.clear();
  registry_.clear();
  root_ = widget.build_layout(tree_, registry_);
  tree_.compute(root_, size);
  widget.apply_layout(tree_, root_, Point{0, 0});
}

void FrameRunner::draw(Widget& widget, Scene& scene, const HostContext& host) {
  scene.reset();
  widget.draw_with_host_context(scene, host);
}

namespace {

std::string errno_text(int e) {
  return std::strerror(e);
}

}  // namespace

namespace shot {

std::filesystem::path partial_path(const std::filesystem::path& output,
                                   std::string_view fallback_name) {
  std::filesystem::path dir = output.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = output.filename().string();
  if (name.empty() || !zarn::utf8::valid(name)) name = std::string(fallback_name);
  // Builds "." + name + ".partial-" + the process id in the same directory, so the rename stays on
  // one file system: out/a.png in process 42 becomes out/.a.png.partial-42. A name that is empty
  // or not valid UTF-8 is replaced with fallback_name.
  return dir / ("." + name + ".partial-" + std::to_string(::getpid()));
}

Result<void> write_atomically(const std::filesystem::path& output,
                              std::span<const std::uint8_t> bytes, std::string_view fallback_name) {
  std::filesystem::path dir = output.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows in the write
  const std::filesystem::path tmp = partial_path(output, fallback_name);
  if (auto w = zarn_safewrite::write_creating_parent(tmp, bytes); !w)
    return fail(Errc::io, w.error().text());
  // rename replaces an existing output in one step, so readers see either the old file or the
  // whole new one.
  if (std::rename(tmp.c_str(), output.c_str()) != 0) return fail(Errc::io, errno_text(errno));
  // Make the rename itself durable.
  const zarn::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Failing to open or sync the directory is not reported; the write still counts as done.
  if (dfd) ::fsync(dfd.get());
  return {};
}

}  // namespace shot
}  // namespace zarn_ui
