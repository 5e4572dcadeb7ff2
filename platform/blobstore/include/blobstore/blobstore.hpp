#pragma once

// The content-addressed store for attachment bytes. A blob's id is the
// SHA-256 of its bytes written as 64 lowercase hexadecimal digits, so the
// same bytes always get the same id and an id names exactly one content.
//
// The program uses one process-wide store, installed at start-up:
//
//   auto store = std::make_shared<zdoc::FsBlobStore>(zdoc::FsBlobStore::default_root(),
//                                                    33554432, 268435456, 8192, 16384, 0u, 0);
//   zdoc::blobstore::set_store(store);
//   auto id = zdoc::blobstore::put(bytes);          // any thread
//
// Every call is safe from any thread at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

#include "blobstore/sniff.hpp"

namespace zdoc::blobstore {

using Bytes = std::vector<std::uint8_t>;
// 64 lowercase hexadecimal digits.
using BlobId = std::string;

// The SHA-256 of `bytes` as a blob id.
BlobId blob_id_of(std::span<const std::uint8_t> bytes);

// The id in its canonical (lower-case) form, or nothing when `text` is not
// 64 hexadecimal digits. Ids from outside go through this before they come
// near a file name.
std::optional<BlobId> parse_blob_id(std::string_view text);

// Why a store refused a write.
enum class Errc : std::uint8_t {
  too_large,   // over the largest blob the store takes
  store_full,  // over the store's byte budget or its blob count
  mismatch,    // put_checked: the bytes do not hash to the id given
  read_only,   // the store was opened read-only
  io,          // the file system failed (details in the log)
};

using Error = zarn::CodedError<Errc>;

template <class T>
using Result = std::expected<T, Error>;

// The error of `code`, with its text ("blob store is full", ...).
Error error(Errc code);

// Where a blob stands, as the attachment tile shows it. Plain numbers on
// purpose: 0, 1 and 2 are what callers compare with.
enum BlobState : std::uint8_t {
  present = 0,      // stored here and readable
  pending = 1,      // being written right now
  unavailable = 2,  // not stored, damaged, or not a valid id
};

struct EvictResult {
  std::size_t blobs = 0;
  std::uint64_t bytes = 0;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // The stored bytes, exactly as put. Nothing when the blob is missing or
  // its file no longer matches its id.
  virtual std::optional<Bytes> get(std::string_view id) = 0;
  virtual Result<BlobId> put(std::span<const std::uint8_t> bytes) = 0;
  // Like put, but only when the bytes really are the blob `expected_id`
  // (bytes received for an id named elsewhere).
  virtual Result<BlobId> put_checked(std::string_view expected_id,
                                     std::span<const std::uint8_t> bytes) = 0;
  // Removes every blob whose id is not in `keep`.
  virtual EvictResult evict_unreferenced(const std::unordered_set<std::string>& keep) = 0;
  // True when a file for the id is stored (its content is not checked).
  virtual bool has(std::string_view id) = 0;
  virtual BlobState state(std::string_view id) = 0;
};

// The store of blobs as files under a root directory: <root>/<first two
// digits of the id>/<the other 62 digits>, written 0600 in 0700 folders
// through a temporary file, fsync and rename, so a file under its final
// name is always complete.
class FsBlobStore final : public BlobStore {
 public:
  // Flags (the last setting).
  static constexpr std::uint8_t kReadOnly = 0x01;  // refuse every write and eviction

  // $XDG_DATA_HOME/zarn/blobs, else $HOME/.local/share/zarn/blobs, else a
  // per-user folder under the temporary directory.
  static std::filesystem::path default_root();

  // The six settings, in order:
  //   max_blob_bytes   largest blob put takes (the program uses 32 MiB).
  //   max_store_bytes  byte budget of the whole store; a put that would go
  //                    past it is refused (never silently evicting content
  //                    a message may still name). 0: no budget.
  //   io_chunk_bytes   size of each read while a blob is read and hashed
  //                    (at least 512; the program uses 8 KiB).
  //   max_blobs        most blobs the store holds; 0: no limit.
  //   evict_grace_s    evict_unreferenced keeps blobs written less than
  //                    this many seconds ago, so that a blob just put for a
  //                    message not yet sent survives. 0: no grace.
  //   flags            kReadOnly; other bits are reserved and ignored.
  // Nothing touches the disk until the first call that needs it; the root
  // is created on the first put.
  FsBlobStore(std::filesystem::path root, std::uint64_t max_blob_bytes,
              std::uint64_t max_store_bytes, std::uint32_t io_chunk_bytes, std::uint32_t max_blobs,
              std::uint32_t evict_grace_s, std::uint8_t flags);

