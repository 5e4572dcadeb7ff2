// Installing the process-wide blob store and the tile's state texts.

#include "dispatch/blob_services.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "dispatch/image_sources.hpp"

using namespace chat;
namespace fs = std::filesystem;

namespace {

TEST(BlobServices, InstalledStoreServesImportsAndImages) {
  std::string tmpl = (fs::temp_directory_path() / "chat-blobs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  const auto store = install_blob_store(root / "blobs");
  ASSERT_EQ(zdoc::blobstore::store(), store);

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
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
