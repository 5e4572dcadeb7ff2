/*
 * Builds filesystem blob stores and installs one as the process-wide store. The store is either a
 * single store, or a layered one that writes to the data directory's "blobs" folder and falls back
 * to reading from the default root. Each install function both installs the store and returns it,
 * so the caller can keep a reference. The file also turns a blob's state number into the text an
 * image tile shows while the image is not ready.
 */
#include "attachments/blob_services.hpp"

#include "doc/identity.hpp"

namespace chat {

namespace {

// Every store built here uses the same limits from blob_services.hpp, with an eviction grace of 0.
// Only the root and the flags differ between calls.
std::shared_ptr<zdoc::FsBlobStore> make_store(const std::filesystem::path& root,
                                              std::uint8_t flags) {
  return std::make_shared<zdoc::FsBlobStore>(root, kBlobMaxBytes, kBlobStoreBytes, kBlobChunkBytes,
                                             kBlobMaxCount, std::uint32_t{0}, flags);
}

// Writes go to the data directory's store; what it lacks is read from the
// old place, which is never written or evicted.
class LayeredBlobStore final : public zdoc::BlobStore {
 public:
  LayeredBlobStore(std::shared_ptr<zdoc::BlobStore> here, std::shared_ptr<zdoc::BlobStore> old)
      : here_(std::move(here)), old_(std::move(old)) {}

  // Reads try the writable store first, so a blob present in both places is served from here_.
  // old_ is asked only when here_ has nothing.
  std::optional<zdoc::blobstore::Bytes> get(std::string_view id) override {
    if (auto bytes = here_->get(id)) return bytes;
    return old_->get(id);
  }
  // Writes and eviction go to here_ only, so old_ is never changed. A blob found only in old_ is
  // not copied over by a read.
  zdoc::blobstore::Result<zdoc::blobstore::BlobId> put(
      std::span<const std::uint8_t> bytes) override {
    return here_->put(bytes);
  }
  zdoc::blobstore::Result<zdoc::blobstore::BlobId> put_checked(
      std::string_view expected_id, std::span<const std::uint8_t> bytes) override {
    return here_->put_checked(expected_id, bytes);
  }
  zdoc::blobstore::EvictResult evict_unreferenced(
      const std::unordered_set<std::string>& keep) override {
    return here_->evict_unreferenced(keep);
  }
  bool has(std::string_view id) override { return here_->has(id) || old_->has(id); }
  // here_'s answer wins unless it is unavailable. In that case old_ can only raise the answer to
  // present; any other state of old_ is not passed on, and the result stays unavailable.
  zdoc::blobstore::BlobState state(std::string_view id) override {
    const auto s = here_->state(id);
    if (s != zdoc::blobstore::unavailable) return s;
    return old_->state(id) == zdoc::blobstore::present ? zdoc::blobstore::present : s;
  }

 private:
  std::shared_ptr<zdoc::BlobStore> here_;
  std::shared_ptr<zdoc::BlobStore> old_;
};

}  // namespace

std::shared_ptr<zdoc::BlobStore> install_blob_store(const std::filesystem::path& root) {
  std::shared_ptr<zdoc::BlobStore> store = make_store(root, 0);
  zdoc::blobstore::set_store(store);
  return store;
}

std::shared_ptr<zdoc::BlobStore> install_blob_store(const std::filesystem::path& root,
                                                    const std::filesystem::path& legacy) {
  std::shared_ptr<zdoc::BlobStore> store = std::make_shared<LayeredBlobStore>(
      make_store(root, 0), make_store(legacy, zdoc::FsBlobStore::kReadOnly));
  zdoc::blobstore::set_store(store);
  return store;
}

std::shared_ptr<zdoc::BlobStore> install_blob_store() {
  const auto old = zdoc::FsBlobStore::default_root();
  const auto dir = data_dir();
  // With no data directory, or an empty path, a single store is installed at the default root and
  // nothing is layered.
  if (!dir || dir->empty()) return install_blob_store(old);
  const auto root = *dir / kBlobsDir;
  // If the data directory's blobs folder is the default root itself, both layers would name the
  // same folder, so a single writable store is used instead.
  if (root == old) return install_blob_store(root);
  return install_blob_store(root, old);
}

// Only 0 and 1 have their own text. Every other value falls to the unavailable text.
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
  // The store's state is narrowed to a byte. The texts are right only as long as the numeric
  // values of those states match the 0 and 1 cases above.
  return blob_state_text(static_cast<std::uint8_t>(zdoc::blobstore::state(blob_id)));
}

}  // namespace chat