  std::optional<Bytes> get(std::string_view id) override;
  Result<BlobId> put(std::span<const std::uint8_t> bytes) override;
  Result<BlobId> put_checked(std::string_view expected_id,
                             std::span<const std::uint8_t> bytes) override;
  EvictResult evict_unreferenced(const std::unordered_set<std::string>& keep) override;
  bool has(std::string_view id) override;
  BlobState state(std::string_view id) override;

  const std::filesystem::path& root() const { return root_; }
  // The six settings in effect (io_chunk_bytes after its floor of 512).
  struct Settings {
    std::uint64_t max_blob_bytes = 0;
    std::uint64_t max_store_bytes = 0;
    std::uint32_t io_chunk_bytes = 0;
    std::uint32_t max_blobs = 0;
    std::uint32_t evict_grace_s = 0;
    std::uint8_t flags = 0;
    bool operator==(const Settings&) const = default;
  };
  Settings settings() const {
    return {max_blob_bytes_, max_store_bytes_, io_chunk_bytes_, max_blobs_, evict_grace_s_, flags_};
  }
  // Bytes and blobs the store holds now (as far as this process knows).
  std::uint64_t stored_bytes();
  std::size_t stored_blobs();

 private:
  std::filesystem::path path_of(const BlobId& id) const;
  std::optional<Bytes> read_verified(const BlobId& id) const;
  Result<BlobId> put_known(const BlobId& id, std::span<const std::uint8_t> bytes);
  void load_index_locked();

  const std::filesystem::path root_;
  const std::uint64_t max_blob_bytes_;
  const std::uint64_t max_store_bytes_;
  const std::uint32_t io_chunk_bytes_;
  const std::uint32_t max_blobs_;
  const std::uint32_t evict_grace_s_;
  const std::uint8_t flags_;

  std::mutex mutex_;
  bool index_loaded_ = false;
  std::map<BlobId, std::uint64_t> sizes_;  // blobs on disk -> file size
  std::uint64_t total_bytes_ = 0;          // on disk plus reserved by writes under way
  struct Pending {
    std::uint64_t reserved = 0;
    int writers = 0;
  };
  std::map<BlobId, Pending> pending_;
  std::set<BlobId> damaged_;  // found not matching their id; put repairs them
};

// Where blobs the store lacks may come from: other running copies of the
// workspace (the document exchange).
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // Asks for a blob this store lacks, without waiting: pending while it is
  // sought or on its way, unavailable when no connected copy has it, present
  // once it is stored. Ids that are not blob ids give unavailable.
  virtual BlobState want(std::string_view id) = 0;
  // Counts the blobs that arrived so far (a reader that failed for a missing
  // blob tries again when this moves).
  virtual std::uint64_t arrivals() const = 0;
};

// The process-wide store. Without one, put and get give nothing and state
// gives unavailable.
void set_store(std::shared_ptr<BlobStore> store);
std::shared_ptr<BlobStore> store();
// The process-wide source of missing blobs; none: blobs are only local.
void set_source(std::shared_ptr<BlobSource> source);
std::shared_ptr<BlobSource> source();

std::optional<BlobId> put(std::span<const std::uint8_t> bytes);
// A missing blob is asked of the source (get answers at once all the same).
std::optional<Bytes> get(std::string_view id);
// A blob the store lacks is asked of the source, which says whether it is
// on its way (pending) or nowhere to be had (unavailable).
BlobState state(std::string_view id);
// The source's count of arrived blobs; 0 without one.
std::uint64_t arrivals();

}  // namespace zdoc::blobstore

namespace zdoc {
using blobstore::BlobStore;
using blobstore::FsBlobStore;
}  // namespace zdoc
