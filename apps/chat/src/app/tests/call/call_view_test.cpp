// The call view as drawn: the recorded scene (which text, where, which
// colour) and the hit regions, through ChatApp's own draw; and the floating
// surface host.

#include <gtest/gtest.h>

#include <string>

#include "app/draw/tests/screen_fixture.hpp"
#include "call/call_layout.hpp"
#include "call/call_view.hpp"
#include "doc/apply.hpp"
#include "media/transport.hpp"
#include "ui/image.hpp"

namespace chat {
namespace {

using testing::ScreenFixture;

bool inside(const Rect& outer, const zarn_ui::Point& p) {
  return p.x >= outer.x0 - 1e-6 && p.x <= outer.x1 + 1e-6 && p.y >= outer.y0 - 1e-6 &&
         p.y <= outer.y1 + 1e-6;
}

// The run of exactly `text` whose origin lies in `area`.
std::optional<zarn_ui::TextRunView> run_in(const ScreenFixture& f, std::string_view text,
                                           const Rect& area) {
  for (const auto& r : f.scene.text_runs()) {
    if (r.text == text && inside(area, r.origin)) return r;
  }
  return std::nullopt;
}

// A transport that says it reaches other machines (and reaches nobody).
class NetworkedStandIn final : public MediaTransport {
 public:
  bool is_networked() const override { return true; }
  std::string local_ticket() const override { return "peer://standin"; }
  bool connect(std::string_view) override { return true; }
  void publish_kind(MediaKind) override {}
  void unpublish_kind(MediaKind) override {}
  void add_participant(MediaParticipant) override {}
  bool send_frame(MediaFrame) override { return false; }
  std::vector<MediaFrame> drain_received() override { return {}; }
};

// Joins the demo huddle (three others in it) and draws a frame.
// The camera stays off, so no local picture arrives at its own pace.
void join(ScreenFixture& f, double w = 1280, double h = 800) {
  f.frame(w, h);
  f.app->call.camera_off = true;
  f.app->join_voice_channel("c_huddle", f.doc);
  f.frame(w, h);
}

template <class T>
bool clicks_reach(ScreenFixture& f) {
  const auto regions = f.regions<T>();
  if (regions.empty()) return false;
  for (const HitRegion& r : regions) {
    const auto hit = hit_test(f.app->hit_regions, r.rect.center());
    if (!hit || !std::holds_alternative<T>(*hit)) return false;
  }
  return true;
}

TEST(FloatingCallWindow, HeaderSummaryButtonsAndClicks) {
  ScreenFixture f;
  join(f);
  const Rect v = floating_call_rect(*f.app);
  const Rect ch = floating_call_chrome_rect(f.app->call, f.app->call_view_inputs());
  const auto title = run_in(f, "Design Huddle", ch);
  ASSERT_TRUE(title);
  EXPECT_NEAR(title->origin.x, ch.x0 + 16.0, 1e-6);
  EXPECT_NEAR(title->origin.y, ch.y0 + 10.0, 1e-6);
  const auto count = run_in(f, "4", ch);  // three demo seats and the local user
  ASSERT_TRUE(count);
  EXPECT_EQ(count->color, f.theme.colors.text_muted);
  // The demo's call runs on the loopback: it reaches nobody beyond this
  // process, and says so.
  const auto summary = f.run("\xE2\x96\xBE 4 in call \xC2\xB7 this machine only");
  ASSERT_TRUE(summary);
  EXPECT_NEAR(summary->origin.y, v.y1 + 13.0, 1e-6);
  EXPECT_TRUE(f.run("\xF0\x9F\x8E\xA4  You"));
  // Each button shows its label, or its glyph where the label does not fit
  // beside four others.
  const std::pair<const char*, const char*> buttons[] = {{"Mute", "\xF0\x9F\x8E\xA4"},
                                                         {"Deafen", "\xF0\x9F\x8E\xA7"},
                                                         {"Share screen", "\xF0\x9F\x96\xA5"},
                                                         {"Expand", "\xE2\xA4\xA2"},
                                                         {"Leave", "\xE2\x9C\x95"}};
  const Rect row{ch.x0, ch.y1 - 34.0, ch.x1, ch.y1 - 6.0};
  for (const auto& [label, glyph] : buttons) {
    EXPECT_TRUE(run_in(f, label, row) || run_in(f, glyph, row)) << label;
  }
  // A click on each region reaches its control.
  EXPECT_TRUE(clicks_reach<ctl::CallDragHandle>(f));
  EXPECT_TRUE(clicks_reach<ctl::CallParticipantsToggle>(f));
  EXPECT_TRUE(clicks_reach<ctl::CallExpand>(f));
  EXPECT_TRUE(clicks_reach<ctl::CallLeave>(f));
  const auto header = f.regions<ctl::CallDragHandle>();
  ASSERT_EQ(header.size(), 1u);
  EXPECT_NEAR(header[0].rect.y1 - header[0].rect.y0, 30.0, 1e-6);

  // Muted: the button and the name tag say so.
  f.app->call.muted = true;
  f.draw_only();
  EXPECT_TRUE(run_in(f, "Unmute", row) || run_in(f, "\xF0\x9F\x94\x87", row));
  const auto tag = f.run("\xF0\x9F\x94\x87  You");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->color, f.theme.colors.busy);
}

TEST(FloatingCallWindow, NarrowWindowsAndCrowdedCalls) {
  // Below 300 wide only Mute and Deafen remain; below 58 per button, icons.
  {
    ScreenFixture f;
    join(f, 1000, 800);
    ASSERT_LT(floating_call_chrome_rect(f.app->call, f.app->call_view_inputs()).width(), 300.0);
    EXPECT_TRUE(f.run("Mute"));
    EXPECT_FALSE(f.run("Leave"));
    EXPECT_FALSE(f.run("Expand"));
    EXPECT_TRUE(f.regions<ctl::CallLeave>().empty());
  }
  {
    ScreenFixture f;
    join(f, 1280, 800);
    f.app->call.placement.set_size(60, 60);
    f.app->call.placement.set_attached_chrome(12, 40, 12, call_controls_height(*f.app),
                                              Rect{100, 100, 160, 160});
    f.draw_only();
    ASSERT_LT(floating_call_chrome_rect(f.app->call, f.app->call_view_inputs()).width(), 300.0);
    EXPECT_FALSE(f.run("Mute"));
    EXPECT_TRUE(f.run("\xF0\x9F\x8E\xA4"));
    EXPECT_TRUE(f.run("\xF0\x9F\x8E\xA7"));
  }
  // Thirteen people: the summary stays closed even with the list open. Over
  // the network every participant is reached directly, however many there
  // are: nothing is relayed.
  {
    ScreenFixture f;
    f.frame();
    for (int i = 0; i < 9; ++i) join_call(f.doc, "c_huddle", "u_extra" + std::to_string(i));
    join(f);
    ASSERT_TRUE(f.app->call.participants_open);
    EXPECT_TRUE(f.run("\xE2\x96\xB8 13 in call \xC2\xB7 this machine only"));
    f.app->call.transport = std::make_unique<NetworkedStandIn>();
    f.frame();
    EXPECT_TRUE(f.run("\xE2\x96\xB8 13 in call \xC2\xB7 peer-to-peer"));
  }
}

TEST(FloatingCallWindow, StatusTextUntilTheCallEnds) {
  ScreenFixture f;
  join(f);
  f.app->call.call_status = "Camera paused: frames too large to send";
  f.draw_only();
  const auto status = f.run("Camera paused: frames too large to send");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->color, f.theme.colors.busy);
  const Rect v = floating_call_rect(*f.app);
  EXPECT_NEAR(status->origin.x, v.x0 + 10.0, 1e-6);
  EXPECT_NEAR(status->origin.y, v.y0 + 12.0, 1e-6);
  f.app->call.exit_call();
  f.frame();
  EXPECT_FALSE(f.run("Camera paused: frames too large to send"));
}

