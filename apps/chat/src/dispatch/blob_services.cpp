/*
 * Installs a filesystem blob store as the process-wide store and turns a blob's state into status
 * text for the UI.
 */
#include "dispatch/blob_services.hpp"

namespace chat {

std::shared_ptr<zdoc::BlobStore> install_blob_store(const std::filesystem::path& root) {
  auto store =
      std::make_shared<zdoc::FsBlobStore>(root, kBlobMaxBytes, kBlobStoreBytes, kBlobChunkBytes,
                                          kBlobMaxCount, std::uint32_t{0}, std::uint8_t{0});
  zdoc::blobstore::set_store(store);
  return store;
}

// Same as the overload above, at FsBlobStore's default root.
std::shared_ptr<zdoc::BlobStore> install_blob_store() {
  return install_blob_store(zdoc::FsBlobStore::default_root());
}

// States 0 and 1 each have their own text; every other value reads as unavailable.
std::string_view blob_state_text(std::uint8_t state) {
  switch (state) {
    case 0:
      return "Decoding image\xE2\x80\xA6";
    case 1:
      return "Loading shared image\xE2\x80\xA6";
    default:
      return "Shared image unavailable";
  }
}

std::string_view blob_state_text_for(std::string_view blob_id) {
  return blob_state_text(static_cast<std::uint8_t>(zdoc::blobstore::state(blob_id)));
}

}  // namespace chat
