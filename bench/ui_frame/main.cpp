// Frame cost of the toolkit's drawing path: a chat-screen sized scene (about
// 60 text runs, 200 shapes and a few images) built with cached text and
// replayed by cairo into 1280 x 800; one cached text run; PNG encoding of a
// frame; and the heap allocations of a frame in which nothing changed.
//
// Targets: median frame under 4 ms; a cached text run under 30 us; a frame
// with nothing changed allocates nothing. PNG encoding is reported.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <cairo.h>

#include "ui/avatar.hpp"
#include "ui/image.hpp"
#include "ui/offscreen.hpp"
#include "ui/scene.hpp"
#include "ui/text.hpp"
#include "ui/theme.hpp"

// GCC cannot see that the replaced operator new below allocates with malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every operator new of the process (the toolkit's own allocations;
// allocations inside cairo and pango use malloc and are not counted).
static std::atomic<std::uint64_t> g_news{0};
// Replaces global new so each call bumps g_news. A request for zero bytes asks malloc for one, so
// a distinct pointer still comes back, and failure aborts instead of throwing.
void* operator new(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  std::abort();  // out of memory
}
void* operator new[](std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  std::abort();  // out of memory
}
// Every delete form releases with free because the replaced new allocates with malloc; the sized
// forms ignore the size.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace zarn_ui;

// The screen's data is made once; build() records a fresh frame from it into a caller's scene, and
// its TextRenderer keeps its cache between frames.
struct ChatScreen {
  Theme theme = Theme::dark();
  TextRenderer text;
  std::vector<std::shared_ptr<const Image>> images;
  std::vector<std::string> channels, authors, bodies, times;

  ChatScreen() {
    for (int i = 0; i < 3; ++i) {
      // Each image is 400 x 300 RGBA pixels with alpha 255; the byte casts wrap the red and green
      // channels into repeating gradients.
      std::vector<std::uint8_t> rgba(400 * 300 * 4);
      for (std::size_t p = 0; p < rgba.size(); p += 4) {
        rgba[p] = static_cast<std::uint8_t>(p * (i + 1));
        rgba[p + 1] = static_cast<std::uint8_t>(p / 7);
        rgba[p + 2] = 180;
        rgba[p + 3] = 255;
      }
      images.push_back(Image::from_rgba(400, 300, rgba));
    }
    for (int i = 0; i < 14; ++i) channels.push_back("channel-" + std::to_string(i));
    const char* names[] = {"Ana Lima", "Bo Chen", "Caro Diaz", "Dev Patel"};
    for (int i = 0; i < 10; ++i) {
      authors.push_back(names[i % 4]);
      // Times look like "13:43" for i = 3: the hour digit is i mod 10 and the minute digit i mod
      // 6.
      times.push_back("1" + std::to_string(i % 10) + ":4" + std::to_string(i % 6));
      bodies.push_back(
          "Shipping the composer on the shared text input — real caret, selection and "
          "clipboard now. Message " +
          std::to_string(i) + " 🚀");
    }
  }

  // About 200 shapes, 60 text runs and 3 images.
  void build(Scene& s) {
    const Colors& c = theme.colors;
    const Affine id = Affine::identity();
    // Resetting first lets the same scene be rebuilt every frame without commands piling up.
    s.reset();
    s.fill(id, c.background, Rect{0, 0, 1280, 800});
    s.fill(id, c.rail, Rect{0, 0, 68, 800});
    s.fill(id, c.surface, Rect{68, 0, 316, 800});
    for (int i = 0; i < 8; ++i) {  // rail buttons: 3 shapes each
      const f64 y = 16 + i * 56.0;
      s.fill(id, c.field, RoundedRect{Rect{12, y, 56, y + 44}, 12});
      s.fill(id, c.accent, Circle{Point{34, y + 22}, 14});
      s.fill(id, c.busy, Circle{Point{50, y + 6}, 6});
    }
    text.draw_text_weighted(s, Affine::translate(84, 18), "Zarn Design", c.text, 15, 3);
    for (std::size_t i = 0; i < channels.size(); ++i) {  // 14 rows: 4 shapes, 1 text
      const f64 y = 90 + i * 34.0;
      s.fill(id, i == 2 ? c.lift(0.72f) : c.surface, RoundedRect{Rect{76, y, 308, y + 32}, 8});
      s.fill(id, c.accent, RoundedRect{Rect{76, y + 6, 80, y + 26}, 2});
      s.fill(id, c.busy, RoundedRect{Rect{280, y + 8, 300, y + 24}, 8});
      s.stroke(Stroke{1.0}, id, c.border, Line{Point{84, y + 33}, Point{300, y + 33}});
      text.draw_text_weighted(s, Affine::translate(92, y + 8), channels[i], c.text_muted, 13, 0);
    }
    s.fill(id, c.background, Rect{316, 0, 1280, 60});
    s.stroke(Stroke{1.0}, id, c.border, Line{Point{316, 60}, Point{1280, 60}});
    text.draw_text_weighted(s, Affine::translate(332, 20), "# general", c.text, 16, 3);
    // Messages are drawn inside a layer bounded to x 316 to 1280 and y 60 to 700; the pop_layer
    // after the loop must balance it.
    s.push_layer(BlendMode{}, 1.0f, id, Rect{316, 60, 1280, 700});
    for (std::size_t i = 0; i < bodies.size(); ++i) {  // 10 messages: ~10 shapes, 4 texts
      const f64 y = 70 + i * 62.0;
      s.fill(id, c.lift(0.35f), RoundedRect{Rect{330, y, 1260, y + 58}, 8});
      Avatar::draw_at(s, id, text, Rect{340, y + 6, 372, y + 38}, authors[i], c.accent);
      s.fill(id, c.background, Circle{Point{366, y + 32}, 6});
      s.fill(id, c.online, Circle{Point{366, y + 32}, 4});
      text.draw_text_weighted(s, Affine::translate(384, y + 4), authors[i], c.text, 14, 2);
      text.draw_text_weighted(s, Affine::translate(470, y + 6), times[i], c.text_muted, 11, 0);
      text.draw_text_weighted(s, Affine::translate(384, y + 24), bodies[i], c.text, 15, 0, true,
                              820);
      for (int r = 0; r < 3; ++r) {
        const f64 x = 1100 + r * 50.0;
        s.fill(id, c.field, RoundedRect{Rect{x, y + 30, x + 44, y + 52}, 11});
        s.stroke(Stroke{1.0}, id, c.hairline_on(c.surface, 26),
                 RoundedRect{Rect{x, y + 30, x + 44, y + 52}, 11});
      }
      s.stroke(Stroke{1.0}, id, c.border, Line{Point{330, y + 60}, Point{1260, y + 60}});
    }
    s.pop_layer();
    for (std::size_t i = 0; i < images.size(); ++i) {
      const f64 x = 400 + i * 200.0;
      paint_image_cover(s, id, Rect{x, 560, x + 180, 640}, images[i], 10);
    }
    s.fill(id, c.field, RoundedRect{Rect{330, 712, 1266, 788}, 14});
    s.stroke(Stroke{1.4}, id, c.focus, RoundedRect{Rect{330, 712, 1266, 788}, 14});
    text.draw_text_weighted(s, Affine::translate(350, 730), "Message #general", c.text_muted, 15,
                            0);
    for (int i = 0; i < 6; ++i) {
      s.fill(id, c.lift(0.55f), Circle{Point{1100 + i * 26.0, 770}, 10});
    }
  }
};

