// Installing the process-wide blob store and the tile's state texts.

#include "dispatch/blob_services.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "dispatch/image_sources.hpp"

using namespace chat;
namespace fs = std::filesystem;

namespace {

TEST(BlobServices, InstalledStoreServesImportsAndImages) {
  const zarn::testing::TempDir root("chat-blobs");
  const auto store = install_blob_store(root / "blobs");
  ASSERT_EQ(zdoc::blobstore::store(), store);
  // All six settings: 32 MiB a blob, 256 MiB in all, 8 KiB reads, the most
  // blobs, no eviction grace, no flags.
  const auto* fs_store = dynamic_cast<const zdoc::FsBlobStore*>(store.get());
  ASSERT_NE(fs_store, nullptr);
  EXPECT_EQ(fs_store->root(), root / "blobs");
  const zdoc::FsBlobStore::Settings want{33'554'432, 268'435'456, 8'192, 16'384, 0, 0};
  EXPECT_EQ(fs_store->settings(), want);

  const std::vector<std::uint8_t> bytes = {9, 8, 7};
  const auto id = zdoc::blobstore::put(bytes);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(load_image_source(blob_url(*id)), bytes);
  EXPECT_EQ(blob_state_text_for(*id), "Decoding image\xE2\x80\xA6");
  EXPECT_EQ(blob_state_text_for(std::string(64, 'f')), "Shared image unavailable");
  EXPECT_EQ(blob_state_text_for("not an id"), "Shared image unavailable");

  // Larger than the largest blob: refused.
  EXPECT_FALSE(zdoc::blobstore::put(std::vector<std::uint8_t>(kBlobMaxBytes + 1, 1)));

  EXPECT_EQ(blob_state_text(1), "Loading shared image\xE2\x80\xA6");
  EXPECT_EQ(blob_state_text(2), "Shared image unavailable");
  EXPECT_EQ(blob_state_text(200), "Shared image unavailable");

  zdoc::blobstore::set_store(nullptr);
  EXPECT_EQ(blob_state_text_for(*id), "Shared image unavailable");
}

}  // namespace
