/*
 * Runs the live loop's own host side between frames. It drains and counts the widget's outgoing
 * host messages and tells a floating-surface host the window rectangle whenever that changes. A
 * requested detached window is either shown through the callback or sent back into the app.
 */
#include "host_shell.hpp"

#include "base/log.hpp"
#include "ui/host.hpp"
#include "ui/widget.hpp"

namespace zarn_ui {

bool InWindowHostShell::between_frames(Widget& widget, Rect window, const ShowWindow& show) {
  bool redraw = false;
  if (HostBridge* bridge = widget.as_host_bridge()) {
    const std::size_t n = bridge->take_outgoing().size();
    // Logged only for the first dropped batch; later batches are only counted.
    if (n > 0 && dropped_ == 0) {
      zarn::log::info("host messages are not delivered: the window runs without a host shell");
    }
    dropped_ += n;
  }
  if (FloatingSurfaceHost* surfaces = widget.as_floating_surface_host_mut()) {
    // Sent only when the rectangle changes, so an unchanged window causes no redraw.
    if (!host_rect_ || !(*host_rect_ == window)) {
      host_rect_ = window;
      surfaces->set_host_rect(window);
      redraw = true;
    }
    // A request that show refuses, and any request when no show is given, is answered with
    // return_requested for the same surface id.
    if (auto state = surfaces->take_surface_state();
        state && show && show(state->window, *surfaces)) {
      redraw = true;
    } else if (state) {
      // No desktop shell can show a separate window: it comes back into the
      // app (with its hand-off animation).
      if (returned_ == 0) {
        zarn::log::info("floating windows stay in the app: no desktop shell to detach them to");
      }
      SurfaceEvent back;
      back.kind = SurfaceEvent::Kind::return_requested;
      back.surface_id = state->window.floating_surface_id;
      surfaces->handle_surface_event(back);
      ++returned_;
      redraw = true;
    }
  }
  return redraw;
}

}  // namespace zarn_ui
