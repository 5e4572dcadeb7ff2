// Installing the process-wide blob store and the tile's state texts.

#include "attachments/blob_services.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "attachments/image_sources.hpp"
#include "base/testing/temp_dir.hpp"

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

TEST(BlobServices, BlobsLiveInTheDataDirectoryAndTheOldPlaceIsStillRead) {
  const zarn::testing::TempDir root("chat-blobs-moved");
  // A blob stored at the old place before blobs moved into the data
  // directory.
  const std::vector<std::uint8_t> old_bytes = {1, 2, 3, 4};
  zdoc::FsBlobStore old(root / "xdg" / "zarn" / "blobs", kBlobMaxBytes, kBlobStoreBytes,
                        kBlobChunkBytes, kBlobMaxCount, 0, 0);
  const auto old_id = old.put(old_bytes);
  ASSERT_TRUE(old_id);

  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  ::setenv("ZARN_CHAT_DATA", (root / "data").c_str(), 1);
  install_blob_store();
  ::unsetenv("ZARN_CHAT_DATA");
  ::unsetenv("XDG_DATA_HOME");

  EXPECT_EQ(zdoc::blobstore::get(*old_id), old_bytes);
  EXPECT_EQ(zdoc::blobstore::state(*old_id), zdoc::blobstore::present);
  // New blobs go into the data directory; the old place is left as it was.
  const std::vector<std::uint8_t> fresh = {5, 6, 7};
  const auto id = zdoc::blobstore::put(fresh);
  ASSERT_TRUE(id);
  EXPECT_TRUE(fs::exists(root / "data" / "blobs" / id->substr(0, 2) / id->substr(2)));
  EXPECT_FALSE(old.has(*id));
  EXPECT_EQ(zdoc::blobstore::store()->evict_unreferenced({}).blobs, 1u);
  EXPECT_TRUE(old.has(*old_id));
  zdoc::blobstore::set_store(nullptr);
}

}  // namespace
