// Frame cost of the call view: the expanded call with 12 tiles each showing
// a 640 x 480 camera picture, with the floating call window drawn over it,
// recorded and replayed by cairo into 1280 x 800; and the tile layout for 1
// to 64 people.
//
// Target: median frame under 4 ms at 1280 x 800. The layout is reported.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tests/call/call_setup.hpp"
#include "app/tests/whole_window.hpp"
#include "call/call_layout.hpp"
#include "call/call_view.hpp"
#include "doc/apply.hpp"
#include "doc/seeds.hpp"
#include "ui/offscreen.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

namespace {

using namespace chat;

struct CallScreen {
  WorkspaceDoc doc;
  std::unique_ptr<ChatApp> app = ChatApp::new_seeded();
  zarn_ui::TextRenderer text;
  zarn_ui::Theme theme = zarn_ui::Theme::dark();
  zarn_ui::Scene scene;
  zarn_ui::OffscreenRenderer renderer{1280, 800};

  CallScreen() {
    seed_demo_content(doc);
    // Twelve tiles: the local user, the three demo seats and eight more.
    for (int i = 0; i < 8; ++i) {
      const std::string id = "u_guest" + std::to_string(i);
      upsert_person(doc, id, "Guest " + std::to_string(i), "G" + std::to_string(i), i,
                    PresenceStatus::Online);
      join_call(doc, "c_huddle", id);
    }
    app->sync(doc);
    app->call.enter_call("c_huddle");
    app->call.camera_off = true;
    app->sync(doc);
    testing::lay_out(*app);
    std::uint8_t shade = 20;
    for (const CallParticipant& p : app->call_participants("c_huddle")) {
      app->call.camera_frames[p.user] =
          std::make_shared<const CameraPicture>(testing::call_picture(shade, 640, 480));
      shade = static_cast<std::uint8_t>(shade + 19);
    }
    app->ui_scale = 1.0f;
    text.set_text_scale(theme.text_scale);
  }

  void frame() {
    scene.reset();
    std::vector<HitRegion> hits;
    const DrawContext dc{scene, zarn_ui::Affine{}, text, theme};
    app->call.expanded = true;
    draw_expanded_call(app->call, app->call_view_inputs(), dc, hits);
    app->call.expanded = false;
    draw_floating_call_window(app->call, app->call_view_inputs(), dc, hits);
    benchmark::DoNotOptimize(renderer.render_argb(scene).data());
  }
};

void BM_ExpandedCallFrame(benchmark::State& state) {
  CallScreen screen;
  screen.frame();  // warm the text cache
  for (auto _ : state) screen.frame();
  state.counters["tiles"] = static_cast<double>(call_tile_count(screen.app->call_view_inputs()));
  state.SetLabel("target: median < 4 ms");
}
BENCHMARK(BM_ExpandedCallFrame)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_LayoutTiles(benchmark::State& state) {
  const Rect stage{40, 72, 1240, 686};
  for (auto _ : state) {
    for (std::size_t n = 1; n <= 64; ++n) {
      benchmark::DoNotOptimize(layout_call_tiles_in(stage, n, false));
      benchmark::DoNotOptimize(layout_call_tiles_in(stage, n, true));
    }
  }
  state.SetLabel("1 to 64 tiles, grid and strip");
}
BENCHMARK(BM_LayoutTiles)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