TEST(ExpandedCall, TilesReasonsAndPermissions) {
  ScreenFixture f;
  join(f);
  f.app->call.expanded = true;
  f.frame();
  EXPECT_TRUE(f.run("Design Huddle"));
  EXPECT_TRUE(f.run("4 in the call"));
  EXPECT_TRUE(f.run("\xF0\x9F\x8E\xA4  You (host)"));
  // Kira switched to audio only; Lena and Otto sent no picture yet.
  EXPECT_EQ(f.scene.find_text_containing("Camera off").size(), 1u + 1u);  // Kira and the self tile
  EXPECT_EQ(f.scene.find_text_containing("No video").size(), 2u);
  // A picture replaces the placeholder.
  f.app->call.camera_frames["u_lena"] = std::make_shared<const CameraPicture>(
      zarn_ui::Image::from_rgba(4, 4, std::vector<std::uint8_t>(64, 200)));
  f.draw_only();
  EXPECT_EQ(f.scene.find_text_containing("No video").size(), 1u);
  EXPECT_TRUE(clicks_reach<ctl::CallMute>(f));
  EXPECT_TRUE(clicks_reach<ctl::CallAudioOnly>(f));
  EXPECT_TRUE(clicks_reach<ctl::CallExpand>(f));
  EXPECT_TRUE(f.run("Collapse"));

  // Without edit permission: Mute, Deafen and Audio only are dimmed and
  // record nothing; Collapse and Leave still work.
  f.app->permissions = zarn_ui::PermissionContext::view_only();
  f.draw_only();
  EXPECT_TRUE(f.regions<ctl::CallAudioOnly>().empty());
  for (const HitRegion& r : f.regions<ctl::CallMute>()) {
    // Only the sidebar's own panel may still hold one; none lies on the panel.
    EXPECT_FALSE(inside(layout_call_controls(f.app->call, f.app->call_view_inputs()).panel,
                        r.rect.center()));
  }
  const auto mute = f.run("Mute");
  ASSERT_TRUE(mute);
  EXPECT_NEAR(mute->color.a, f.theme.colors.text_muted.a * 0.45f, 1e-5);
  EXPECT_TRUE(clicks_reach<ctl::CallExpand>(f));
  EXPECT_TRUE(clicks_reach<ctl::CallLeave>(f));
}

