// Image sources: blob and demo urls, the loader, and the painting of the
// two demo pictures.

#include "attachments/image_sources.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "blobstore/blobstore.hpp"
#include "ui/offscreen.hpp"

using namespace chat;
namespace fs = std::filesystem;

namespace {

// Records a non-fatal failure when the source gave no bytes or they don't decode as PNG, and then
// returns empty Pixels, so a caller's later ASSERT on width or height stops the test instead of
// reading out of range.
zarn_ui::Pixels decode(const std::optional<std::vector<std::uint8_t>>& png) {
  EXPECT_TRUE(png);
  if (!png) return {};
  auto px = zarn_ui::decode_png_pixels(*png);
  EXPECT_TRUE(px) << px.error().text();
  return px.value_or(zarn_ui::Pixels{});
}

// Pixels are packed RGBA rows, so (x, y) starts at byte (y * width + x) * 4; on a 4-wide image,
// (1, 1) is byte 20. Every pixel checked must be fully opaque, and the colour comes back as
// 0xRRGGBB.
std::uint32_t hex_at(const zarn_ui::Pixels& px, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * px.width + x) * 4;
  EXPECT_EQ(px.rgba[i + 3], 255) << x << "," << y;
  return (std::uint32_t{px.rgba[i]} << 16) | (std::uint32_t{px.rgba[i + 1]} << 8) | px.rgba[i + 2];
}

TEST(ImageSources, Urls) {
  const std::string id(64, 'c');
  // A string that already carries the demo scheme is returned as it is, while anything else, even
  // an empty id, gets the blob scheme put in front.
  EXPECT_EQ(blob_url("zarn-demo://call-grid"), "zarn-demo://call-grid");
  EXPECT_EQ(blob_url(id), "zarn-blob://" + id);
  EXPECT_EQ(blob_url(""), "zarn-blob://");
  // Each channel gains the amount and is clamped at 0xFF: 0x3A + 18 = 0x4C, but 0xF0 + 26 = 266
  // becomes 0xFF.
  EXPECT_EQ(lighten_rgb(rgb(0xF0F0F0), 26), rgb(0xFFFFFF));
  EXPECT_EQ(lighten_rgb(rgb(0x3A4A78), 18), rgb(0x4C5C8A));
  EXPECT_EQ(lighten_rgb(rgb(0x000000), 1000), rgb(0xFFFFFF));
}

TEST(ImageSources, DemoPictures) {
  const auto grid = decode(load_image_source("zarn-demo://call-grid"));
  ASSERT_EQ(grid.width, 640u);
  ASSERT_EQ(grid.height, 360u);
  EXPECT_EQ(hex_at(grid, 0, 0), 0x1A1C26u);
  // The bottom row is one flat colour across its full width, not part of the gradient above it.
  for (std::uint32_t x : {0u, 10u, 320u, 639u}) EXPECT_EQ(hex_at(grid, x, 359), 0x11121Au) << x;
  // The first tile has the speaking ring inside its edge; the second does not.
  EXPECT_EQ(hex_at(grid, 27, 99), 0x58D68Cu);
  EXPECT_EQ(hex_at(grid, 329, 99), 0x463C60u);
  EXPECT_EQ(hex_at(grid, 400, 40), 0x584E72u);            // lightened top half
  EXPECT_EQ(hex_at(grid, 26 + 143, 26 + 67), 0x92B8FFu);  // inner avatar disc
  EXPECT_EQ(hex_at(grid, 26 + 20, 26 + 125), 0x0C0D12u);  // name bar

  const auto shot = decode(load_image_source("zarn-demo://shared-shot"));
  ASSERT_EQ(shot.width, 620u);
  ASSERT_EQ(shot.height, 400u);
  EXPECT_EQ(hex_at(shot, 0, 0), 0x20222Cu);
  EXPECT_EQ(hex_at(shot, 300, 200), 0xF4F5F8u);  // the card
  EXPECT_EQ(hex_at(shot, 300, 40), 0x5E7AE8u);   // its title bar
  EXPECT_EQ(hex_at(shot, 50, 51), 0xFFFFFFu);    // a window button
  EXPECT_EQ(hex_at(shot, 100, 110), 0x7E96F0u);  // accent of line 0
  EXPECT_EQ(hex_at(shot, 300, 110), 0xD4D8E0u);  // line 0

  // Only the two named demo pictures load; other demo names, plain paths, file urls and the empty
  // string all give nothing.
  for (const char* none : {"zarn-demo://other", "zarn-demo://", "/tmp/picture.png", "picture.png",
                           "", "file:///tmp/picture.png"}) {
    EXPECT_FALSE(load_image_source(none)) << none;
  }
}

