/*
 * Tests draw_attachment_tile and image_access_allowed against a blob store kept in its own
 * temporary folder for each test. Two helpers make real PNG and JPEG bytes. The fixture installs
 * the store, draws one tile at (10, 20) into a fresh scene and keeps an image store whose decodes
 * the tests wait on. The checks read the scene's commands and texts: the first fill is taken as
 * the tile's rectangle, and image commands show that a picture was painted.
 */
#include "app/draw/tiles.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/draw/formatting.hpp"
#include "blobstore/blobstore.hpp"
#include "ui/format.hpp"
#include "ui/offscreen.hpp"

namespace chat {
namespace {

namespace fs = std::filesystem;
using zarn_ui::CommandKind;
using zarn_ui::PermissionContext;
using zarn_ui::PermissionRequest;

// Renders one solid w×h fill offscreen and encodes it, so the bytes are a real, decodable PNG.
std::vector<std::uint8_t> png_bytes(unsigned w, unsigned h) {
  Scene scene;
  scene.fill(Affine{}, Color::from_rgb8(30, 160, 90), Rect{0, 0, double(w), double(h)});
  zarn_ui::OffscreenRenderer renderer(w, h);
  return zarn_ui::encode_png(renderer.render_resilient(scene));
}

// Encodes a uniform grey (every channel 180) w×h RGB picture in memory with libjpeg's default
// settings.
std::vector<std::uint8_t> jpeg_bytes(unsigned w, unsigned h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer itself and sets mem and size once compression finishes, so
  // the buffer is released with free rather than delete.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(w * 3, 180);
  // The same row is written once per scanline until all h rows are done.
  while (c.next_scanline < h) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  // The bytes are copied out before the compressor is destroyed and the buffer freed.
  std::vector<std::uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// A blob store in a fresh folder, installed for the process while it lives.
class TileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel processes and separate tests from sharing a
    // folder.
    root_ = fs::temp_directory_path() /
            ("chat-tiles-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left behind by an earlier run under the same name.
    fs::remove_all(root_);
    zdoc::blobstore::set_store(
        std::make_shared<zdoc::blobstore::FsBlobStore>(root_, 32u << 20, 0, 8192, 0, 0, 0));
  }
  void TearDown() override {
    // The store is uninstalled before its folder is removed, so no later call reaches a deleted
    // directory.
    zdoc::blobstore::set_store(nullptr);
    fs::remove_all(root_);
  }
  // Draws one tile into a fresh scene.
  Scene draw(const Attachment& a, const PermissionContext& permissions, f64 max_width = 500) {
    Scene scene;
    const DrawContext dc{scene, transform_, text_, theme_};
    draw_attachment_tile(dc, images_, permissions, a, 10, 20, max_width);
    return scene;
  }

  fs::path root_;
  Affine transform_;
  TextRenderer text_;
  Theme theme_ = Theme::dark();
  // Each test gets its own image store, so decoded pictures and errors do not carry over between
  // tests.
  zarn_ui::ImageStore images_{make_image_loader()};
};

// Sixty-four lowercase hex digits: a well-formed blob key that is never stored.
const std::string kHex64(64, 'a');

TEST_F(TileTest, KeysThatAreNoImagesAreRefusedWithoutAsking) {
  std::atomic<int> asked{0};
  const auto counting = PermissionContext::from_predicate([&](const PermissionRequest& r) {
    ++asked;
    EXPECT_EQ(r.kind, PermissionRequest::kImage);
    return true;
  });
  struct Case {
    std::string key;
    bool allowed;
    int asks;
  };
  // Wrong lengths (63, 65), a non-hex 'g', an upper-cased scheme, a trailing slash and the empty
  // key are refused before the predicate runs. Accepted keys ask exactly once, and upper-case hex
  // counts as hex.
  const std::vector<Case> cases = {
      {std::string(63, 'a'), false, 0},
      {std::string(65, 'a'), false, 0},
      {std::string(63, 'a') + "g", false, 0},
      {"ZARN-DEMO://call-grid", false, 0},
      {"zarn-demo://call-grid/", false, 0},
      {"", false, 0},
      {"zarn-demo://call-grid", true, 1},
      {"zarn-demo://shared-shot", true, 1},
      {kHex64, true, 1},
      {std::string(64, 'F'), true, 1},
  };
  for (const Case& c : cases) {
    asked = 0;
    EXPECT_EQ(image_access_allowed(counting, c.key), c.allowed) << c.key;
    EXPECT_EQ(asked, c.asks) << c.key;
  }
  // A context that denies images refuses even a well-formed key.
  EXPECT_FALSE(image_access_allowed(PermissionContext::deny_images(), kHex64));
}

// The first filled shape's rectangle: the tile itself.
Rect first_fill(const Scene& scene) {
  // Walks the commands in order and returns the rectangle of the first fill, rounded or plain;
  // without one it returns an empty Rect.
  for (const auto& cmd : scene.commands()) {
    if (cmd.kind != CommandKind::fill) continue;
    if (const auto* rr = std::get_if<zarn_ui::RoundedRect>(&cmd.shape)) return rr->rect;
    if (const auto* r = std::get_if<Rect>(&cmd.shape)) return *r;
  }
  return {};
}

TEST_F(TileTest, RefusalTilesTakeThePreviewSize) {
  const std::vector<Attachment> attachments = {
      attachment::Image{"photo.png", kHex64, 1200, 800},
      attachment::Video{"clip.mp4", kHex64, 0, 0, 4096},
      attachment::File{"notes.txt", kHex64, 12},
  };
  for (const auto& a : attachments) {
    const Scene scene = draw(a, PermissionContext::deny_images());
    ASSERT_TRUE(scene.find_text("Access not granted")) << a.variant_name();
    // The expected size is computed at scale 1.0. A refused tile must match both this rectangle
    // and the width the permitted tile takes.
    const auto size = attachment_preview_size(a, 500, 1.0f);
    EXPECT_EQ(first_fill(scene), (Rect{10, 20, 10 + size.width, 20 + size.height}))
        << a.variant_name();
    EXPECT_EQ(first_fill(scene).width(),
              first_fill(draw(a, PermissionContext::permissive())).width());
  }
}

TEST_F(TileTest, LoadingLineFollowsTheBlobStore) {
  const auto png = png_bytes(64, 36);
  // The id is derived from the bytes without storing them, so the key is valid but absent.
  const std::string id = zdoc::blobstore::blob_id_of(png);
  const Attachment a = attachment::Image{"grid.png", id, 640, 360};
  // Not stored: the image cannot load.
  EXPECT_TRUE(draw(a, PermissionContext::permissive()).find_text("Shared image unavailable"));
  // Waits for the failed load, then drops its cached result so a later draw tries again.
  images_.block_until_idle(std::chrono::seconds(5));
  images_.forget(attachment_image_url(id));
  ASSERT_TRUE(zdoc::blobstore::put(png));
  // Stored: the first draw starts the decode and shows the placeholder; once
  // decoded, the picture fills the same rectangle.
  const Scene loading = draw(a, PermissionContext::permissive());
  EXPECT_TRUE(loading.find_text("Decoding image…"));
  ASSERT_TRUE(images_.block_until_idle(std::chrono::seconds(5)));
  const Scene loaded = draw(a, PermissionContext::permissive());
  // The picture must land exactly on the rectangle the placeholder filled.
  const auto image_cmd = std::find_if(loaded.commands().begin(), loaded.commands().end(),
                                      [](const auto& c) { return c.kind == CommandKind::image; });
  ASSERT_NE(image_cmd, loaded.commands().end());
  EXPECT_EQ(image_cmd->image_dest, first_fill(loading));
  EXPECT_FALSE(loaded.find_text("Decoding image…"));
  EXPECT_TRUE(loaded.find_text("🖼  grid.png"));
  EXPECT_TRUE(loaded.find_text("640×360"));
  // Demo pictures say they are loading, whatever the store holds.
  const Attachment demo = attachment::Image{"shot", "zarn-demo://shared-shot", 0, 0};
  images_.forget("zarn-demo://shared-shot");
  const Scene d = draw(demo, PermissionContext::permissive());
  // The alternative covers a decode that finishes before the draw, in which case the picture is
  // shown instead of the loading text.
  EXPECT_TRUE(d.find_text("Loading image…") || images_.get("zarn-demo://shared-shot"));
}

TEST_F(TileTest, RealPngAndJpegAttachmentsAreDrawnFromTheStore) {
  for (const auto& bytes : {png_bytes(64, 48), jpeg_bytes(64, 48)}) {
    const auto id = zdoc::blobstore::put(bytes);
    ASSERT_TRUE(id);
    const Attachment a = attachment::Image{"picture", *id, 64, 48};
    // This first draw only starts the decode. The second draw, after the store is idle, must paint
    // exactly one image.
    draw(a, PermissionContext::permissive());
    ASSERT_TRUE(images_.block_until_idle(std::chrono::seconds(5)));
    const Scene scene = draw(a, PermissionContext::permissive());
    const auto n = std::count_if(scene.commands().begin(), scene.commands().end(),
                                 [](const auto& c) { return c.kind == CommandKind::image; });
    EXPECT_EQ(n, 1) << *id;
    EXPECT_FALSE(images_.error(attachment_image_url(*id)))
        << *images_.error(attachment_image_url(*id));
  }
}

TEST_F(TileTest, VideoAndFileLines) {
  // The expected text comes from the same formatter, so the test does not depend on how sizes are
  // written.
  const auto size_text = zarn_ui::format::bytes(5'000'000);
  struct Case {
    Attachment a;
    std::string line;
  };
  const std::vector<Case> cases = {
      {attachment::Video{"clip.mp4", kHex64, 0, 0, 5'000'000}, "video · " + size_text},
      {attachment::Video{"clip.mp4", kHex64, 1920, 1080, 5'000'000}, "1920×1080 · " + size_text},
      {attachment::File{"README", kHex64, 5'000'000}, size_text},
      {attachment::File{"report.final.pdf", kHex64, 5'000'000}, "PDF · " + size_text},
  };
  for (const Case& c : cases) {
    const Scene scene = draw(c.a, PermissionContext::permissive());
    EXPECT_TRUE(scene.find_text(c.line)) << c.line;
  }
  // A 0 x 0 video is a 16:9 card.
  const Scene video = draw(cases[0].a, PermissionContext::permissive());
  // With max_width 500, a 0×0 video is 210 high and 210·16/9 ≈ 373.3 wide.
  EXPECT_NEAR(first_fill(video).width(), 210.0 * 16 / 9, 1e-9);
  EXPECT_NEAR(first_fill(video).height(), 210.0, 1e-9);
}

}  // namespace
}  // namespace chat