// One ChatScreen shared by every benchmark, so its text cache stays warm from one benchmark to the
// next.
ChatScreen& screen() {
  static ChatScreen s;
  return s;
}

void BM_Frame(benchmark::State& state) {
  ChatScreen& cs = screen();
  Scene scene;
  OffscreenRenderer r(1280, 800);
  cs.build(scene);
  // Rendered once untimed so the first timed frame does not pay for cache misses.
  r.render_argb(scene);  // warm the caches
  std::size_t shapes = 0, texts = 0, images = 0;
  // Command kinds are counted once from the warm-up frame, each bool adding 0 or 1; later builds
  // record the same frame.
  for (const Command& c : scene.commands()) {
    shapes += c.kind == CommandKind::fill || c.kind == CommandKind::stroke;
    texts += c.kind == CommandKind::text;
    images += c.kind == CommandKind::image;
  }
  for (auto _ : state) {
    // Each timed iteration rebuilds the scene and renders it, so the median covers both recording
    // and cairo replay.
    cs.build(scene);
    benchmark::DoNotOptimize(r.render_argb(scene).data());
  }
  state.counters["shapes"] = static_cast<double>(shapes);
  state.counters["text_runs"] = static_cast<double>(texts);
  state.counters["images"] = static_cast<double>(images);
  state.SetLabel("target: median < 4 ms");
}
BENCHMARK(BM_Frame)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// A cached text run: shaping skipped (cache hit), recorded and replayed.
void BM_CachedTextRun(benchmark::State& state) {
  ChatScreen& cs = screen();
  Scene scene;
  OffscreenRenderer r(1280, 800);
  const std::string& body = cs.bodies[0];
  // The first draw and render fill the text cache, so each draw in the loop is a cache hit.
  cs.text.draw_text_weighted(scene, Affine::translate(20, 20), body, kWhite, 15, 0, true, 820);
  r.render_argb(scene);
  // The cairo surface and context are made once and the loop replays into them without clearing,
  // each run painting over the last.
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1280, 800);
  cairo_t* cr = cairo_create(surf);
  for (auto _ : state) {
    scene.reset();
    cs.text.draw_text_weighted(scene, Affine::translate(20, 20), body, kWhite, 15, 0, true, 820);
    replay_cairo(scene, cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
  state.SetLabel("target: < 30 us a run");
}
BENCHMARK(BM_CachedTextRun)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_EncodePng(benchmark::State& state) {
  ChatScreen& cs = screen();
  Scene scene;
  cs.build(scene);
  OffscreenRenderer r(1280, 800);
  Pixels px = r.render_resilient(scene);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = encode_png(px);
    // png_bytes reports the size of the last encoding; every iteration encodes the same pixels.
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  state.SetLabel("reported (no target)");
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// Operator-new calls of a frame where nothing changed.
void BM_FrameAllocations(benchmark::State& state) {
  ChatScreen& cs = screen();
  Scene scene;
  OffscreenRenderer r(1280, 800);
  // Three untimed frames let caches and buffers settle before counting starts.
  for (int i = 0; i < 3; ++i) {  // reach the steady state
    cs.build(scene);
    r.render_argb(scene);
  }
  std::uint64_t allocs = 0, frames = 0;
  for (auto _ : state) {
    // The difference counts operator-new calls from any thread between the two loads, that is,
    // during one build and render.
    const std::uint64_t before = g_news.load();
    cs.build(scene);
    r.render_argb(scene);
    allocs += g_news.load() - before;
    ++frames;
  }
  // Mean calls per frame; the frames check keeps the division defined.
  state.counters["allocs_per_frame"] =
      frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0.0;
  state.SetLabel("target: 0 allocations");
}
// Exactly 50 iterations, so the average is over 50 frames.
BENCHMARK(BM_FrameAllocations)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
