#include "live.hpp"

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "desktop_surfaces.hpp"
#include "docsync/exchange.hpp"
#include "host_shell.hpp"
#include "ui/offscreen.hpp"
#include "ui/sdl_input.hpp"
#include "ui/shot.hpp"

namespace zarn_ui::launch {
namespace {

class SdlClipboard : public Clipboard {
 public:
  std::optional<std::string> get_text() override {
    if (!SDL_HasClipboardText()) return std::nullopt;
    char* t = SDL_GetClipboardText();
    if (t == nullptr) return std::nullopt;
    std::string s(t);
    SDL_free(t);
    return s;
  }
  void set_text(std::string_view text) override {
    const std::string s(text);
    SDL_SetClipboardText(s.c_str());
  }
};

Theme live_theme() {
  const char* v = std::getenv("ZARN_THEME");
  if (v != nullptr && std::strcmp(v, "light") == 0) return Theme::light();
  if (v != nullptr && std::strcmp(v, "high-contrast") == 0) return Theme::high_contrast();
  return Theme::dark();
}

bool set_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != 0;
}

// SDL and the window, released in the right order.
struct Sdl {
  bool ok = false;
  SDL_Window* window = nullptr;
  ~Sdl() {
    if (window != nullptr) SDL_DestroyWindow(window);
    if (ok) SDL_Quit();
  }
};

}  // namespace

bool display_available() {
  return set_env("DISPLAY") || set_env("WAYLAND_DISPLAY") || set_env("SDL_VIDEODRIVER");
}

