#pragma once

// Detached floating windows as windows of their own on the desktop. When a
// widget asks for a floating window (FloatingSurfaceHost), the live loop
// opens a borderless SDL window at the requested place, tells the widget
// where it is, paints the surface's content into it after every frame,
// moves it with the surface, passes its pointer input on in the main
// window's coordinates, and closes it once the widget no longer shows the
// surface. Closing it (or Escape in it) asks the widget to take it back.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/host.hpp"
#include "ui/offscreen.hpp"
#include "ui/scene.hpp"
#include "ui/workspace_doc.hpp"

struct SDL_Window;
union SDL_Event;

namespace zarn_ui {

class Widget;
class TextRenderer;
struct Theme;
class InputTranslator;
struct EventContext;
class Clipboard;

class DesktopSurfaces {
 public:
  explicit DesktopSurfaces(SDL_Window* main) : main_(main) {}
  ~DesktopSurfaces();
  DesktopSurfaces(const DesktopSurfaces&) = delete;
  DesktopSurfaces& operator=(const DesktopSurfaces&) = delete;

  // Whether separate windows can be shown (a real video driver).
  static bool supported();

  // Opens the requested window and tells the host where it lies; false when
  // no window could be made.
  bool open(const FloatingWindowRequest& request, FloatingSurfaceHost& host);
  // After a frame: follows the host's surfaces and paints them. Answers
  // whether the widget should be drawn again.
  bool present(FloatingSurfaceHost& host, TextRenderer& text, const Theme& theme);
  // Takes the event when it belongs to a detached window: pointer input goes
  // to the widget in the main window's coordinates. Answers whether the
  // event was taken; `redraw` is set when the widget should be drawn again.
  bool deliver(const SDL_Event& ev, Widget& widget, WorkspaceDoc& doc, InputTranslator& input,
               Clipboard* clipboard, bool& redraw);

  std::size_t open_windows() const { return windows_.size(); }

 private:
  struct Window {
    std::string surface_id;
    SDL_Window* sdl = nullptr;
    Rect outer;  // in the main window's coordinates
    std::unique_ptr<OffscreenRenderer> raster;
  };
  Window* find(unsigned window_id);
  void place(Window& w, const Rect& outer);
  void close(std::size_t index);

  SDL_Window* main_;
  std::vector<Window> windows_;
  Scene scene_;
};

}  // namespace zarn_ui
