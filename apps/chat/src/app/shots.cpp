// Screenshot mode: renders one named scene of the chat screen into a PNG file
// without a window. The hook builds a seeded widget, puts it into the scene,
// drives one frame offscreen with a theme taken from the environment, and
// writes the image through a temporary file and a rename.

#include "app/shots.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/context_menu.hpp"
#include "app/draw/formatting.hpp"
#include "app/draw/tiles.hpp"
#include "app/startup.hpp"
#include "base/error.hpp"
#include "ui/offscreen.hpp"
#include "ui/shot.hpp"

namespace chat {

namespace {

// Every floating-call scene name starts with this, the collapse ones included, so the prefix tests
// in apply_screenshot_scene and apply_floating_call_scene admit them all.
constexpr std::string_view kFloatingPrefix = "floating-call";
// Followed by a count of milliseconds that collapse_millis reads, for example
// floating-call-collapse-250.
constexpr std::string_view kCollapsePrefix = "floating-call-collapse-";
constexpr std::string_view kCallChannel = "c_huddle";

constexpr std::string_view kEditText =
    "That's the one. Starting a huddle to walk through the grid \xE2\x80\x94 jump in. Moving it "
    "to 3pm so the west-coast folks can make it.";
constexpr std::string_view kComposerText =
    "Shipping the composer on the shared TextInput \xE2\x80\x94 real caret, selection, and "
    "Ctrl+C/V now.\nEnter sends, Shift+Enter for a new line.\nPlease check teh adress";

void clear_open_thread(ChatApp& app) {
  app.open_thread.reset();
}

void close_details(ChatApp& app) {
  app.right_flap.user_override = false;
  app.right_flap.value = 0.0;
}

void open_details(ChatApp& app) {
  app.right_flap.user_override = true;
  app.right_flap.value = 1.0;
}

void reset_call(ChatApp& app) {
  // Assigns through the CallUiState base, so only that base's members return to their defaults;
  // whatever app.call's own type adds is left as it was.
  static_cast<CallUiState&>(app.call) = CallUiState{};
}

void join_call(ChatApp& app) {
  app.call.enter_call(kCallChannel);
}

// Opens the attachment picker over a plain view with no thread, details or call, and a listing of
// two entries; the attach scenes below build on this.
void attach_scene(ChatApp& app) {
  clear_open_thread(app);
  close_details(app);
  reset_call(app);
  app.attachment_listing = {
      PickerEntry{"zarn-demo://call-grid", "call-overlay-v3.png", 84992, false},
      PickerEntry{"zarn-demo://shared-shot", "design-handoff.png", 132480, false},
  };
  app.attachment_picker_open = true;
}

}  // namespace

// Accepts only the collapse prefix followed by decimal digits, with an optional leading plus:
// floating-call-collapse-250 and floating-call-collapse-+250 both give 250, while an empty count,
// a minus sign, any other character or a value above 65535 gives nothing.
std::optional<std::uint32_t> collapse_millis(std::string_view scene) {
  if (!scene.starts_with(kCollapsePrefix)) return std::nullopt;
  std::string_view n = scene.substr(kCollapsePrefix.size());
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto r = std::from_chars(n.data(), n.data() + n.size(), value);
  if (r.ec != std::errc{} || value > 65535) return std::nullopt;
  return value;
}

// Unset, empty or unknown names all give the dark theme; matching is exact and case-sensitive.
zarn_ui::Theme shots_theme_from_env() {
  const char* v = std::getenv("ZARN_SHOTS_THEME");
  const std::string_view name = v ? v : "";
  if (name == "light") return zarn_ui::Theme::light();
  if (name == "high-contrast") return zarn_ui::Theme::high_contrast();
  return zarn_ui::Theme::dark();
}

bool shots_reduce_motion_from_env() {
  const char* v = std::getenv("ZARN_SHOTS_REDUCE_MOTION");
  const std::string_view s = v ? v : "";
  // Only these three exact spellings turn reduced motion on; anything else, including an unset
  // variable, leaves it off.
  return s == "1" || s == "true" || s == "yes";
}

// Sets the app's state for one scene before the document is synced and laid out; an unknown or
// empty scene name falls to the last branch, a plain view with no thread, details or call.
void apply_screenshot_scene(ChatApp& app, std::string_view scene) {
  if (scene == "narrow") {
    app.left_flap.user_override = false;
    app.left_flap.value = 0.0;
    close_details(app);
    clear_open_thread(app);
    reset_call(app);
  } else if (scene == "history") {
    clear_open_thread(app);
    close_details(app);
    reset_call(app);
    app.follow_latest = false;
    app.scroll_offset = 220.0;
  } else if (scene == "compact") {
    clear_open_thread(app);
    close_details(app);
    reset_call(app);
  } else if (scene == "people") {
    clear_open_thread(app);
    open_details(app);
    reset_call(app);
  } else if (scene == "thread-narrow") {
    app.open_thread = "m_concept";
    open_details(app);
    reset_call(app);
  } else if (scene == "collaboration") {
    app.open_thread = "m_concept";
    // Fully open, not animating: a flap mid-way would make the shot depend on
    // the time between frames.
    open_details(app);
    join_call(app);
  } else if (scene == "starter") {
    app.home_seed = true;
    clear_open_thread(app);
    reset_call(app);
  } else if (scene == "context") {
    // This scene leaves thread, details and call as ChatApp::for_screenshot made them and only
    // opens a channel menu at a fixed point.
    app.context_menu =
        open_context_menu(menu::Channel{"c_frontend"},
                          {MenuItemKind::Delete, MenuItemKind::ArchiveUnarchive,
                           MenuItemKind::Rename, MenuItemKind::MoveUp, MenuItemKind::MoveDown},
                          app.own_rect, Point{240, 230});
  } else if (scene == "call") {
    close_details(app);
    clear_open_thread(app);
    join_call(app);
    app.call.expanded = true;
  } else if (scene.starts_with(kFloatingPrefix) &&
             (scene == "floating-call-attached" || scene == "floating-call" ||
              scene == "floating-call-hover" || scene == "floating-call-returning" ||
              scene == "floating-call-returned" || collapse_millis(scene))) {
    // Reached for the named floating scenes and for collapse names that collapse_millis parses, a
    // count of 0 included; a malformed collapse name falls to the default branch.
    close_details(app);
    clear_open_thread(app);
    join_call(app);
    app.call.expanded = false;
  } else if (scene == "share") {
    close_details(app);
    clear_open_thread(app);
    join_call(app);
    app.call.expanded = true;
    app.call.sharing_screen = true;
  } else if (scene == "attach") {
    attach_scene(app);
  } else if (scene == "attach-loading") {
    attach_scene(app);
    // Empties the listing that attach_scene filled and resets picker_request, so the picker has no
    // entries beside the loading status.
    app.attachment_listing.clear();
    app.picker_request = 0;
    app.attachment_status = "Loading attachments\xE2\x80\xA6";
  } else if (scene == "attach-error") {
    attach_scene(app);
    app.attachment_status = "Attachment import failed: file is unavailable";
  } else if (scene == "edit") {
    close_details(app);
    clear_open_thread(app);
    reset_call(app);
    app.edit_field.set_text(kEditText);
    app.edit_field.set_cursor_pos(kEditText.size());
    app.edit_target = "m_me2";
    app.thread_focus = false;
    // Called after the edit target and thread focus are set, so focus follows the new editing
    // state.
    app.refocus();
  } else if (scene == "composer") {
    close_details(app);
    clear_open_thread(app);
    reset_call(app);
    app.thread_focus = false;
    app.forced_composer_text = std::string(kComposerText);
  } else if (scene == "msgmenu") {
    close_details(app);
    clear_open_thread(app);
    reset_call(app);
    app.context_menu = open_context_menu(
        menu::Message{"m_me2"},
        {MenuItemKind::EditMessage, MenuItemKind::PinUnpin, MenuItemKind::DeleteMessage,
         MenuItemKind::ReplyInThread, MenuItemKind::AddReaction},
        app.own_rect, Point{360, 300});
  } else {
    clear_open_thread(app);
    close_details(app);
    reset_call(app);
  }
}

// Only for floating-call scenes, and render_scene calls it between layout and draw. The attached
// scene only pins the handoff; the others size the placement to floating_call_rect and detach it
// to a desktop rect at (760, 300).
void apply_floating_call_scene(ChatApp& app, std::string_view scene) {
  if (!scene.starts_with(kFloatingPrefix)) return;
  zarn_ui::FloatingPlacement& placement = app.call.placement;
  if (scene == "floating-call-attached") {
    placement.pin_handoff_for_visual_review(1000);
    return;
  }
  const Rect r = floating_call_rect(app);
  const double w = r.width();
  const double h = r.height();
  placement.set_size(w, h);
  const Rect desktop{760, 300, 760 + w, 300 + h};
  placement.detach_to_desktop(desktop);
  placement.mark_shown();
  if (placement.floats_outside_app()) placement.mark_configured();

  if (scene == "floating-call-hover") app.hovered_control = ChatControl{ctl::CallLeave{}};
  if (auto n = collapse_millis(scene)) {
    app.call.participants_open = false;
    // Maps the count to the controls' reveal: 250 gives 1 - 250/1000 = 0.75, 0 gives 1, and any
    // count of 1000 or more gives 0.
    const float v = std::clamp(
        1.0f - static_cast<float>(std::min<std::uint32_t>(*n, 1000)) / 1000.0f, 0.0f, 1.0f);
    app.call.call_controls_reveal.mark_open_with_value(v);
  }
  const bool returning = scene == "floating-call-returning" || scene == "floating-call-returned";
  // The returning scenes start a drag 18 units above the middle of the desktop rect's top edge and
  // move it to (720, 210).
  if (returning) {
    const Rect host = app.floating_host_rect();
    placement.begin_drag(app.own_rect, host, Point{desktop.center().x, desktop.y0 - 18});
    placement.update_drag(app.own_rect, host, Point{720, 210});
  }
  // The returned scene then confirms adoption of the call's surface, whose id is chat-call: plus
  // the channel, for example chat-call:c_huddle after join_call.
  if (scene == "floating-call-returned") {
    zarn_ui::SurfaceEvent adopted;
    adopted.kind = zarn_ui::SurfaceEvent::Kind::adoption_confirmed;
    adopted.surface_id = "chat-call:" + app.call.channel;
    app.handle_surface_event(adopted);
  }
  placement.pin_handoff_for_visual_review(returning ? 500 : 1000);
}

// Starts loading every image the shot can show (the image attachments the permissions allow and
// each picker entry's path), then waits at most three seconds for the loads, so that the single
// frame can draw them.
void preload_screenshot_images(ChatApp& app) {
  for (const Message& m : app.messages) {
    if (!m.attachment) continue;
    const auto* image = std::get_if<Attachment::Image>(&m.attachment->value);
    if (image == nullptr || !image_access_allowed(app.permissions, image->blob)) continue;
    (void)app.images.get(attachment_image_url(image->blob));
  }
  for (const PickerEntry& e : app.attachment_listing) (void)app.images.get(e.path);
  app.images.block_until_idle(std::chrono::seconds(3));
}

// Builds the frame in a fixed order: scene state, document sync, image preload, layout,
// floating-call placement, then draw; the app's surface content is drawn afterwards into the same
// scene, so it appears in the image as well.
RenderedScene render_scene(const SceneRequest& request) {
  RenderedScene out{
      ChatApp::for_screenshot(), zarn_ui::State::create(), {}, request.width, request.height};
  ChatApp& app = *out.app;
  apply_screenshot_scene(app, request.scene);

  zarn_ui::Theme theme = request.theme;
  if (request.text_scale) theme = theme.with_text_scale(*request.text_scale);
  theme = theme.with_reduced_motion(request.reduced_motion);
  const zarn_ui::PresenceCtx presence = zarn_ui::PresenceCtx::empty();
  const zarn_ui::PermissionContext permissions = zarn_ui::PermissionContext::permissive();
  zarn_ui::TextRenderer text;
  text.set_text_scale(theme.text_scale);
  zarn_ui::FrameContext frame;
  // The caret is drawn as visible and the frame is marked as a screenshot whatever the request
  // says; only reduced motion follows the request.
  frame.caret_visible = true;
  frame.reduced_motion = request.reduced_motion;
  frame.screenshot = true;
  const zarn_ui::HostContext host{
      presence, permissions, text, theme, request.reduced_motion, zarn_ui::Affine::identity(),
      frame};

  app.sync(out.state.doc());
  preload_screenshot_images(app);
  zarn_ui::FrameRunner runner;
  runner.layout(
      app, zarn_ui::Size{static_cast<double>(request.width), static_cast<double>(request.height)});
  apply_floating_call_scene(app, request.scene);
  runner.draw(app, out.scene, host);
  zarn_ui::SurfaceDrawContext surface{out.scene, zarn_ui::Affine::identity(), text, theme, frame};
  // The hit regions are collected only because surface_content needs somewhere to put them; the
  // shot discards them.
  std::vector<zarn_ui::SurfaceHitRegion> hits;
  app.surface_content(surface, hits);
  return out;
}

// Fails with a usage error when no output path is given; a missing scene becomes the empty name,
// which apply_screenshot_scene treats as the default view, and a missing size keeps SceneRequest's
// own width and height.
zarn_ui::Result<void> render_screenshot(const zarn_ui::ShotRequest& request) {
  if (!request.output) return zarn_ui::fail(zarn_ui::Errc::usage, "missing screenshot output");
  SceneRequest req;
  req.scene = request.scene.value_or("");
  if (request.size) {
    req.width = request.size->first;
    req.height = request.size->second;
  }
  req.text_scale = request.text_scale;
  req.theme = shots_theme_from_env();
  req.reduced_motion = shots_reduce_motion_from_env();
  RenderedScene shot = render_scene(req);

  zarn_ui::OffscreenRenderer renderer(shot.width, shot.height);
  const zarn_ui::Pixels pixels = renderer.render_resilient(shot.scene);
  const std::vector<std::uint8_t> png = zarn_ui::encode_png(pixels);
  if (png.empty()) {
    return zarn_ui::fail(zarn_ui::Errc::encode, "could not encode the screenshot as PNG");
  }
  // The write's own error is returned unchanged, and the success line is printed only after the
  // write succeeds.
  ZARN_TRY(zarn_ui::shot::write_atomically(*request.output, png, "chat.png"));
  std::printf("chat: wrote shot to %s\n", request.output->string().c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace chat