TEST(ExpandedCall, SharedScreen) {
  ScreenFixture f;
  join(f);
  f.app->call.expanded = true;
  set_screen_share(f.doc, "c_huddle", "u_lena", true);
  f.frame();
  EXPECT_TRUE(f.run("4 in the call \xC2\xB7 Lena Brook is sharing a screen"));
  EXPECT_TRUE(f.run("Lena Brook is sharing a screen"));
  EXPECT_FALSE(f.scene.find_text_containing("Connecting to the shared screen").empty());
  const auto live = f.run("Live \xC2\xB7 Lena Brook's screen");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->color, zarn_ui::kWhite);
  // The picture arrives: the placeholder goes.
  f.app->call.screen_frames["u_lena"] =
      zarn_ui::Image::from_rgba(8, 8, std::vector<std::uint8_t>(256, 90));
  f.draw_only();
  EXPECT_TRUE(f.scene.find_text_containing("Connecting to the shared screen").empty());
  EXPECT_FALSE(f.scene.find_text_containing("'s screen").empty());
  // The local user presents.
  f.app->call.sharing_screen = true;
  f.draw_only();
  EXPECT_TRUE(f.run("4 in the call \xC2\xB7 You are sharing a screen"));
  EXPECT_TRUE(f.run("Live \xC2\xB7 Your screen"));
  EXPECT_TRUE(f.run("You're sharing your screen"));
}

// --- the floating surface host ---------------------------------------------------------

