/*
 * Shows a widget's floating surfaces as separate SDL windows placed relative to the main window.
 * `open` creates a window for a request and reports it placed. `present` matches the windows to
 * the host's current surface list, closing or moving them, then renders each surface's scene
 * offscreen and copies the pixels into its window. `deliver` routes events from these windows:
 * close and Escape become surface events, and pointer input is shifted into the main window's
 * coordinates and handed to the widget.
 */
#include "desktop_surfaces.hpp"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.hpp"
#include "ui/sdl_input.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"
#include "ui/widget.hpp"

namespace zarn_ui {

namespace {

int rounded(f64 v) {
  return static_cast<int>(std::lround(v));
}

// Events without a window identifier give 0, which `deliver` leaves to the main window.
unsigned event_window(const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_WINDOWEVENT:
      return ev.window.windowID;
    case SDL_MOUSEMOTION:
      return ev.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return ev.button.windowID;
    case SDL_MOUSEWHEEL:
      return ev.wheel.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return ev.key.windowID;
    case SDL_TEXTINPUT:
      return ev.text.windowID;
    default:
      return 0;
  }
}

Point shifted(Point p, f64 dx, f64 dy) {
  return Point{p.x + dx, p.y + dy};
}

}  // namespace

// Closes from the back, so each erase leaves the remaining indexes valid.
DesktopSurfaces::~DesktopSurfaces() {
  while (!windows_.empty()) close(windows_.size() - 1);
}

// The dummy and offscreen drivers have no desktop to put extra windows on.
bool DesktopSurfaces::supported() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::strcmp(driver, "dummy") != 0 &&
         std::strcmp(driver, "offscreen") != 0;
}

bool DesktopSurfaces::open(const FloatingWindowRequest& request, FloatingSurfaceHost& host) {
  const Rect outer = request.outer_after.value_or(request.outer);
  // Uses the adjusted outer rectangle when the request has one. Rectangles under 1 unit wide or
  // tall, or NaN, are refused.
  if (!(outer.width() >= 1.0 && outer.height() >= 1.0)) return false;
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    if (windows_[i].surface_id == request.floating_surface_id) close(i);
  }
  int mx = 0, my = 0;
  SDL_GetWindowPosition(main_, &mx, &my);
  Uint32 flags = SDL_WINDOW_SHOWN;
  if (!request.settings.decorated) flags |= SDL_WINDOW_BORDERLESS;
  if (request.settings.always_on_top) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
  // The window is placed at the main window's position plus the outer offset, rounded to whole
  // units.
  SDL_Window* sdl =
      SDL_CreateWindow(request.title.c_str(), mx + rounded(outer.x0), my + rounded(outer.y0),
                       rounded(outer.width()), rounded(outer.height()), flags);
  if (sdl == nullptr) {
    zarn::log::warn(std::string("a floating window could not be opened: ") + SDL_GetError());
    return false;
  }
  windows_.push_back(Window{request.floating_surface_id, sdl, outer, nullptr});
  // The host placed it where it was asked for.
  SurfaceEvent placed;
  placed.kind = SurfaceEvent::Kind::window_rect;
  placed.surface_id = request.floating_surface_id;
  placed.rect = floating_surface::to_protocol(request.content);
  host.handle_surface_event(placed);
  SurfaceEvent ack = placed;
  ack.kind = SurfaceEvent::Kind::rect_acknowledged;
  host.handle_surface_event(ack);
  return true;
}

// An unchanged rectangle does nothing. The window is resized only when the rounded size changes,
// and never below 1.
void DesktopSurfaces::place(Window& w, const Rect& outer) {
  if (outer == w.outer) return;
  int mx = 0, my = 0;
  SDL_GetWindowPosition(main_, &mx, &my);
  SDL_SetWindowPosition(w.sdl, mx + rounded(outer.x0), my + rounded(outer.y0));
  if (rounded(outer.width()) != rounded(w.outer.width()) ||
      rounded(outer.height()) != rounded(w.outer.height())) {
    SDL_SetWindowSize(w.sdl, std::max(1, rounded(outer.width())),
                      std::max(1, rounded(outer.height())));
  }
  w.outer = outer;
}

void DesktopSurfaces::close(std::size_t index) {
  SDL_DestroyWindow(windows_[index].sdl);
  windows_.erase(windows_.begin() + static_cast<std::ptrdiff_t>(index));
}

DesktopSurfaces::Window* DesktopSurfaces::find(unsigned window_id) {
  for (Window& w : windows_) {
    if (SDL_GetWindowID(w.sdl) == window_id) return &w;
  }
  return nullptr;
}

