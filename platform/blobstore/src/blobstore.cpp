/*
 * Implements the on-disk blob store and the process-wide store and source. FsBlobStore keeps an
 * index of blob sizes, a running byte total, the writes under way and the ids found damaged, all
 * under one mutex. It loads the index from the shard folders on first use. A put reserves room,
 * writes through safewrite outside the lock and then settles the counts. Reads hash the file again
 * and refuse any mismatch. The free functions fetch the installed store or source under a global
 * lock and ask the source for blobs the store lacks.
 */
#include "blobstore/blobstore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/unique_fd.hpp"
#include "safewrite/safewrite.hpp"

namespace zdoc::blobstore {
namespace {

namespace fs = std::filesystem;

// A leftover temporary file of an interrupted write: ".<name>.tmp-<n>".
bool is_stale_temp(const fs::directory_entry& e) {
  auto name = e.path().filename().string();
  // Blob files are named only by hex digits, so a leading dot plus ".tmp-" marks a temporary that
  // is never taken for a blob.
  if (name.empty() || name[0] != '.' || name.find(".tmp-") == std::string::npos) return false;
  std::error_code ec;
  auto age = fs::file_time_type::clock::now() - e.last_write_time(ec);
  // A temporary younger than one hour may belong to a write still under way, so only older ones
  // are stale; an unreadable time counts as not stale.
  return !ec && age > std::chrono::hours(1);
}

// Guards both g_store and g_source; the accessors return shared_ptr copies, so a caller keeps its
// store alive even if another thread installs a new one.
std::mutex g_store_mutex;
std::shared_ptr<BlobStore> g_store;
std::shared_ptr<BlobSource> g_source;

}  // namespace

BlobId blob_id_of(std::span<const std::uint8_t> bytes) {
  return zarn::hex_lower(zarn::sha256(bytes));
}

std::optional<BlobId> parse_blob_id(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  BlobId id(text);
  // Upper-case hex is folded to lower case, so "AB…" and "ab…" give the same id; any other
  // character, or a length other than 64, is refused.
  for (char& c : id) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return id;
}

Error error(Errc code) {
  const auto text = [code]() -> std::string_view {
    switch (code) {
      case Errc::too_large:
        return "blob exceeds the largest size the store takes";
      case Errc::store_full:
        return "blob store is full";
      case Errc::mismatch:
        return "bytes do not match the blob id";
      case Errc::read_only:
        return "blob store is read-only";
      case Errc::io:
        return "blob store could not write the blob";
    }
    return "blob store error";
  };
  return Error{code, std::string(text())};
}

fs::path FsBlobStore::default_root() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only absolute paths are used; a relative or empty XDG_DATA_HOME or HOME is skipped as if
  // unset.
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "zarn" / "blobs";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / "zarn" / "blobs";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // With no usable temporary directory, /tmp is used; the uid keeps users apart, e.g. uid 1000
  // gives /tmp/zarn-1000/blobs.
  if (ec) tmp = "/tmp";
  return tmp / ("zarn-" + std::to_string(::getuid())) / "blobs";
}

// io_chunk_bytes below 512 is raised to 512 (0 becomes 512); the other settings are stored as
// given, and nothing here touches the disk.
FsBlobStore::FsBlobStore(fs::path root, std::uint64_t max_blob_bytes, std::uint64_t max_store_bytes,
                         std::uint32_t io_chunk_bytes, std::uint32_t max_blobs,
                         std::uint32_t evict_grace_s, std::uint8_t flags)
    : root_(std::move(root)),
      max_blob_bytes_(max_blob_bytes),
      max_store_bytes_(max_store_bytes),
      io_chunk_bytes_(std::max<std::uint32_t>(io_chunk_bytes, 512)),
      max_blobs_(max_blobs),
      evict_grace_s_(evict_grace_s),
      flags_(flags) {}