TEST(ImageSources, BlobsFromTheStore) {
  const zarn::testing::TempDir temp("chat-images");
  const fs::path root = temp.path();
  zdoc::blobstore::set_store(
      std::make_shared<zdoc::FsBlobStore>(root, 33554432, 268435456, 8192, 16384, 0u, 0));
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  const auto id = zdoc::blobstore::put(bytes);
  ASSERT_TRUE(id);
  EXPECT_EQ(load_image_source("zarn-blob://" + *id), bytes);
  EXPECT_EQ(load_image_source(blob_url(*id)), bytes);
  // An id with the right length that the store doesn't hold is refused. So is a blob url whose id
  // isn't a stored blob id.
  EXPECT_FALSE(load_image_source("zarn-blob://" + std::string(64, '0')));
  EXPECT_FALSE(load_image_source("zarn-blob://../../etc/passwd"));
  // Guarded because the store may refuse an empty blob; if it keeps one, an empty image still
  // doesn't load.
  if (const auto empty = zdoc::blobstore::put(std::vector<std::uint8_t>{})) {
    EXPECT_FALSE(load_image_source("zarn-blob://" + *empty));
  }

  // Through the toolkit's image store.
  {
    // get returns null while the load is still pending and starts it on the first ask.
    // block_until_idle waits for both loads, after which the demo image is present and the bare
    // path has failed.
    zarn_ui::ImageStore images(make_image_source_loader());
    EXPECT_EQ(images.get("zarn-demo://shared-shot"), nullptr);  // starts the load
    EXPECT_EQ(images.get("picture.png"), nullptr);
    ASSERT_TRUE(images.block_until_idle(std::chrono::seconds(60)));
    const auto image = images.get("zarn-demo://shared-shot");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), 620u);
    EXPECT_EQ(images.state("picture.png"), zarn_ui::ImageLoadState::failed);
  }
  // Clears the process-wide store so later tests don't see this temporary directory.
  zdoc::blobstore::set_store(nullptr);
}

TEST(DemoCanvas, BlendingAndCoverage) {
  DemoCanvas c(4, 3);
  EXPECT_EQ(c.pixels(), std::vector<std::uint8_t>(48, 0));
  // Zero or negative alpha and coordinates outside the 4x3 canvas all leave the pixels untouched.
  c.blend_pixel(1, 1, rgb(0xFF0000), 0);
  c.blend_pixel(1, 1, rgb(0xFF0000), -1);
  c.blend_pixel(-1, 0, rgb(0xFF0000), 1);
  c.blend_pixel(4, 0, rgb(0xFF0000), 1);
  c.blend_pixel(0, 3, rgb(0xFF0000), 1);
  EXPECT_EQ(c.pixels(), std::vector<std::uint8_t>(48, 0));
  c.blend_pixel(1, 1, rgb(0xC86432), 5);  // counts as 1
  EXPECT_EQ(c.at(1, 1), rgb(0xC86432));
  // Half black over 0xC86432 halves each channel: 200→100 (0x64), 100→50 (0x32), 50→25 (0x19).
  // Alpha stays 255.
  c.blend_pixel(1, 1, rgb(0x000000), 0.5);
  EXPECT_EQ(c.at(1, 1), rgb(0x643219));
  EXPECT_EQ(c.pixels()[(1 * 4 + 1) * 4 + 3], 255);

  const Rect r{0, 0, 10, 10};
  // Points outside the rectangle have zero coverage, and so does the corner cut away by the
  // radius.
  EXPECT_EQ(rounded_rect_coverage(r, 3, -0.1, 5), 0);
  EXPECT_EQ(rounded_rect_coverage(r, 3, 5, 10.1), 0);
  EXPECT_EQ(rounded_rect_coverage(r, 3, 5, 0.5), 1);  // along an edge
  EXPECT_EQ(rounded_rect_coverage(r, 3, 0, 0), 0);    // the cut corner
  // At (1, 1) the coverage is 3 + 0.5 minus sqrt(8), the distance from (1, 1) to (3, 3), which is
  // about 0.67.
  EXPECT_NEAR(rounded_rect_coverage(r, 3, 1, 1), 3.5 - std::sqrt(8.0), 1e-12);

  DemoCanvas one(2, 1);
  one.paint_gradient(rgb(0x102030), rgb(0xFFFFFF));  // a single row takes the top colour
  EXPECT_EQ(one.at(1, 0), rgb(0x102030));
  DemoCanvas clip(3, 3);
  // A rect reaching past every edge, with a negative radius, fills the whole canvas. A disc lying
  // wholly off the canvas paints nothing.
  clip.paint_rounded_rect({-5, -5, 100, 100}, -2, rgb(0x010203));
  clip.paint_disc(100, 100, 5, rgb(0xFFFFFF));
  EXPECT_EQ(clip.at(2, 2), rgb(0x010203));
}

}  // namespace
