#include "live.hpp"

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "desktop_surfaces.hpp"
#include "docsync/exchange.hpp"
#include "host_shell.hpp"
#include "ui/offscreen.hpp"
#include "ui/sdl_input.hpp"
#include "ui/shot.hpp"

namespace zarn_ui::launch {
namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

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

int no_display(const std::string& prog, const char* what) {
  std::fprintf(stderr,
               "%s: cannot open a window: %s (%s).\n"
               "Screenshots need no display: %s --screenshot SCENE --out FILE, or %s "
               "--screenshots DIR (see --help).\n",
               prog.c_str(), what, SDL_GetError(), prog.c_str(), prog.c_str());
  return 1;
}

// Starts SDL and opens the main window with text input on; prints why and
// answers false when there is no display.
bool open_window(const LaunchConfig& cfg, const std::string& prog, Sdl& sdl) {
  SDL_SetHint(SDL_HINT_VIDEO_HIGHDPI_DISABLED, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    no_display(prog, "no display");
    return false;
  }
  sdl.ok = true;

  auto [win_w, win_h] = cfg.window_size ? cfg.window_size() : std::pair<u32, u32>{1280, 800};
  if (win_w == 0 || win_h == 0) std::tie(win_w, win_h) = std::pair<u32, u32>{1280, 800};
  const std::string title = cfg.window_title.value_or(cfg.app_id.empty() ? prog : cfg.app_id);
  Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (cfg.start_fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  sdl.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                static_cast<int>(win_w), static_cast<int>(win_h), flags);
  if (sdl.window == nullptr) {
    no_display(prog, "the window could not be created");
    return false;
  }
  SDL_StartTextInput();
  return true;
}

// The application's root widget; null (with the reason printed) when there
// is none.
std::unique_ptr<Widget> build_root(const LaunchConfig& cfg, const std::string& prog) {
  if (!cfg.root_widget) {
    std::fprintf(stderr, "%s: no root widget to show\n", prog.c_str());
    return nullptr;
  }
  std::unique_ptr<Widget> widget = cfg.root_widget();
  if (!widget) std::fprintf(stderr, "%s: the root widget could not be built\n", prog.c_str());
  return widget;
}

// The frame loop of one live window. It waits for input (or the next due
// tick), hands events to the widget, draws when something changed or an
// animation runs, keeps media in sync in a call even between frames, trades
// document changes with the other copies, and saves what each frame
// committed. Everything runs on the thread that called run_live.
class LiveLoop {
 public:
  LiveLoop(const LaunchConfig& cfg, State& state, SDL_Window* window,
           std::unique_ptr<Widget> widget);
  void run();

 private:
  // In a call, media moves in sync: at least this often, drawn or not.
  static constexpr milliseconds kMediaEvery{20};
  static constexpr milliseconds kFrameEvery{16};
  // While saving fails, it is tried again at least this often, frames or not.
  static constexpr milliseconds kSaveRetry{1000};
  // While another copy's history comes in, what is merged is saved at most
  // this often (each save waits for the disk; the merge goes on a slice per
  // turn meanwhile). This copy's own changes are saved at once.
  static constexpr milliseconds kCatchUpSaveEvery{250};

  void start_exchange();
  int wait_timeout_ms() const;
  void wait_and_deliver();
  void deliver(const SDL_Event& ev);
  void take_window_event(const SDL_Event& ev);
  void handle_input(const SDL_Event& ev);
  bool frame_due() const;
  void frame();
  void draw_scene(const SDL_Surface& surface);
  void blit(SDL_Surface& surface);
  void settle();
  void media_sync();
  void between_frames();
  void exchange_changes();
  void send_changes();
  void save();
  void take_save();
  void save_and_wait();
  void note_save(const Result<void>& r);
  void save_unless_catching_up(bool local);
  void shut_down();
  f64 scale_now() const;

  const LaunchConfig& cfg_;
  State& state_;
  SDL_Window* window_;
  std::unique_ptr<Widget> widget_;
  const Theme theme_ = live_theme();
  TextRenderer text_;
  // Who is reachable: the users the connected copies told (with an exchange).
  PresenceCtx presence_ = PresenceCtx::empty();
  std::vector<std::string> reachable_;
  const PermissionContext permissions_ = PermissionContext::permissive();
  SdlClipboard clipboard_;
  InputTranslator input_;
  FrameRunner runner_;
  Scene scene_;
  InWindowHostShell host_shell_;
  // Detached floating windows get windows of their own where the video
  // driver can show them.
  DesktopSurfaces desktop_;
  InWindowHostShell::ShowWindow show_window_;
  std::unique_ptr<OffscreenRenderer> raster_;
  std::vector<Event> events_;