fs::path FsBlobStore::path_of(const BlobId& id) const {
  // The first two digits pick the shard folder, e.g. an id starting "ab12" lives under
  // root/ab/12…; ids reach here already parsed, so they have 64 characters.
  return root_ / id.substr(0, 2) / id.substr(2);
}

void FsBlobStore::load_index_locked() {
  if (index_loaded_) return;
  // Set before scanning, so a scan that fails (missing root, unreadable folder) is not retried;
  // the index then starts empty and grows through put.
  index_loaded_ = true;
  std::error_code ec;
  for (auto& shard : fs::directory_iterator(root_, ec)) {
    auto prefix = shard.path().filename().string();
    if (prefix.size() != 2 || !shard.is_directory(ec)) continue;
    for (auto& entry : fs::directory_iterator(shard.path(), ec)) {
      if (is_stale_temp(entry)) {
        fs::remove(entry.path(), ec);
        continue;
      }
      auto id = parse_blob_id(prefix + entry.path().filename().string());
      // The raw name must equal the parsed one, so upper-case file names, which path_of never
      // produces, are left out of the index.
      if (!id || *id != prefix + entry.path().filename().string()) continue;
      if (!entry.is_regular_file(ec)) continue;
      auto size = entry.file_size(ec);
      if (ec) continue;
      sizes_[*id] = size;
      total_bytes_ += size;
    }
  }
}

