/*
 * Exercises several toolkit services one test at a time: the tooltip host's hover delay and
 * placement, open and close transitions, the steerable clock, avatar initials and drawing, byte
 * formatting, presence colours, permission gates, the image store's background loading, and the
 * defaults a widget inherits. Each test builds its own objects. The clock override is process-wide
 * state, so the tests that set it also clear it. The image store tests hand the store a loader
 * lambda that the worker thread calls, and png_of and jpeg_of build the encoded bytes that lambda
 * returns.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "test_widget.hpp"
#include "ui/avatar.hpp"
#include "ui/format.hpp"
#include "ui/image_store.hpp"
#include "ui/offscreen.hpp"
#include "ui/tooltip.hpp"
#include "ui/transition.hpp"
#include "ui/widget.hpp"

namespace zarn_ui {
namespace {

using std::chrono::milliseconds;

// on_pointer returns true only when the hovered target changes: nothing to nothing and the same
// target again both return false. The delay counts from the first hover at t0, not from the repeat
// at 100 ms, so the tip is still hidden at 499 ms and appears at exactly 500 ms.
TEST(Tooltip, ShowsAfterTheDelayOfOneTarget) {
  TooltipHost tips;
  EXPECT_EQ(tips.delay(), milliseconds(500));
  const Instant t0{};
  const Tooltip send{"Send", Rect{10, 10, 40, 40}};
  EXPECT_FALSE(tips.on_pointer(std::nullopt, t0));  // nothing to nothing
  EXPECT_TRUE(tips.on_pointer(send, t0));
  EXPECT_FALSE(tips.on_pointer(send, t0 + milliseconds(100)));  // same target
  EXPECT_TRUE(tips.has_pending_unshown());
  tips.tick(t0 + milliseconds(499));
  EXPECT_EQ(tips.shown(), nullptr);
  tips.tick(t0 + milliseconds(500));
  ASSERT_NE(tips.shown(), nullptr);
  EXPECT_EQ(tips.shown()->text, "Send");
  EXPECT_FALSE(tips.has_pending_unshown());
  // Another target starts over; leaving hides.
  EXPECT_TRUE(tips.on_pointer(Tooltip{"Attach", Rect{50, 10, 80, 40}}, t0 + milliseconds(600)));
  // Switching to another target hides the shown tip at once and starts a new delay rather than
  // carrying the old one over.
  EXPECT_EQ(tips.shown(), nullptr);
  EXPECT_TRUE(tips.on_pointer(std::nullopt, t0 + milliseconds(700)));
  EXPECT_FALSE(tips.has_pending_unshown());
}

// A target at y 2..20 has no room above it in the 400 by 300 bounds, so the box goes below and
// starts at or after y 20. Its right edge at x 398 pushes a wide box left until x1 is at most 400.
// The target at y 200..230 has room above, so that box ends at or before y 200.
TEST(Tooltip, BoxStaysInsideTheBounds) {
  TextRenderer tr;
  const Rect bounds{0, 0, 400, 300};
  // Near the top edge: goes below the target; near the right edge: moved in.
  const Rect r = hover_tooltip_rect(tr, Rect{380, 2, 398, 20}, "A longer tooltip text", bounds);
  EXPECT_GE(r.y0, 20.0);
  EXPECT_LE(r.x1, 400.0);
  const Rect above = hover_tooltip_rect(tr, Rect{100, 200, 140, 230}, "Send", bounds);
  EXPECT_LE(above.y1, 200.0);
  Scene s;
  draw_hover_tooltip(s, Affine::identity(), tr, Theme::dark(), Rect{100, 200, 140, 230}, "Send",
                     bounds);
  // The tooltip label is drawn as a text run in the theme's text colour.
  auto run = s.find_text("Send");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->color, Theme::dark().colors.text);
}

// tick takes the current instant, the duration in seconds and a reduced-motion flag, and returns
// whether the value is still moving after the step.
TEST(Transition, MovesOverTheDurationAndJumpsWithReducedMotion) {
  Transition t = Transition::open();
  EXPECT_FLOAT_EQ(t.value(), 1.0f);
  EXPECT_FALSE(t.is_animating());
  const Instant t0{};
  t.set_open(false, t0);
  EXPECT_TRUE(t.is_animating());
  EXPECT_TRUE(t.tick(t0 + milliseconds(50), 0.2, false));
  // 50 ms of a 0.2 s duration is a quarter of the way, so the value goes from 1 to 0.75.
  EXPECT_NEAR(t.value(), 0.75f, 1e-4);
  // A long pause moves at most 0.1 s worth.
  EXPECT_TRUE(t.tick(t0 + milliseconds(5000), 0.2, false));
  // The 4950 ms gap is capped at 0.1 s, which is 0.5 of the range: 0.75 - 0.5 = 0.25.
  EXPECT_NEAR(t.value(), 0.25f, 1e-4);
  // Another 100 ms would move 0.5 past 0, so the value clamps at 0 and tick reports that it has
  // stopped.
  EXPECT_FALSE(t.tick(t0 + milliseconds(5100), 0.2, false));
  EXPECT_FLOAT_EQ(t.value(), 0.0f);
  t.set_open(true, t0);
  // With reduced motion the value jumps straight to the target and the first tick already reports
  // no motion.
  EXPECT_FALSE(t.tick(t0 + milliseconds(1), 0.2, true));
  EXPECT_FLOAT_EQ(t.value(), 1.0f);
  // Frozen at a value: ticks leave it.
  t.mark_open_with_value(0.75f);
  EXPECT_FALSE(t.tick(t0 + milliseconds(90), 0.2, false));
  EXPECT_FLOAT_EQ(t.value(), 0.75f);
  EXPECT_FALSE(t.is_animating());
  // A value outside 0..1 is clamped, so 7 reads back as 1.
  t.mark_open_with_value(7.0f);
  EXPECT_FLOAT_EQ(t.value(), 1.0f);
}

// The override is global to the process, so clear_override runs before the test ends. Afterwards
// unix_now is a real wall-clock reading again rather than the 42 set above.
TEST(Clock, TestsCanSteerIt) {
  const Instant t{std::chrono::seconds(100)};
  clock::set_now(t);
  EXPECT_EQ(clock::now(), t);
  clock::advance(milliseconds(250));
  EXPECT_EQ(clock::now(), t + milliseconds(250));
  clock::set_unix_now(42);
  EXPECT_EQ(clock::unix_now(), 42);
  clock::clear_override();
  EXPECT_FALSE(clock::is_overridden());
  EXPECT_GT(clock::unix_now(), 1700000000);
}

// From the cases: surrounding spaces are trimmed, leading symbols are dropped ("@bot helper" gives
// "BH"), only the first and last words count ("x y z" gives "XZ"), non-ASCII letters are kept and
// upper-cased, and a name with no letters gives an empty string.
TEST(Avatar, InitialsAndDrawing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ana Lima", "AL"},    {"ana", "A"},         {"  maria  de souza ", "MS"},
      {"@bot helper", "BH"}, {"Émile Zola", "ÉZ"}, {"", ""},
      {"   ", ""},           {"#$%", ""},          {"x y z", "XZ"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Avatar::initials_for_name(name), want) << name;
  TextRenderer tr;
  tr.set_text_scale(2.0f);
  Scene s;
  Avatar::draw_at(s, Affine::identity(), tr, Rect{0, 0, 32, 32}, "Ana Lima",
                  Color::from_hex(0x5865f2));
  // One circle and one text run. The radius 16 is half the 32-unit rect.
  ASSERT_EQ(s.commands().size(), 2u);
  EXPECT_EQ(std::get<Circle>(s.commands()[0].shape).radius, 16.0);
  auto run = s.find_text("AL");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->color, kWhite);
  // The initials fit the circle at any text scale.
  const auto& layout = *s.commands()[1].text;
  EXPECT_LT(layout.width(), 32.0f);
  EXPECT_GT(run->origin.x, 0.0);
  // A light fill takes black initials.
  Scene light;
  // The first fill gives white initials, while this light fill gives black ones.
  Avatar::draw_at(light, Affine::identity(), tr, Rect{0, 0, 32, 32}, "Bo",
                  Color::from_hex(0xf0e0a0));
  EXPECT_EQ(light.find_text("B")->color, kBlack);
}

TEST(Format, Bytes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},
      {84992, "83.0 KB"},   {132480, "129.4 KB"},   {1048575, "1.0 MB"},
      {5u << 20, "5.0 MB"}, {3ull << 30, "3.0 GB"}, {UINT64_MAX, "16.0 EB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(format::bytes(n), want) << n;
}

TEST(Presence, ColoursAndPeople) {
  // user_color depends only on the id, so the same id always gives the same colour, and it fits in
  // 24 bits.
  const u32 a = presence::user_color("u_ana");
  EXPECT_EQ(a, presence::user_color("u_ana"));
  EXPECT_LE(a, 0xffffffu);
  PresenceCtx p = PresenceCtx::empty();
  EXPECT_FALSE(p.self_name());
  p.set_user("u_me", "Me").add_person({"u_ana", "Ana", 0x123456}).add_person({"u_bo", "Bo", {}});
  EXPECT_EQ(*p.self_name(), "Me");
  // A person added with an explicit colour keeps it. A person added without one falls back to
  // user_color of their id.
  EXPECT_EQ(p.color_for("u_ana"), 0x123456u);
  EXPECT_EQ(p.color_for("u_bo"), presence::user_color("u_bo"));
  EXPECT_EQ(p.people().size(), 2u);
  EXPECT_TRUE(p.lists("u_bo"));
}

// view_only lets image requests through but denies workspace writes, and deny_images denies
// images. Copying deny_all keeps its behaviour in the copy. from_predicate decides purely by the
// lambda, which treats a request without a resource as "".
TEST(Permission, Gates) {
  const auto write = PermissionRequest::workspace_write();
  const auto image = PermissionRequest::image("blob");
  EXPECT_EQ(write.kind, 2);
  EXPECT_EQ(image.kind, 0);
  EXPECT_TRUE(PermissionContext::permissive().check(write));
  EXPECT_FALSE(PermissionContext::view_only().check(write));
  EXPECT_TRUE(PermissionContext::view_only().check(image));
  EXPECT_FALSE(PermissionContext::deny_images().check(image));
  PermissionContext copy = PermissionContext::deny_all();
  PermissionContext again = copy;
  EXPECT_FALSE(again.check(image));
  auto only_a = PermissionContext::from_predicate(
      [](const PermissionRequest& r) { return r.resource.value_or("") == "a"; });
  EXPECT_TRUE(only_a.check(PermissionRequest::image("a")));
  EXPECT_FALSE(only_a.check(PermissionRequest::image("b")));
}

// Renders a w by h rectangle filled with c offscreen and returns it PNG-encoded, giving the loader
// real image bytes.
std::vector<std::uint8_t> png_of(u32 w, u32 h, Color c) {
  Scene s;
  s.fill(Affine::identity(), c, Rect{0, 0, static_cast<f64>(w), static_cast<f64>(h)});
  OffscreenRenderer r(w, h);
  return encode_png(r.render_resilient(s));
}

// Builds a solid-colour RGB JPEG in memory with libjpeg at quality 95. Colour space and components
// are set before jpeg_set_defaults because the defaults are derived from them.
std::vector<std::uint8_t> jpeg_of(u32 w, u32 h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // With mem null, libjpeg allocates the output buffer itself and fills in mem and size when
  // compression finishes.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  // One row of w RGB triples is written for every scanline, because the image is a single colour.
  std::vector<std::uint8_t> row(w * 3);
  for (u32 x = 0; x < w; ++x) {
    row[x * 3] = r;
    row[x * 3 + 1] = g;
    row[x * 3 + 2] = b;
  }
  // next_scanline advances by one per write, so the loop writes exactly h rows.
  while (c.next_scanline < h) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  // The bytes are copied out before the compressor is destroyed and the libjpeg-allocated buffer
  // is freed.
  std::vector<std::uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// The loader counts its calls and checks that it never runs on the test's own thread. Each URL
// picks one outcome: a valid PNG, a valid JPEG, bytes in no known format, or no data at all.
TEST(ImageStore, LoadsPngAndJpegOnTheWorker) {
  std::atomic<int> loads{0};
  const auto ui_thread = std::this_thread::get_id();
  ImageStore store(
      make_image_loader([&](std::string_view url) -> std::optional<std::vector<std::uint8_t>> {
        ++loads;
        EXPECT_NE(std::this_thread::get_id(), ui_thread);
        if (url == "png") return png_of(6, 4, Color::from_rgb8(0, 200, 0));
        if (url == "jpeg") return jpeg_of(8, 8, 200, 30, 30);
        if (url == "junk") return std::vector<std::uint8_t>{1, 2, 3};
        return std::nullopt;
      }));
  EXPECT_TRUE(store.is_idle());
  // A first get returns nullptr and queues a load for that URL.
  for (const char* u : {"png", "jpeg", "junk", "missing"}) EXPECT_EQ(store.get(u), nullptr);
  // The worker may already have finished the first load; it is never failed.
  const ImageLoadState early = store.state("png");
  EXPECT_TRUE(early == ImageLoadState::loading || early == ImageLoadState::ready);
  // Returns true once every queued load has settled within the limit.
  ASSERT_TRUE(store.block_until_idle(milliseconds(3000)));
  auto png = store.get("png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width(), 6u);
  // Pixel (2, 2) lies inside the 6 by 4 fill, whose green channel is 200.
  EXPECT_EQ(ColorCompat::g(png->color_at(2, 2)), 200);
  auto jpeg = store.get("jpeg");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->height(), 8u);
  // JPEG is lossy, so red is compared to 200/255 with a tolerance of 0.05.
  EXPECT_NEAR(jpeg->color_at(4, 4).r, 200 / 255.0f, 0.05f);
  EXPECT_EQ(store.state("junk"), ImageLoadState::failed);
  EXPECT_EQ(*store.error("junk"), "unknown image format");
  EXPECT_EQ(store.state("missing"), ImageLoadState::failed);
  EXPECT_EQ(store.state("never asked"), ImageLoadState::absent);
  // Settled answers are not loaded again; forgetting loads again.
  EXPECT_EQ(store.get("missing"), nullptr);
  EXPECT_TRUE(store.is_idle());
  // Four loads in total: asking again for a failed URL does not queue another.
  EXPECT_EQ(loads.load(), 4);
  store.forget("png");
  // forget drops the settled entry, so this get queues a fifth load.
  EXPECT_EQ(store.get("png"), nullptr);
  ASSERT_TRUE(store.block_until_idle(milliseconds(3000)));
  EXPECT_TRUE(store.get("png"));
  EXPECT_EQ(loads.load(), 5);
}

// The "slow" load blocks its worker until release is set. A 60 ms wait must therefore return
// false, and must do so well before 2 s instead of waiting for the load to finish.
TEST(ImageStore, BlockUntilIdleKeepsItsLimitAndManyRequestsAllArrive) {
  std::atomic<bool> release{false};
  ImageStore store(
      make_image_loader([&](std::string_view url) -> std::optional<std::vector<std::uint8_t>> {
        if (url == "slow") {
          while (!release.load()) std::this_thread::sleep_for(milliseconds(2));
        }
        return png_of(2, 2, kWhite);
      }));
  store.get("slow");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.block_until_idle(milliseconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(2000));
  // More requests than the queue holds wait in the store, none is lost.
  for (int i = 0; i < 200; ++i) store.get("img" + std::to_string(i));
  release = true;
  ASSERT_TRUE(store.block_until_idle(milliseconds(5000)));
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(store.get("img" + std::to_string(i))) << i;
}

// Each load takes at least 5 ms, so 50 loads would need at least 250 ms. Leaving the scope
// destroys the store, and the worker must stop before starting all of them.
TEST(ImageStore, DroppingItWhileLoadingEndsTheWorker) {
  std::atomic<int> started{0};
  {
    ImageStore store(
        make_image_loader([&](std::string_view) -> std::optional<std::vector<std::uint8_t>> {
          ++started;
          std::this_thread::sleep_for(milliseconds(5));
          return std::nullopt;
        }));
    for (int i = 0; i < 50; ++i) store.get("x" + std::to_string(i));
  }
  EXPECT_LT(started.load(), 50);
}

// Ops accepts a single operation kind and fails on an empty payload. The rest of the test checks
// the defaults Widget supplies around these overrides.
TEST(Widget, DefaultsAndOperationResults) {
  class Ops : public testing::PanelWidget {
   public:
    std::span<const std::string_view> accepted_operation_kinds() const override {
      static constexpr std::string_view k[] = {"chat.operation"};
      return k;
    }
    OperationOutcome perform_operation(EffectClass, std::string_view,
                                       std::span<const std::uint8_t> p, WorkspaceDoc&) override {
      if (p.empty()) return OperationOutcome::failed("empty payload");
      return OperationOutcome::performed();
    }
    std::optional<AccessNode> accessibility() const override {
      AccessNode root{.role = role::kRoot, .identifier = "root"};
      AccessNode b{.role = role::kButton, .label = "Send", .identifier = "chat.send"};
      // The tree has three nodes: the root, the Send button and an unlabelled list.
      return std::move(root).with_children({b, AccessNode{.role = role::kList}});
    }
  } w;
  WorkspaceDoc doc;
  const std::uint8_t one[] = {1};
  EXPECT_EQ(w.operation_kinds().size(), 1u);
  // perform_operation_result turns performed into a true result and failed into an Errc::operation
  // error carrying the message.
  EXPECT_TRUE(*w.perform_operation_result(EffectClass::effect, "chat.operation", one, doc));
  EXPECT_EQ(w.perform_operation_result(EffectClass::effect, "chat.operation", {}, doc).error(),
            (Error{Errc::operation, "empty payload"}));
  auto other = w.perform_operation_result(EffectClass::view, "other.kind", one, doc);
  ASSERT_FALSE(other);
  // A kind outside accepted_operation_kinds is reported as Errc::not_accepted.
  EXPECT_EQ(other.error().code, Errc::not_accepted);
  auto bindings = w.semantic_action_bindings();
  // The three-node tree yields two bindings, and the second one is the Send button's identifier.
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[1].node_id, "chat.send");
  EXPECT_EQ(w.accessibility()->find("chat.send")->label, "Send");
  EXPECT_FALSE(w.cursor_shape());
  EXPECT_FALSE(w.tooltip());
  EXPECT_FALSE(w.take_pending_output());
  EXPECT_FALSE(w.take_relayout_request());
  EXPECT_EQ(w.as_host_bridge(), nullptr);
  // The default layout fills the space and stores the rect.
  LayoutTree tree;
  WidgetRegistry reg;
  // build_layout registers this widget under the returned node.
  NodeId root = w.build_layout(tree, reg);
  EXPECT_EQ(reg.widget(root), &w);
  tree.compute(root, Size{300, 200});
  w.apply_layout(tree, root, Point{10, 5});
  // The computed 300 by 200 size is placed at (10, 5), giving x 10..310 and y 5..205.
  EXPECT_EQ(w.rect(), (Rect{10, 5, 310, 205}));
  std::vector<Rect> rects;
  w.collect_rects(rects);
  EXPECT_EQ(rects.size(), 1u);
}

}  // namespace
}  // namespace zarn_ui