TEST(FloatingSurface, HostRectSurfacesAndEvents) {
  ScreenFixture f;
  ChatApp& app = *f.app;
  EXPECT_FALSE(app.active_surface_id().has_value());
  join(f);
  EXPECT_EQ(app.active_surface_id(), "chat-call:c_huddle");
  // No host rectangle yet: the placement works against the app's own.
  EXPECT_EQ(app.floating_host_rect(), app.own_rect);
  app.set_host_rect(Rect{0, 0, 0, 500});
  EXPECT_EQ(app.floating_host_rect(), app.own_rect);
  app.set_host_rect(Rect{0, 0, 1920, 1080});
  EXPECT_EQ(app.floating_host_rect(), (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(app.surfaces().empty());  // attached

  // The host places the window: it is detached there and offered as a surface.
  zarn_ui::SurfaceEvent placed{zarn_ui::SurfaceEvent::Kind::window_rect, "chat-call:c_huddle",
                               zarn_ui::floating_surface::ProtocolRect{1500, 40, 320, 200}, true};
  zarn_ui::SurfaceEvent other = placed;
  other.surface_id = "chat-call:c_other";
  app.handle_surface_event(other);
  EXPECT_TRUE(app.call.placement.is_attached());
  zarn_ui::SurfaceEvent bad = placed;
  bad.rect.width = 0;
  app.handle_surface_event(bad);
  EXPECT_TRUE(app.call.placement.is_attached());
  // On its way out the surface says a detach is in progress; once the host
  // has placed it, it no longer does.
  const Rect from = floating_call_rect(app);
  app.call.placement.begin_drag(app.own_rect, app.floating_host_rect(), from.center());
  EXPECT_TRUE(app.call.placement.update_drag(app.own_rect, app.floating_host_rect(),
                                             zarn_ui::Point{5000, 5000}));
  ASSERT_TRUE(app.call.placement.is_detach_in_progress());
  auto detaching = app.surfaces();
  ASSERT_EQ(detaching.size(), 1u);
  EXPECT_TRUE(detaching[0].detaching);
  app.handle_surface_event(placed);
  ASSERT_TRUE(app.call.placement.is_detached());
  auto list = app.surfaces();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].detaching);
  EXPECT_EQ(list[0].id, "chat-call:c_huddle");
  EXPECT_EQ(list[0].content, floating_call_rect(app));
  EXPECT_EQ(list[0].outer,
            floating_call_chrome_rect(app.call, app.call_view_inputs()).inflate(8, 8));

  // Detached, the chat screen no longer paints it; the host surface does,
  // and its regions join the app's.
  f.draw_only();
  EXPECT_FALSE(f.run("Expand"));
  zarn_ui::Scene surface;
  zarn_ui::FrameContext fc;
  zarn_ui::SurfaceDrawContext ctx{surface, zarn_ui::Affine{}, f.text, f.theme, fc};
  std::vector<zarn_ui::SurfaceHitRegion> hits;
  app.surface_content(ctx, hits);
  EXPECT_TRUE(surface.find_text("Expand") || surface.find_text("\xE2\xA4\xA2"));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, "chat.control:CallDragHandle");
  EXPECT_TRUE(clicks_reach<ctl::CallExpand>(f));

  // Expanded: no surface, even though it was detached.
  app.call.expanded = true;
  EXPECT_TRUE(app.surfaces().empty());
  hits.clear();
  surface.reset();
  app.surface_content(ctx, hits);
  EXPECT_TRUE(surface.empty());
  app.call.expanded = false;

  // The host hands it back.
  app.handle_surface_event(zarn_ui::SurfaceEvent{
      zarn_ui::SurfaceEvent::Kind::return_requested, "chat-call:c_huddle", {}, false});
  EXPECT_FALSE(app.call.placement.floats_outside_app() && !app.call.placement.is_returning());

  // Leaving the call: no surface id, no surfaces.
  app.call.exit_call();
  EXPECT_FALSE(app.active_surface_id().has_value());
  EXPECT_TRUE(app.surfaces().empty());
}

TEST(FloatingSurface, PendingRequestIsHandedOutOnce) {
  ScreenFixture f;
  join(f);
  zarn_ui::FloatingWindowRequest w;
  w.surface_id = "active-call:c_huddle";
  f.app->call.floating_surface_state = zarn_ui::FloatingSurfaceState{w};
  EXPECT_TRUE(f.app->take_surface_state().has_value());
  EXPECT_FALSE(f.app->take_surface_state().has_value());
}

}  // namespace
}  // namespace chat