std::optional<Bytes> FsBlobStore::read_verified(const BlobId& id) const {
  // Without blocking: opening a FIFO or a device put in a blob's place would
  // otherwise wait for a writer for ever. Anything but a regular file is no
  // blob of ours.
  const zarn::UniqueFd file(
      ::open(path_of(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  // No blob of this store is larger; a larger file is not one of ours.
  if (max_blob_bytes_ != 0 && size > max_blob_bytes_) return std::nullopt;

  Bytes bytes(size);
  zarn::Sha256 hash;
  std::uint64_t done = 0;
  // Reads at most io_chunk_bytes at a time and hashes as it goes, e.g. 20000 bytes with 8192-byte
  // chunks take reads of 8192, 8192 and 3616; a short read just leads to another request for the
  // rest.
  while (done < size) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(io_chunk_bytes_, size - done));
    ssize_t n = ::read(file.get(), bytes.data() + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // shrank while we read, or failed
    hash.update({bytes.data() + done, static_cast<std::size_t>(n)});
    done += static_cast<std::uint64_t>(n);
  }
  std::uint8_t extra;
  // Any result but end of file means the file is longer than fstat said, so the hashed bytes are
  // not the whole file.
  if (::read(file.get(), &extra, 1) != 0) return std::nullopt;  // grew while we read
  if (zarn::hex_lower(hash.finish()) != id) return std::nullopt;
  return bytes;
}

std::optional<Bytes> FsBlobStore::get(std::string_view text) {
  auto id = parse_blob_id(text);
  if (!id) return std::nullopt;
  auto bytes = read_verified(*id);
  std::error_code ec;
  // Damaged means a file exists at the id's path but did not verify; a file that is simply absent
  // is only missing. Both disk checks run before the lock is taken.
  bool damaged = !bytes && fs::exists(path_of(*id), ec);
  std::lock_guard lock(mutex_);
  if (bytes) {
    damaged_.erase(*id);
    return bytes;
  }
  // Warns once per id; a later good read or a successful put clears the mark.
  if (damaged && damaged_.insert(*id).second) {
    zarn::log::warn("blob file does not match its id; treated as missing",
                    {{"blob", *id}, {"root", root_.string()}});
  }
  return std::nullopt;
}

// The read-only and size checks run before hashing, so a refused put costs no SHA-256 pass.
Result<BlobId> FsBlobStore::put(std::span<const std::uint8_t> bytes) {
  if (flags_ & kReadOnly) return fail(error(Errc::read_only));
  if (max_blob_bytes_ != 0 && bytes.size() > max_blob_bytes_) {
    return fail(error(Errc::too_large));
  }
  return put_known(blob_id_of(bytes), bytes);
}

Result<BlobId> FsBlobStore::put_checked(std::string_view expected_id,
                                        std::span<const std::uint8_t> bytes) {
  if (flags_ & kReadOnly) return fail(error(Errc::read_only));
  if (max_blob_bytes_ != 0 && bytes.size() > max_blob_bytes_) {
    return fail(error(Errc::too_large));
  }
  auto expected = parse_blob_id(expected_id);
  BlobId id = blob_id_of(bytes);
  // An expected id that does not parse also counts as a mismatch; the comparison follows case
  // folding, so an upper-case expected id still matches.
  if (!expected || *expected != id) return fail(error(Errc::mismatch));
  return put_known(id, bytes);
}

Result<BlobId> FsBlobStore::put_known(const BlobId& id, std::span<const std::uint8_t> bytes) {
  const auto size = static_cast<std::uint64_t>(bytes.size());
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    load_index_locked();
    known = sizes_.contains(id);
  }
  // Already stored and intact: nothing to write.
  if (known && read_verified(id)) {
    std::lock_guard lock(mutex_);
    damaged_.erase(id);
    return id;
  }

  // Reserve room before writing, so that writes under way together cannot
  // pass the budget. A damaged copy is replaced in place.
  {
    std::lock_guard lock(mutex_);
    // The entry is created here and so counts in pending_.size(): with max_blobs 2 and one stored
    // blob, this write gives 1 + 1 = 2 and passes, while a second new id written at the same time
    // gives 3 and is refused.
    auto& p = pending_[id];
    // Only the first writer of an id the index lacks reserves; another writer of the same id, or a
    // rewrite of a stored damaged id, adds nothing, so one blob is never counted twice.
    if (p.writers == 0 && !sizes_.contains(id)) {
      bool too_many = max_blobs_ != 0 && sizes_.size() + pending_.size() > max_blobs_;
      bool too_big = max_store_bytes_ != 0 && total_bytes_ + size > max_store_bytes_;
      if (too_many || too_big) {
        // Drops the entry just created, so a refused put leaves no pending trace.
        pending_.erase(id);
        return fail(error(Errc::store_full));
      }
      p.reserved = size;
      total_bytes_ += size;
    }
    ++p.writers;
  }

  zarn_safewrite::WriteOptions options;
  options.mode = 0600;
  options.dir_mode = 0700;
  // Written outside the lock; writers keeps the pending entry alive until the last writer of this
  // id finishes.
  auto written = zarn_safewrite::write_creating_parent(path_of(id), bytes, options);

  std::lock_guard lock(mutex_);
  auto& p = pending_[id];
  if (written) {
    auto it = sizes_.find(id);
    if (it != sizes_.end()) {
      // Either a repaired file or a second writer finishing after the first recorded the blob; the
      // old size is swapped for the new one.
      total_bytes_ = total_bytes_ - it->second + size;  // a repaired damaged copy
    } else {
      sizes_[id] = size;
      // The reserved bytes are now stored bytes; zeroing the reservation keeps the last writer
      // from subtracting them.
      p.reserved = 0;  // now counted as stored
    }
    damaged_.erase(id);
  }
  if (--p.writers == 0) {
    // Returns any reservation still held, e.g. 5000 bytes reserved by a failed write, so a failed
    // put frees its share of the budget.
    total_bytes_ -= p.reserved;
    pending_.erase(id);
  }
  if (!written) {
    zarn::log::warn("blob store could not write a blob",
                    {{"blob", id}, {"error", written.error().message}});
    return fail(error(Errc::io));
  }
  return id;
}

EvictResult FsBlobStore::evict_unreferenced(const std::unordered_set<std::string>& keep) {
  EvictResult result;
  if (flags_ & kReadOnly) return result;
  std::unordered_set<std::string> keep_ids;
  for (const auto& k : keep) {
    // Entries of keep are folded to canonical form, so an upper-case id still protects its blob;
    // anything that is not an id is ignored.
    if (auto id = parse_blob_id(k)) keep_ids.insert(*id);
  }
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(evict_grace_s_);
  std::lock_guard lock(mutex_);
  load_index_locked();
  for (auto it = sizes_.begin(); it != sizes_.end();) {
    const auto& id = it->first;
    std::error_code ec;
    auto path = path_of(id);
    // With grace 0 every unkept blob may go; an unreadable time makes the blob count as old.
    bool young = evict_grace_s_ != 0 && fs::last_write_time(path, ec) > cutoff && !ec;
    // Blobs with a write under way are never evicted, whatever keep says.
    if (keep_ids.contains(id) || pending_.contains(id) || young) {
      ++it;
      continue;
    }
    // A file already gone counts as evicted too, so entries for files removed from outside leave
    // the index; a file that cannot be removed stays indexed.
    if (fs::remove(path, ec) || !fs::exists(path, ec)) {
      ++result.blobs;
      result.bytes += it->second;
      total_bytes_ -= it->second;
      damaged_.erase(id);
      it = sizes_.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

bool FsBlobStore::has(std::string_view text) {
  auto id = parse_blob_id(text);
  if (!id) return false;
  struct stat st {};
  // Only existence and type are checked, and stat follows symbolic links, whereas read_verified
  // refuses them.
  return ::stat(path_of(*id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

BlobState FsBlobStore::state(std::string_view text) {
  auto id = parse_blob_id(text);
  if (!id) return unavailable;
  bool writing = false;
  {
    std::lock_guard lock(mutex_);
    writing = pending_.contains(*id);
    // A file known to be damaged is never present even though it exists; only a write under way
    // makes it pending.
    if (damaged_.contains(*id)) return writing ? pending : unavailable;
  }
  // A blob written again while it is stored stays present.
  if (has(*id)) return present;
  return writing ? pending : unavailable;
}

std::uint64_t FsBlobStore::stored_bytes() {
  std::lock_guard lock(mutex_);
  load_index_locked();
  std::uint64_t reserved = 0;
  for (auto& [id, p] : pending_) reserved += p.reserved;
  // total_bytes_ includes reservations of writes under way, so they are taken off to report only
  // what is on disk.
  return total_bytes_ - reserved;
}

std::size_t FsBlobStore::stored_blobs() {
  std::lock_guard lock(mutex_);
  load_index_locked();
  return sizes_.size();
}

void set_store(std::shared_ptr<BlobStore> s) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(s);
}

std::shared_ptr<BlobStore> store() {
  std::lock_guard lock(g_store_mutex);
  return g_store;
}

void set_source(std::shared_ptr<BlobSource> s) {
  std::lock_guard lock(g_store_mutex);
  g_source = std::move(s);
}

std::shared_ptr<BlobSource> source() {
  std::lock_guard lock(g_store_mutex);
  return g_source;
}

std::optional<BlobId> put(std::span<const std::uint8_t> bytes) {
  // The store is fetched under the global lock and used after it is released, so a slow put never
  // holds that lock.
  auto s = store();
  if (!s) return std::nullopt;
  auto id = s->put(bytes);
  if (!id) {
    zarn::log::warn("blob store refused a blob", {{"reason", id.error().text()}});
    return std::nullopt;
  }
  return *id;
}

std::optional<Bytes> get(std::string_view id) {
  auto s = store();
  if (!s) return std::nullopt;
  auto bytes = s->get(id);
  if (!bytes) {
    // The source's answer is dropped: get replies from the store alone, and the request only
    // starts a fetch that a later call may see.
    if (auto src = source()) (void)src->want(id);
  }
  return bytes;
}

BlobState state(std::string_view id) {
  auto s = store();
  if (!s) return unavailable;
  const BlobState here = s->state(id);
  // Present or pending from the store wins; only a blob the store cannot show is asked of the
  // source.
  if (here != unavailable) return here;
  auto src = source();
  return src ? src->want(id) : unavailable;
}

std::uint64_t arrivals() {
  auto src = source();
  return src ? src->arrivals() : 0;
}

}  // namespace zdoc::blobstore