  // Document changes travel to and from the listed copies; arrivals wake the
  // loop through an event of their own.
  std::unique_ptr<zarn::docsync::Exchange> exchange_;
  Uint32 exchange_event_ = static_cast<Uint32>(-1);
  // Call media that arrives between syncs wakes the loop through its own
  // event, answered at once with the widget's media_arrived.
  Uint32 media_event_ = static_cast<Uint32>(-1);
  // A save that ran on the document file's writer wakes the loop through an
  // event of its own, so that its end is taken at once.
  Uint32 save_event_ = static_cast<Uint32>(-1);

  const milliseconds idle_every_;
  steady::time_point last_frame_ = steady::now();
  steady::time_point last_sync_ = last_frame_;
  bool media_ = false;
  bool need_frame_ = true;
  bool animating_ = false;
  // The widget asked for a frame without input (see take_redraw_request).
  bool redraw_owed_ = false;
  bool quit_ = false;
  // Where the document's changes stand with its file, as the widget was last
  // told; a change of it is drawn.
  SaveStatus save_status_;
  steady::time_point last_save_ = last_frame_;
  // The person changed the document (input, host requests) since the last
  // save: saved at once, even while another copy's history comes in.
  bool own_changes_ = false;
  // This turn took another copy's changes: their save is left to the next
  // turn (save_owed_), so that a long merge and the save of what it merged
  // do not add up in one frame.
  bool merged_ = false;
  bool save_owed_ = false;
  u64 frames_ = 0;
};

LiveLoop::LiveLoop(const LaunchConfig& cfg, State& state, SDL_Window* window,
                   std::unique_ptr<Widget> widget)
    : cfg_(cfg),
      state_(state),
      window_(window),
      widget_(std::move(widget)),
      desktop_(window),
      idle_every_(cfg.idle_tick_ms.value_or(200)),
      save_status_(state.save_status()) {
  text_.set_text_scale(theme_.text_scale);
  if (DesktopSurfaces::supported()) {
    show_window_ = [this](const FloatingWindowRequest& r, FloatingSurfaceHost& h) {
      return desktop_.open(r, h);
    };
  }
  start_exchange();
  media_event_ = SDL_RegisterEvents(1);
  if (media_event_ != static_cast<Uint32>(-1)) {
    widget_->set_media_wake([event = media_event_] {
      SDL_Event e{};
      e.type = event;
      SDL_PushEvent(&e);
    });
  }
  save_event_ = SDL_RegisterEvents(1);
  if (save_event_ != static_cast<Uint32>(-1)) {
    state_.set_save_wake([event = save_event_] {
      SDL_Event e{};
      e.type = event;
      SDL_PushEvent(&e);
    });
  }
  last_frame_ = steady::now();
  last_sync_ = last_frame_;
}

void LiveLoop::start_exchange() {
  if (!cfg_.doc_exchange) return;
  // The folder's key and ticket are the other copy's: two copies under one
  // key would take each other's connections, and this one writes nothing
  // there.
  if (save_status_.folder == SaveStatus::Folder::in_use) {
    zarn::log::warn("the data folder " + cfg_.doc_exchange->data_dir.string() +
                    " is in use by another running copy: this copy does not exchange changes");
    return;
  }
  zarn::docsync::Settings es;
  es.data_dir = cfg_.doc_exchange->data_dir;
  es.peers = zarn::docsync::parse_peer_list(cfg_.doc_exchange->peers);
  if (cfg_.doc_exchange->user) es.user = cfg_.doc_exchange->user();
  es.blob_named = cfg_.doc_exchange->blob_named;
  if (auto bind = zarn::docsync::parse_bind_list(cfg_.doc_exchange->bind); !bind.empty()) {
    es.endpoint.bind_addrs = std::move(bind);
  }
  auto ex = zarn::docsync::Exchange::start(std::move(es));
  if (!ex) {
    zarn::log::error("the document exchange could not start: " + ex.error().text());
    return;
  }
  exchange_ = std::move(*ex);
  // Blobs the store lacks are asked of the connected copies.
  zdoc::blobstore::set_source(exchange_->blob_source());
  presence_.set_lists_everyone_reachable(true);
  exchange_event_ = SDL_RegisterEvents(1);
  if (exchange_event_ != static_cast<Uint32>(-1)) {
    exchange_->set_wake([event = exchange_event_] {
      SDL_Event e{};
      e.type = event;
      SDL_PushEvent(&e);
    });
  }
  zarn::log::info("document exchange ticket: " + exchange_->ticket());
}

void LiveLoop::run() {
  while (!quit_) {
    wait_and_deliver();
    if (quit_) break;
    merged_ = false;
    if (std::exchange(save_owed_, false)) save_unless_catching_up(false);
    exchange_changes();
    take_save();
    if (save_status_.failing && steady::now() - last_save_ >= kSaveRetry) save();
    if (!frame_due()) {
      if (media_ && steady::now() - last_sync_ >= kMediaEvery) media_sync();
      continue;
    }
    need_frame_ = false;
    frame();
    send_changes();
    between_frames();
  }
  shut_down();
}

// How long to wait for input: not at all when a frame is owed, else until
// the next animation frame, idle tick or media sync (at most a second).
int LiveLoop::wait_timeout_ms() const {
  if (need_frame_ || save_owed_) return 0;
  const auto since = steady::now() - last_frame_;
  const auto wait = animating_ || redraw_owed_
                        ? kFrameEvery
                        : (cfg_.idle_ticks ? idle_every_ : milliseconds(1000));
  // Rounded up: a wait that ended a fraction of a millisecond early would be
  // followed by waits of 0 ms, spinning until the frame or sync is due.
  auto left = std::chrono::ceil<milliseconds>(wait - since).count();
  if (media_) {
    const auto since_sync = steady::now() - last_sync_;
    left = std::min<long long>(left,
                               std::chrono::ceil<milliseconds>(kMediaEvery - since_sync).count());
  }
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Waits for the first event, then takes every event already queued.
void LiveLoop::wait_and_deliver() {
  SDL_Event ev;
  if (SDL_WaitEventTimeout(&ev, wait_timeout_ms()) == 0) return;
  deliver(ev);
  while (!quit_ && SDL_PollEvent(&ev) != 0) deliver(ev);
}

void LiveLoop::deliver(const SDL_Event& ev) {
  if (ev.type == exchange_event_ || ev.type == save_event_) return;
  if (ev.type == media_event_) {
    widget_->media_arrived();
    if (widget_->take_redraw_request()) redraw_owed_ = true;
    return;
  }
  bool redraw = false;
  if (desktop_.deliver(ev, *widget_, state_.doc(), input_, &clipboard_, redraw)) {
    if (redraw) need_frame_ = true;
    return;
  }
  if (ev.type == SDL_QUIT) {
    quit_ = true;
    return;
  }
  if (ev.type == SDL_WINDOWEVENT) take_window_event(ev);
  handle_input(ev);
}

void LiveLoop::take_window_event(const SDL_Event& ev) {
  switch (ev.window.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED:
      need_frame_ = true;
      break;
    case SDL_WINDOWEVENT_CLOSE:
      quit_ = true;
      break;
    default:
      break;
  }
}

// Translates the SDL event into the toolkit's events and hands each to the
// widget; whatever it handled or asked to redraw is drawn next.
void LiveLoop::handle_input(const SDL_Event& ev) {
  const f64 scale = scale_now();
  events_.clear();
  input_.translate(ev, scale, events_);
  for (const Event& e : events_) {
    EventContext ctx;
    ctx.now = clock::now();
    ctx.clipboard = &clipboard_;
    ctx.scale = scale;
    const bool handled = widget_->handle_event(e, ctx, scale, state_.doc());
    if (handled || ctx.redraw_requested) need_frame_ = true;
  }
  if (widget_->take_pending_output()) own_changes_ = true;
}

bool LiveLoop::frame_due() const {
  const auto elapsed = steady::now() - last_frame_;
  return need_frame_ || ((animating_ || redraw_owed_) && elapsed >= kFrameEvery) ||
         (cfg_.idle_ticks && elapsed >= idle_every_);
}

void LiveLoop::frame() {
  SDL_Surface* surface = SDL_GetWindowSurface(window_);
  if (surface == nullptr) {
    zarn::log::warn(std::string("no window surface: ") + SDL_GetError());
    return;
  }
  const auto started = steady::now();
  draw_scene(*surface);
  blit(*surface);
  settle();
  // What changed up to this frame's sync is drawn.
  redraw_owed_ = false;
  last_frame_ = steady::now();
  last_sync_ = started;
  ++frames_;
}

// Syncs and lays the widget out at the window's size and draws it into the
// scene at the surface's pixel scale.
void LiveLoop::draw_scene(const SDL_Surface& surface) {
  int ww = 0, wh = 0;
  SDL_GetWindowSize(window_, &ww, &wh);
  const f64 scale = ww > 0 ? static_cast<f64>(surface.w) / ww : 1.0;
  widget_->take_save_status(save_status_);
  runner_.sync_and_layout(*widget_, state_.doc(), Size{static_cast<f64>(ww), static_cast<f64>(wh)});
  FrameContext fc;
  fc.now = clock::now();
  fc.reduced_motion = theme_.reduced_motion;
  fc.display_scale = scale;
  const HostContext host{
      presence_, permissions_, text_, theme_, theme_.reduced_motion, Affine::scale(scale), fc};
  runner_.draw(*widget_, scene_, host);
}

// Rasterises the scene and copies it into the window.
void LiveLoop::blit(SDL_Surface& surface) {
  const u32 pw = static_cast<u32>(std::max(1, surface.w));
  const u32 ph = static_cast<u32>(std::max(1, surface.h));
  if (!raster_ || raster_->width() != pw || raster_->height() != ph) {
    raster_ = std::make_unique<OffscreenRenderer>(pw, ph);
  }
  std::span<const std::uint32_t> px = raster_->render_argb(scene_);
  if (SDL_MUSTLOCK(&surface)) SDL_LockSurface(&surface);
  SDL_ConvertPixels(static_cast<int>(pw), static_cast<int>(ph), SDL_PIXELFORMAT_ARGB8888, px.data(),
                    static_cast<int>(pw * 4), surface.format->format, surface.pixels,
                    surface.pitch);
  if (SDL_MUSTLOCK(&surface)) SDL_UnlockSurface(&surface);
  SDL_UpdateWindowSurface(window_);
}

// After a sync: the committed changes go to the file, and the widget says
// whether it wants another layout, animation frames or media syncs.
void LiveLoop::settle() {
  // What the sync wrote itself (a read mark, the local person's entry) is
  // saved with the catch-up's saves; the person's own changes at once.
  (void)widget_->take_pending_output();
  save_unless_catching_up(std::exchange(own_changes_, false));
  if (widget_->take_relayout_request()) need_frame_ = true;
  // Owed after a media sync; a frame clears it (what its sync took is drawn).
  if (widget_->take_redraw_request()) redraw_owed_ = true;
  animating_ = widget_->needs_animation_frame();
  media_ = widget_->needs_media_sync();
}

// A sync without a drawing, for media between frames.
void LiveLoop::media_sync() {
  // Syncs start every kMediaEvery, however long each one takes.
  const auto started = steady::now();
  widget_->take_save_status(save_status_);
  widget_->sync(state_.doc());
  settle();
  last_sync_ = started;
}

// Host requests and detached windows are handled between frames.
void LiveLoop::between_frames() {
  int hw = 0, hh = 0;
  SDL_GetWindowSize(window_, &hw, &hh);
  if (host_shell_.between_frames(*widget_, Rect{0, 0, static_cast<f64>(hw), static_cast<f64>(hh)},
                                 show_window_)) {
    need_frame_ = true;
  }
  if (widget_->take_pending_output()) own_changes_ = true;
  if (FloatingSurfaceHost* surfaces = widget_->as_floating_surface_host_mut()) {
    if (desktop_.present(*surfaces, text_, theme_)) need_frame_ = true;
  }
  if (cfg_.max_frames && frames_ >= *cfg_.max_frames) quit_ = true;
}

// Sends this copy's new changes and takes the others'; what arrived is saved
// like a local change and shown on the next frame.
void LiveLoop::exchange_changes() {
  // Operations not committed yet are this copy's own (the poll commits them).
  const bool local = state_.doc().pending_ops() != 0;
  if (exchange_ && exchange_->poll(state_.doc())) {
    merged_ = true;
    save_unless_catching_up(local);
    need_frame_ = true;
  }
  if (exchange_) {
    auto users = exchange_->reachable_users();
    if (users != reachable_) {
      reachable_ = std::move(users);
      presence_ = PresenceCtx::from_reachable(reachable_);
      need_frame_ = true;
    }
  }
}

// Sends what the frame changed at once. Arrivals wait for the next turn's
// exchange_changes: one turn merges at most one poll's worth, so that a long
// history coming in never takes more than one budget of a frame.
void LiveLoop::send_changes() {
  if (exchange_) exchange_->send(state_.doc());
}

// Saves what is new, but while another copy's history is still coming in and
// nothing of this copy's own is new, only every kCatchUpSaveEvery. In a turn
// that merged, only the person's own changes are saved at once; the rest
// waits for the next turn.
void LiveLoop::save_unless_catching_up(bool local) {
  if (!local && merged_) {
    save_owed_ = true;
    return;
  }
  const bool catching_up = exchange_ && exchange_->catching_up();
  if (local || !catching_up || state_.doc().pending_ops() != 0 ||
      steady::now() - last_save_ >= kCatchUpSaveEvery) {
    save();
  }
}

// Saves what is new: the frame only makes the records, the document file's
// writer thread appends and syncs them (see take_save). A failed save is
// tried again by the next one.
void LiveLoop::save() {
  last_save_ = steady::now();
  state_.start_save();
  take_save();
}

// Takes the end of the save that ran on the writer, if it has ended; what
// was committed while it ran is saved next. The widget is told of every
// change in where the changes stand, on a frame of its own.
void LiveLoop::take_save() {
  auto r = state_.finish_save();
  if (!r) return;
  if (*r && state_.is_persistent()) state_.start_save();
  note_save(*r);
}

// Saves what is new and waits for the disk, after the save under way (on
// exit: nothing is lost).
void LiveLoop::save_and_wait() {
  last_save_ = steady::now();
  note_save(state_.save_changes());
}

void LiveLoop::note_save(const Result<void>& r) {
  SaveStatus now = state_.save_status();
  if (now == save_status_) return;
  if (now.failing && !save_status_.failing) {
    // Said once; later saves keep trying quietly.
    zarn::log::error("saving the workspace document failed: " + r.error().text());
  } else if (!now.failing && save_status_.failing) {
    zarn::log::warn("saving the workspace document works again");
  }
  save_status_ = std::move(now);
  need_frame_ = true;
}

// The widget goes before SDL (its destructor may stop media pipelines); the
// last changes are traded and saved. While another copy's history is still
// coming in, what was merged is saved and the program ends at once: the rest
// comes on the next connection, and the file is compacted on a later exit
// (a whole rewrite of a large history would hold the exit up). The window
// is hidden first: no frame is drawn from here on, and a window left
// showing its last one while the history is rewritten would look hung.
void LiveLoop::shut_down() {
  SDL_HideWindow(window_);
  widget_->shut_down(state_.doc());
  widget_.reset();
  const bool catching_up = exchange_ && exchange_->receiving();
  if (catching_up) {
    // What was merged is on disk before the exchange lets its connections go.
    if (cfg_.save_on_exit) save_and_wait();
    exchange_->send(state_.doc());
  } else if (exchange_) {
    exchange_changes();
  }
  if (exchange_) zdoc::blobstore::set_source(nullptr);
  exchange_.reset();
  if (cfg_.save_on_exit) {
    save_and_wait();
    if (catching_up) {
      zarn::log::info("changes were still arriving: the document is compacted on a later exit");
    } else if (auto c = state_.compact(); !c) {
      zarn::log::error("compacting the workspace document failed: " + c.error().text());
    }
  }
  // A save started from here on is waited for where it starts.
  state_.set_save_wake({});
}

f64 LiveLoop::scale_now() const {
  int ww = 0, wh = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window_, &ww, &wh);
  SDL_GetWindowSizeInPixels(window_, &pw, &ph);
  return (ww > 0 && pw > 0) ? static_cast<f64>(pw) / ww : 1.0;
}

}  // namespace

bool display_available() {
  return set_env("DISPLAY") || set_env("WAYLAND_DISPLAY") || set_env("SDL_VIDEODRIVER");
}

int run_live(const LaunchConfig& cfg, App& app, State& state) {
  (void)app;
  const std::string prog = cfg.program_name.value_or(cfg.app_id);
  Sdl sdl;
  if (!open_window(cfg, prog, sdl)) return 1;
  std::unique_ptr<Widget> widget = build_root(cfg, prog);
  if (!widget) return 1;
  LiveLoop loop(cfg, state, sdl.window, std::move(widget));
  loop.run();
  return 0;
}

}  // namespace zarn_ui::launch
