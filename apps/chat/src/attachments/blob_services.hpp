#pragma once

// The program's use of the process-wide blob store: installing the
// filesystem store at start-up, and the texts an attachment tile shows while
// its image is not ready.

#include <filesystem>
#include <memory>
#include <string_view>

#include "blobstore/blobstore.hpp"

namespace chat {

// The store's settings: largest blob (32 MiB), byte budget (256 MiB), read
// chunk (8 KiB), most blobs, eviction grace (none) and flags (none).
inline constexpr std::uint64_t kBlobMaxBytes = 33'554'432;
inline constexpr std::uint64_t kBlobStoreBytes = 268'435'456;
inline constexpr std::uint32_t kBlobChunkBytes = 8'192;
inline constexpr std::uint32_t kBlobMaxCount = 16'384;

// The folder of the blobs in a data directory.
inline constexpr std::string_view kBlobsDir = "blobs";

// Builds the filesystem store with the settings above and installs it as the
// process-wide store: in the data directory's "blobs" folder, so that one
// folder holds the whole workspace, still reading the blobs stored at the
// old place (`FsBlobStore::default_root()`) before they lived there; without
// a data directory, at the old place.
std::shared_ptr<zdoc::BlobStore> install_blob_store();
// The same on another root (tests, tools).
std::shared_ptr<zdoc::BlobStore> install_blob_store(const std::filesystem::path& root);
// A store at `root` that also reads, never writes, the blobs under `legacy`.
std::shared_ptr<zdoc::BlobStore> install_blob_store(const std::filesystem::path& root,
                                                    const std::filesystem::path& legacy);

// "Decoding image…" (0), "Loading shared image…" (1), "Shared image
// unavailable" (2 and anything else) for the blob's state.
std::string_view blob_state_text(std::uint8_t state);
// The same for a blob id, asked of the process-wide store.
std::string_view blob_state_text_for(std::string_view blob_id);

}  // namespace chat