int run_live(const LaunchConfig& cfg, App& app, State& state) {
  (void)app;
  const std::string prog = cfg.program_name.value_or(cfg.app_id);
  const auto no_display = [&](const char* what) {
    std::fprintf(stderr,
                 "%s: cannot open a window: %s (%s).\n"
                 "Screenshots need no display: %s --screenshot SCENE --out FILE, or %s "
                 "--screenshots DIR (see --help).\n",
                 prog.c_str(), what, SDL_GetError(), prog.c_str(), prog.c_str());
    return 1;
  };

  Sdl sdl;
  SDL_SetHint(SDL_HINT_VIDEO_HIGHDPI_DISABLED, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return no_display("no display");
  sdl.ok = true;

  auto [win_w, win_h] = cfg.window_size ? cfg.window_size() : std::pair<u32, u32>{1280, 800};
  if (win_w == 0 || win_h == 0) std::tie(win_w, win_h) = std::pair<u32, u32>{1280, 800};
  const std::string title = cfg.window_title.value_or(cfg.app_id.empty() ? prog : cfg.app_id);
  Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (cfg.start_fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  sdl.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                static_cast<int>(win_w), static_cast<int>(win_h), flags);
  if (sdl.window == nullptr) return no_display("the window could not be created");
  SDL_StartTextInput();

  if (!cfg.root_widget) {
    std::fprintf(stderr, "%s: no root widget to show\n", prog.c_str());
    return 1;
  }
  std::unique_ptr<Widget> widget = cfg.root_widget();
  if (!widget) {
    std::fprintf(stderr, "%s: the root widget could not be built\n", prog.c_str());
    return 1;
  }

  const Theme theme = live_theme();
  TextRenderer text;
  text.set_text_scale(theme.text_scale);
  const PresenceCtx presence = PresenceCtx::empty();
  const PermissionContext permissions = PermissionContext::permissive();
  SdlClipboard clipboard;
  InputTranslator input;
  FrameRunner runner;
  Scene scene;
  InWindowHostShell host_shell;
  // Detached floating windows get windows of their own where the video
  // driver can show them.
  DesktopSurfaces desktop(sdl.window);
  InWindowHostShell::ShowWindow show_window;
  if (DesktopSurfaces::supported()) {
    show_window = [&desktop](const FloatingWindowRequest& r, FloatingSurfaceHost& h) {
      return desktop.open(r, h);
    };
  }
  std::unique_ptr<OffscreenRenderer> raster;
  std::vector<Event> events;

  // Document changes travel to and from the listed copies; arrivals wake the
  // loop through an event of their own.
  std::unique_ptr<zarn::docsync::Exchange> exchange;
  Uint32 exchange_event = static_cast<Uint32>(-1);
  if (cfg.doc_exchange) {
    zarn::docsync::Settings es;
    es.data_dir = cfg.doc_exchange->data_dir;
    es.peers = zarn::docsync::parse_peer_list(cfg.doc_exchange->peers);
    auto ex = zarn::docsync::Exchange::start(std::move(es));
    if (!ex) {
      zarn::log::error("the document exchange could not start: " + ex.error());
    } else {
      exchange = std::move(*ex);
      exchange_event = SDL_RegisterEvents(1);
      if (exchange_event != static_cast<Uint32>(-1)) {
        exchange->set_wake([exchange_event] {
          SDL_Event e{};
          e.type = exchange_event;
          SDL_PushEvent(&e);
        });
      }
      zarn::log::info("document exchange ticket: " + exchange->ticket());
    }
  }

  using std::chrono::milliseconds;
  const auto idle_every = milliseconds(cfg.idle_tick_ms.value_or(200));
  const auto frame_every = milliseconds(16);
  // In a call, media moves in sync: at least this often, drawn or not.
  const auto media_every = milliseconds(20);
  auto last_frame = std::chrono::steady_clock::now();
  auto last_sync = last_frame;
  bool media = false;
  bool need_frame = true;
  bool animating = false;
  bool quit = false;
  bool save_failed = false;
  u64 frames = 0;

  const auto scale_now = [&]() -> f64 {
    int ww = 0, wh = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(sdl.window, &ww, &wh);
    SDL_GetWindowSizeInPixels(sdl.window, &pw, &ph);
    return (ww > 0 && pw > 0) ? static_cast<f64>(pw) / ww : 1.0;
  };

  const auto save = [&] {
    auto r = state.save_changes();
    if (!r && !save_failed) {
      save_failed = true;  // said once; later frames keep trying quietly
      zarn::log::error("saving the workspace document failed: " + r.error());
    } else if (r) {
      save_failed = false;
    }
  };

  // Sends this copy's new changes and takes the others'; what arrived is
  // saved like a local change and shown on the next frame.
  const auto exchange_changes = [&] {
    if (exchange && exchange->poll(state.doc())) {
      save();
      need_frame = true;
    }
  };

  const auto deliver = [&](const SDL_Event& ev) {
    if (ev.type == exchange_event) return;
    bool redraw = false;
    if (desktop.deliver(ev, *widget, state.doc(), input, &clipboard, redraw)) {
      if (redraw) need_frame = true;
      return;
    }
    if (ev.type == SDL_QUIT) {
      quit = true;
      return;
    }
    if (ev.type == SDL_WINDOWEVENT) {
      switch (ev.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
          need_frame = true;
          break;
        case SDL_WINDOWEVENT_CLOSE:
          quit = true;
          break;
        default:
          break;
      }
    }
    const f64 scale = scale_now();
    events.clear();
    input.translate(ev, scale, events);
    for (const Event& e : events) {
      EventContext ctx;
      ctx.now = clock::now();
      ctx.clipboard = &clipboard;
      ctx.scale = scale;
      const bool handled = widget->handle_event(e, ctx, scale, state.doc());
      if (handled || ctx.redraw_requested) need_frame = true;
    }
  };

  const auto frame = [&] {
    SDL_Surface* surface = SDL_GetWindowSurface(sdl.window);
    if (surface == nullptr) {
      zarn::log::warn(std::string("no window surface: ") + SDL_GetError());
      return;
    }
    int ww = 0, wh = 0;
    SDL_GetWindowSize(sdl.window, &ww, &wh);
    const f64 scale = ww > 0 ? static_cast<f64>(surface->w) / ww : 1.0;
    runner.sync_and_layout(*widget, state.doc(), Size{static_cast<f64>(ww), static_cast<f64>(wh)});
    FrameContext fc;
    fc.now = clock::now();
    fc.reduced_motion = theme.reduced_motion;
    fc.display_scale = scale;
    const HostContext host{
        presence, permissions, text, theme, theme.reduced_motion, Affine::scale(scale), fc};
    runner.draw(*widget, scene, host);
    const u32 pw = static_cast<u32>(std::max(1, surface->w));
    const u32 ph = static_cast<u32>(std::max(1, surface->h));
    if (!raster || raster->width() != pw || raster->height() != ph) {
      raster = std::make_unique<OffscreenRenderer>(pw, ph);
    }
    std::span<const std::uint32_t> px = raster->render_argb(scene);
    if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
    SDL_ConvertPixels(static_cast<int>(pw), static_cast<int>(ph), SDL_PIXELFORMAT_ARGB8888,
                      px.data(), static_cast<int>(pw * 4), surface->format->format, surface->pixels,
                      surface->pitch);
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(sdl.window);
    // The frame's committed changes go to the file.
    (void)widget->take_pending_output();
    save();
    if (widget->take_relayout_request()) need_frame = true;
    animating = widget->needs_animation_frame();
    media = widget->needs_media_sync();
    last_frame = std::chrono::steady_clock::now();
    last_sync = last_frame;
    ++frames;
  };

  // A sync without a drawing, for media between frames.
  const auto media_sync = [&] {
    widget->sync(state.doc());
    (void)widget->take_pending_output();
    save();
    if (widget->take_relayout_request()) need_frame = true;
    animating = widget->needs_animation_frame();
    media = widget->needs_media_sync();
    last_sync = std::chrono::steady_clock::now();
  };

  while (!quit) {
    const auto since = std::chrono::steady_clock::now() - last_frame;
    int timeout_ms = 0;
    if (!need_frame) {
      const auto wait =
          animating ? frame_every : (cfg.idle_ticks ? idle_every : milliseconds(1000));
      auto left = std::chrono::duration_cast<milliseconds>(wait - since).count();
      if (media) {
        const auto since_sync = std::chrono::steady_clock::now() - last_sync;
        left = std::min<long long>(
            left, std::chrono::duration_cast<milliseconds>(media_every - since_sync).count());
      }
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    SDL_Event ev;
    if (SDL_WaitEventTimeout(&ev, timeout_ms) != 0) {
      deliver(ev);
      while (!quit && SDL_PollEvent(&ev) != 0) deliver(ev);
    }
    if (quit) break;
    exchange_changes();
    const auto elapsed = std::chrono::steady_clock::now() - last_frame;
    const bool due = need_frame || (animating && elapsed >= frame_every) ||
                     (cfg.idle_ticks && elapsed >= idle_every);
    if (!due) {
      if (media && std::chrono::steady_clock::now() - last_sync >= media_every) media_sync();
      continue;
    }
    need_frame = false;
    frame();
    exchange_changes();
    // Host requests are handed over between frames.
    int hw = 0, hh = 0;
    SDL_GetWindowSize(sdl.window, &hw, &hh);
    if (host_shell.between_frames(*widget, Rect{0, 0, static_cast<f64>(hw), static_cast<f64>(hh)},
                                  show_window)) {
      need_frame = true;
    }
    if (FloatingSurfaceHost* surfaces = widget->as_floating_surface_host_mut()) {
      if (desktop.present(*surfaces, text, theme)) need_frame = true;
    }
    if (cfg.max_frames && frames >= *cfg.max_frames) quit = true;
  }

  // The widget goes before SDL; its destructor may stop media pipelines.
  widget.reset();
  if (exchange) exchange_changes();
  exchange.reset();
  if (cfg.save_on_exit) {
    save();
    if (auto c = state.compact(); !c) {
      zarn::log::error("compacting the workspace document failed: " + c.error());
    }
  }
  return 0;
}

}  // namespace zarn_ui::launch