bool DesktopSurfaces::present(FloatingSurfaceHost& host, TextRenderer& text, const Theme& theme) {
  if (windows_.empty()) return false;
  const std::vector<FloatingSurfaceInfo> shown = host.surfaces();
  bool redraw = false;
  // Walks backward, so `close(i)` does not shift entries not yet visited.
  for (std::size_t i = windows_.size(); i-- > 0;) {
    const auto it = std::find_if(shown.begin(), shown.end(), [&](const FloatingSurfaceInfo& s) {
      return s.id == windows_[i].surface_id;
    });
    if (it == shown.end()) {
      close(i);  // taken back into the app, or the call ended
      redraw = true;
    } else {
      place(windows_[i], it->outer);
    }
  }
  for (Window& w : windows_) {
    SDL_Surface* surface = SDL_GetWindowSurface(w.sdl);
    if (surface == nullptr) continue;
    int ww = 0;
    SDL_GetWindowSize(w.sdl, &ww, nullptr);
    // The scale is surface pixels per window unit; for example, a 2560-pixel surface on a
    // 1280-wide window gives 2.0. The transform moves the outer top-left to 0,0, then scales.
    const f64 scale = ww > 0 ? static_cast<f64>(surface->w) / ww : 1.0;
    scene_.reset();
    FrameContext fc;
    fc.reduced_motion = theme.reduced_motion;
    fc.display_scale = scale;
    SurfaceDrawContext ctx{scene_,
                           Affine::scale(scale) * Affine::translate(-w.outer.x0, -w.outer.y0), text,
                           theme, fc};
    std::vector<SurfaceHitRegion> hits;
    host.surface_content(ctx, hits);
    const u32 pw = static_cast<u32>(std::max(1, surface->w));
    const u32 ph = static_cast<u32>(std::max(1, surface->h));
    // The offscreen renderer is rebuilt only when the pixel size changes.
    if (!w.raster || w.raster->width() != pw || w.raster->height() != ph) {
      w.raster = std::make_unique<OffscreenRenderer>(pw, ph);
    }
    const std::span<const std::uint32_t> px = w.raster->render_argb(scene_);
    if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
    // Converts the rendered ARGB rows into the window surface's own format and row pitch.
    SDL_ConvertPixels(static_cast<int>(pw), static_cast<int>(ph), SDL_PIXELFORMAT_ARGB8888,
                      px.data(), static_cast<int>(pw * 4), surface->format->format, surface->pixels,
                      surface->pitch);
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(w.sdl);
  }
  // True when a window was closed, so the caller redraws the main window.
  return redraw;
}

bool DesktopSurfaces::deliver(const SDL_Event& ev, Widget& widget, WorkspaceDoc& doc,
                              InputTranslator& input, Clipboard* clipboard, bool& redraw) {
  // Answers true when the event belongs to one of these windows, which consumes it even when the
  // widget offers no surface host; answers false for anything else.
  const unsigned id = event_window(ev);
  if (id == 0) return false;
  Window* w = find(id);
  if (w == nullptr) return false;
  FloatingSurfaceHost* host = widget.as_floating_surface_host_mut();
  if (host == nullptr) return true;
  const auto send = [&](SurfaceEvent::Kind kind) {
    SurfaceEvent e;
    e.kind = kind;
    e.surface_id = w->surface_id;
    host->handle_surface_event(e);
    redraw = true;
  };
  if (ev.type == SDL_WINDOWEVENT) {
    if (ev.window.event == SDL_WINDOWEVENT_CLOSE) send(SurfaceEvent::Kind::close_requested);
    if (ev.window.event == SDL_WINDOWEVENT_EXPOSED) redraw = true;
    return true;
  }
  // Escape asks for the surface to be taken back, even without keyboard focus handling in the
  // widget.
  if (ev.type == SDL_KEYDOWN && ev.key.keysym.sym == SDLK_ESCAPE) {
    send(SurfaceEvent::Kind::return_requested);
    return true;
  }
  if (ev.type != SDL_MOUSEMOTION && ev.type != SDL_MOUSEBUTTONDOWN &&
      ev.type != SDL_MOUSEBUTTONUP) {
    return true;  // keys and text stay with the main window's focus
  }
  // Pointer input in the main window's coordinates (physical pixels there).
  int mw = 0, mpw = 0;
  SDL_GetWindowSize(w->sdl, &mw, nullptr);
  SDL_GetWindowSizeInPixels(w->sdl, &mpw, nullptr);
  const f64 scale = mw > 0 && mpw > 0 ? static_cast<f64>(mpw) / mw : 1.0;
  std::vector<Event> events;
  input.translate(ev, scale, events);
  // The window's outer origin is in logical units, so it is multiplied by the scale to offset the
  // physical-pixel positions.
  const f64 dx = w->outer.x0 * scale;
  const f64 dy = w->outer.y0 * scale;
  for (Event& e : events) {
    if (auto* m = std::get_if<PointerMoved>(&e)) m->position = shifted(m->position, dx, dy);
    if (auto* b = std::get_if<PointerButton>(&e)) b->position = shifted(b->position, dx, dy);
    EventContext ctx;
    ctx.now = clock::now();
    ctx.clipboard = clipboard;
    ctx.scale = scale;
    // Each event gets a fresh context. A redraw is requested when the widget handles the event or
    // asks for one through the context.
    if (widget.handle_event(e, ctx, scale, doc) || ctx.redraw_requested) redraw = true;
  }
  return true;
}

}  // namespace zarn_ui
