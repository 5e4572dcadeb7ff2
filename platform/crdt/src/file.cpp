#include "crdt/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "base/unique_fd.hpp"
#include "codec.hpp"
#include "runtime/channel.hpp"

namespace zarn::crdt {

namespace fs = std::filesystem;
using zarn::FileErrc;
using zarn::open_regular_file;
using zarn::read_regular_file;

// File layout (all integers little-endian):
//   header   "ZCRDTDOC" | u32 version | u32 crc32 of the 12 bytes before
//   record   u8 type | u32 payload length | u32 crc32 of those 5 bytes
//            | payload | u32 crc32 of the payload
// The first record is a snapshot (Document::save), every later one a change.
// A record cut short at the end of the file is a torn append and is dropped.
// A damaged header or snapshot means the file is damaged; after the snapshot,
// the whole records that check out are kept and the rest is dropped, with a
// copy of the file as it was kept beside it.

namespace {

constexpr char kFileMagic[8] = {'Z', 'C', 'R', 'D', 'T', 'D', 'O', 'C'};
constexpr std::uint32_t kFileVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kRecordHead = 9;
constexpr std::uint8_t kSnapshot = 1;
constexpr std::uint8_t kChange = 2;

std::uint32_t crc(const std::uint8_t* p, std::size_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    c = crc32(c, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<std::uint32_t>(c);
}

Error io_error(const std::string& what, const fs::path& p, int e) {
  return error(Errc::io, what + " " + p.string() + ": " + std::strerror(e));
}

std::vector<std::uint8_t> header_bytes() {
  std::vector<std::uint8_t> out(std::begin(kFileMagic), std::end(kFileMagic));
  codec::put_u32le(out, kFileVersion);
  codec::put_u32le(out, crc(out.data(), out.size()));
  return out;
}

// A record's bytes besides its payload: type, length, two checksums.
constexpr std::size_t kRecordOverhead = 1 + 4 + 4 + 4;

void append_record(std::vector<std::uint8_t>& out, std::uint8_t type,
                   std::span<const std::uint8_t> payload) {
  std::size_t at = out.size();
  out.push_back(type);
  codec::put_u32le(out, static_cast<std::uint32_t>(payload.size()));
  codec::put_u32le(out, crc(out.data() + at, 5));
  codec::put_bytes(out, payload);
  codec::put_u32le(out, crc(payload.data(), payload.size()));
}

// The records of `changes`, made into one buffer sized once: a large change
// is copied once, not again each time the buffer grows.
std::vector<std::uint8_t> change_records(std::span<const EncodedChange> changes) {
  std::size_t size = 0;
  for (const auto& c : changes) size += kRecordOverhead + c.bytes.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (const auto& c : changes) append_record(out, kChange, c.bytes);
  return out;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, int& error) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool fsync_dir(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

// Writes `parts`, one after another, to `path` through a temporary file,
// fsync and rename.
Result<void> write_atomically(const fs::path& path,
                              std::initializer_list<std::span<const std::uint8_t>> parts) {
  fs::path tmp = path;
  tmp += ".tmp";
  // Made anew and exclusively: whatever a crash (or anyone) left at the
  // temporary name, even a FIFO, is neither waited on nor written through.
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return fail(io_error("cannot create", tmp, errno));
  int e = 0;
  bool written = true;
  for (auto part : parts) written = written && write_all(fd.get(), part, e);
  if (!written || (::fsync(fd.get()) != 0 && (e = errno)) || (e = fd.close()) != 0) {
    ::unlink(tmp.c_str());
    return fail(io_error("cannot write", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    return fail(io_error("cannot replace", path, e));
  }
  fsync_dir(path);
  return {};
}

// Appends `bytes` to the file open as `fd` where its whole records end
// (`end`), then syncs it. Whatever a failed append left after them (when
// cutting it off failed too) is cut off first: a record that follows a half
// one would be lost at the next open. A failed append is cut off again.
Result<void> append_at(int fd, off_t end, std::span<const std::uint8_t> bytes,
                       const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error("cannot read", path, errno));
  if (st.st_size != end && ::ftruncate(fd, end) != 0) {
    return fail(io_error("cannot cut off a failed write of", path, errno));
  }
  if (::lseek(fd, end, SEEK_SET) < 0) return fail(io_error("cannot seek", path, errno));
  int e = 0;
  if (!write_all(fd, bytes, e) || (::fdatasync(fd) != 0 && (e = errno))) {
    (void)!::ftruncate(fd, end);
    return fail(io_error("cannot write", path, e));
  }
  return {};
}

// Writes appends to the document file on a thread of its own, one at a time,
// so that the wait for the disk holds no frame. While an append is in flight
// the file's descriptor and end are the writer's: the owner hands them over
// with the job and touches neither until it has taken the result.
class AppendWriter {
 public:
  struct Job {
    int fd = -1;
    off_t end = 0;
    std::vector<std::uint8_t> bytes;
    fs::path path;
  };

  AppendWriter() {
    auto [jobs_tx, jobs_rx] = runtime::channel<Job>(1);
    auto [done_tx, done_rx] = runtime::channel<Result<void>>(1);
    jobs_ = std::move(jobs_tx);
    done_ = std::move(done_rx);
    thread_ = std::thread([jobs = std::move(jobs_rx), done = std::move(done_tx)]() mutable {
      while (auto job = jobs.recv()) {
        (void)done.try_send(append_at(job->fd, job->end, job->bytes, job->path));
      }
    });
  }
  AppendWriter(const AppendWriter&) = delete;
  AppendWriter& operator=(const AppendWriter&) = delete;
  // An append in flight is finished first.
  ~AppendWriter() {
    jobs_ = {};
    thread_.join();
  }

  // Called on the writer thread as each result is ready.
  void set_wake(std::function<void()> wake) { done_.set_wake_hook(std::move(wake)); }
  // Only one job is ever in flight: the queue has room for it.
  void start(Job job) { (void)jobs_.try_send(std::move(job)); }
  // The job's result once it has ended; nothing while it runs.
  std::optional<Result<void>> poll() {
    auto r = done_.try_recv();
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  Result<void> wait() {
    auto r = done_.recv();
    if (!r) return fail(Errc::io, "the document file's writer stopped");
    return std::move(*r);
  }

 private:
  runtime::Sender<Job> jobs_;
  runtime::Receiver<Result<void>> done_;
  std::thread thread_;
};

struct Parsed {
  std::span<const std::uint8_t> snapshot;
  std::vector<EncodedChange> changes;
  std::size_t valid_length = 0;  // bytes up to the end of the last whole record
  // Set when the bytes after valid_length are not a record cut short but
  // something that does not check out: what was found there.
  std::string bad_tail;
};

// Splits the file into records. An error means the file is damaged or of an
// unknown version. After the snapshot, the records that check out are kept:
// a record cut short at the end is a torn append, anything else that does not
// check out is named in bad_tail; both are left out of valid_length.
//
// The header and the snapshot are only ever written through a temporary file
// and a rename, so a file without both whole is damaged, never unfinished.
Result<Parsed> parse(std::span<const std::uint8_t> bytes) {
  auto damaged = [](std::string what) { return fail(Errc::corrupt, std::move(what)); };
  Parsed out;
  const std::size_t magic_len = std::min(bytes.size(), sizeof kFileMagic);
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(magic_len),
                  kFileMagic) ||
      bytes.empty()) {
    return damaged("not a document file");
  }
  if (bytes.size() < kHeaderSize) return damaged("cut short inside its header");
  if (crc(bytes.data(), 12) != codec::get_u32le(bytes.data() + 12)) {
    return damaged("header checksum mismatch");
  }
  std::uint32_t version = codec::get_u32le(bytes.data() + 8);
  if (version != kFileVersion) {
    return fail(Errc::unsupported_version, "file format version " + std::to_string(version));
  }
  std::size_t pos = kHeaderSize;
  out.valid_length = pos;
  std::size_t index = 0;
  while (pos < bytes.size()) {
    std::string where = "record " + std::to_string(index) + " at byte " + std::to_string(pos);
    auto stop = [&](std::string what, bool torn) -> Result<void> {
      if (index == 0) {
        return damaged(torn ? "cut short inside its snapshot" : std::move(what));
      }
      if (!torn) out.bad_tail = std::move(what);
      return {};
    };
    if (bytes.size() - pos < kRecordHead) {  // torn header
      ZARN_TRY(stop("", true));
      break;
    }
    const std::uint8_t* h = bytes.data() + pos;
    if (crc(h, 5) != codec::get_u32le(h + 5)) {
      ZARN_TRY(stop("checksum mismatch in " + where, false));
      break;
    }
    std::uint8_t type = h[0];
    std::size_t len = codec::get_u32le(h + 1);
    if (bytes.size() - pos - kRecordHead < len + 4) {  // torn payload
      ZARN_TRY(stop("", true));
      break;
    }
    auto payload = bytes.subspan(pos + kRecordHead, len);
    if (crc(payload.data(), payload.size()) != codec::get_u32le(payload.data() + len)) {
      ZARN_TRY(stop("checksum mismatch in " + where, false));
      break;
    }
    if (index == 0) {
      if (type != kSnapshot) return damaged("no snapshot at the start");
      out.snapshot = payload;
    } else if (type == kChange) {
      out.changes.push_back(
          EncodedChange{std::vector<std::uint8_t>(payload.begin(), payload.end())});
    } else {
      out.bad_tail = "unknown record type in " + where;
      break;
    }
    pos += kRecordHead + len + 4;
    out.valid_length = pos;
    ++index;
  }
  if (index == 0) return damaged("cut short inside its snapshot");
  return out;
}

// Writes a copy of `bytes` beside the file, under a new set-aside name.
Result<fs::path> keep_copy(const fs::path& path, std::span<const std::uint8_t> bytes);

fs::path aside_name(const fs::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int n = 0;; ++n) {
    fs::path p = path;
    p += ".damaged-" + std::string(stamp) + (n ? "-" + std::to_string(n) : "");
    std::error_code ec;
    if (!fs::exists(p, ec)) return p;
  }
}

Result<fs::path> keep_copy(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::path aside = aside_name(path);
  UniqueFd fd(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return fail(io_error("cannot create", aside, errno));
  int e = 0;
  if (!write_all(fd.get(), bytes, e) || (::fsync(fd.get()) != 0 && (e = errno)) ||
      (e = fd.close()) != 0) {
    ::unlink(aside.c_str());
    return fail(io_error("cannot write", aside, e));
  }
  fsync_dir(aside);
  return aside;
}

}  // namespace

// Keeps a second process from opening the same document file: two writers
// appending to one file would each miss the other's changes. The lock lives
// on a side file so that compaction, which replaces the document file, keeps
// holding it.
class FileLock {
 public:
  // Never waits: a lock another process holds is reported at once (and
  // `in_use` set), and something other than a regular file at the lock's
  // name (a FIFO, a folder) is moved aside and a new lock file made.
  static Result<FileLock> take(const fs::path& path, bool& in_use) {
    fs::path lock_path = path;
    lock_path += ".lock";
    auto opened = open_regular_file(lock_path, O_RDWR | O_CREAT);
    if (!opened && opened.error().code == FileErrc::not_regular) {
      const fs::path aside = aside_name(lock_path);
      if (::rename(lock_path.c_str(), aside.c_str()) == 0 || errno == ENOENT) {
        log::error("the lock file " + opened.error().text() + "; it was moved to " +
                   aside.string() + " and a new one made");
        opened = open_regular_file(lock_path, O_RDWR | O_CREAT);
      }
    }
    if (!opened) {
      return fail(Errc::io, "cannot create lock file: " + opened.error().text());
    }
    UniqueFd fd = std::move(*opened);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      if (e == EWOULDBLOCK) {
        in_use = true;
        return fail(Errc::io, path.string() + " is in use by another process");
      }
      return fail(io_error("cannot lock", lock_path, e));
    }
    return FileLock(std::move(fd));
  }
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

struct DocumentFile::Impl {
  fs::path path;
  FileLock lock;
  UniqueFd fd;
  Document doc;
  std::size_t written = 0;  // changes of doc already in the file
  off_t end = 0;            // where the whole records in the file end
  // The append on the writer thread: its changes and bytes, counted once it
  // has worked.
  struct InFlight {
    std::size_t changes = 0;
    std::size_t bytes = 0;
  };
  std::optional<InFlight> in_flight;
  // A started save that ended before reaching the writer (the file would
  // not open), until it is taken.
  std::optional<Result<void>> ended;
  std::function<void()> wake;  // for the writer, once it starts
  // Last, so that it goes first: an append in flight ends before the file
  // is closed.
  std::unique_ptr<AppendWriter> writer;

  Impl(fs::path p, FileLock l, Document d)
      : path(std::move(p)), lock(std::move(l)), doc(std::move(d)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Opens the file for appending; its whole records end at its end.
  Result<void> attach() {
    auto f = open_regular_file(path, O_WRONLY);
    if (!f) return fail(Errc::io, f.error().text());
    const off_t size = ::lseek(f->get(), 0, SEEK_END);
    if (size < 0) return fail(io_error("cannot seek", path, errno));
    fd = std::move(*f);
    end = size;
    return {};
  }

  // A file of the document's snapshot: the header and the record's head,
  // the snapshot, its checksum. The parts are written as they are: a large
  // snapshot is not copied once more to join them.
  struct SnapshotFile {
    std::vector<std::uint8_t> head, snapshot, tail;
  };
  SnapshotFile snapshot_file() {
    SnapshotFile f{header_bytes(), doc.save(), {}};
    const std::size_t at = f.head.size();
    f.head.push_back(kSnapshot);
    codec::put_u32le(f.head, static_cast<std::uint32_t>(f.snapshot.size()));
    codec::put_u32le(f.head, crc(f.head.data() + at, 5));
    codec::put_u32le(f.tail, crc(f.snapshot.data(), f.snapshot.size()));
    return f;
  }
  Result<void> write_snapshot() {
    const auto f = snapshot_file();
    return write_atomically(path, {f.head, f.snapshot, f.tail});
  }
};

DocumentFile::DocumentFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DocumentFile::DocumentFile(DocumentFile&&) noexcept = default;
DocumentFile& DocumentFile::operator=(DocumentFile&&) noexcept = default;
DocumentFile::~DocumentFile() = default;

Document& DocumentFile::doc() {
  return impl_->doc;
}
const Document& DocumentFile::doc() const {
  return impl_->doc;
}
const fs::path& DocumentFile::path() const {
  return impl_->path;
}

namespace {

struct Loaded {
  Document doc;
  std::size_t valid = 0;  // bytes of whole records
  std::string bad_tail;   // what the bytes after them were, when not a torn append
};

// The document a file holds: its snapshot with every whole change record
// after it. Changes that waited for their dependencies when it was saved wait
// again. The saved history is not decoded here: the document decodes it when
// first needed and reports a damaged one then.
Result<Loaded> load_records(std::span<const std::uint8_t> bytes) {
  auto parsed = ZARN_TRY(parse(bytes));
  Document d = ZARN_TRY(Document::load(parsed.snapshot));
  ZARN_TRY(d.apply_changes(parsed.changes));
  return Loaded{std::move(d), parsed.valid_length, std::move(parsed.bad_tail)};
}

// Renames a file that does not read aside; a new document takes its place.
Result<void> set_aside(const fs::path& path, const std::string& problem, OpenReport& rep) {
  fs::path aside = aside_name(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return fail(io_error("cannot move aside damaged file", path, errno));
  }
  fsync_dir(path);
  rep.set_aside = aside;
  rep.message = "the document file " + path.string() + " could not be read (" + problem +
                "); it was moved to " + aside.string() + " and a new document was started";
  log::error(rep.message);
  return {};
}

// Says what was dropped from the end of a file that was read; damage (rather
// than an unfinished write) has the file as it was copied beside it first.
Result<void> report_tail(const fs::path& path, std::span<const std::uint8_t> bytes,
                         const Loaded& loaded, OpenReport& rep) {
  rep.dropped_tail_bytes = bytes.size() - loaded.valid;
  if (!loaded.bad_tail.empty()) {
    fs::path aside = ZARN_TRY(keep_copy(path, bytes));
    rep.set_aside = aside;
    rep.message = "the document file " + path.string() + " ended in " +
                  std::to_string(rep.dropped_tail_bytes) + " bytes that do not check out (" +
                  loaded.bad_tail + "); they were dropped and the whole file was copied to " +
                  aside.string();
    log::error(rep.message);
  } else if (rep.dropped_tail_bytes > 0) {
    rep.message = "the document file " + path.string() + " ended in an unfinished write; " +
                  std::to_string(rep.dropped_tail_bytes) + " bytes were dropped";
    log::warn(rep.message);
  }
  return {};
}

}  // namespace

// A new empty document, written out at once.
Result<DocumentFile> DocumentFile::start_new(const fs::path& path, FileLock lock) {
  auto impl = std::make_unique<Impl>(path, std::move(lock), Document());
  ZARN_TRY(impl->write_snapshot());
  ZARN_TRY(impl->attach());
  impl->written = impl->doc.change_count();
  return DocumentFile(std::move(impl));
}

// The loaded document, its file cut back to the whole records.
Result<DocumentFile> DocumentFile::resume(const fs::path& path, FileLock lock, Document doc,
                                          std::size_t valid, std::size_t size) {
  auto impl = std::make_unique<Impl>(path, std::move(lock), std::move(doc));
  ZARN_TRY(impl->attach());
  if (valid < size) {
    if (::ftruncate(impl->fd.get(), static_cast<off_t>(valid)) != 0 ||
        ::fsync(impl->fd.get()) != 0 || ::lseek(impl->fd.get(), 0, SEEK_END) < 0) {
      return fail(io_error("cannot drop the unfinished end of", path, errno));
    }
    impl->end = static_cast<off_t>(valid);
  }
  impl->written = impl->doc.change_count();
  return DocumentFile(std::move(impl));
}

Result<DocumentFile> DocumentFile::open(const fs::path& path, OpenReport* report) {
  OpenReport local_report;
  OpenReport& rep = report ? *report : local_report;
  rep = OpenReport{};
  FileLock lock = ZARN_TRY(FileLock::take(path, rep.in_use));
  // A temporary file left by a compaction that did not finish is never the
  // real file: the rename is the commit point.
  {
    fs::path tmp = path;
    tmp += ".tmp";
    ::unlink(tmp.c_str());
  }
  // Read without blocking: a FIFO, a device or a folder in the document's
  // place is no document; it is moved aside like a damaged file.
  auto bytes = read_regular_file(path);
  if (!bytes && bytes.error().code == FileErrc::missing) {
    rep.created = true;
    return start_new(path, std::move(lock));
  }
  if (!bytes && bytes.error().code == FileErrc::not_regular) {
    ZARN_TRY(set_aside(path, bytes.error().text(), rep));
    return start_new(path, std::move(lock));
  }
  if (!bytes) return fail(Errc::io, bytes.error().text());
  auto loaded = load_records(*bytes);
  if (!loaded) {
    ZARN_TRY(set_aside(path, loaded.error().text(), rep));
    return start_new(path, std::move(lock));
  }
  ZARN_TRY(report_tail(path, *bytes, *loaded, rep));
  return resume(path, std::move(lock), std::move(loaded->doc), loaded->valid, bytes->size());
}

Result<void> DocumentFile::save_changes() {
  auto& im = *impl_;
  // An append in flight ends first (a failed one is written again here).
  if (im.in_flight) (void)finish_save(true);
  im.ended.reset();
  im.doc.commit();
  if (im.written == im.doc.change_count()) return {};
  // A compaction that replaced the file but could not reopen it left no
  // descriptor: reopen before appending.
  if (!im.fd) ZARN_TRY(im.attach());
  auto fresh = im.doc.changes_from(im.written);
  const std::vector<std::uint8_t> buf = change_records(fresh);
  ZARN_TRY(append_at(im.fd.get(), im.end, buf, im.path));
  im.end += static_cast<off_t>(buf.size());
  im.written += fresh.size();
  return {};
}

bool DocumentFile::start_save() {
  auto& im = *impl_;
  if (im.in_flight || im.ended) return false;
  im.doc.commit();
  if (im.written == im.doc.change_count()) return false;
  if (!im.fd) {
    if (auto a = im.attach(); !a) {
      im.ended = fail(a.error());
      return true;
    }
  }
  auto fresh = im.doc.changes_from(im.written);
  AppendWriter::Job job{im.fd.get(), im.end, change_records(fresh), im.path};
  im.in_flight = Impl::InFlight{fresh.size(), job.bytes.size()};
  if (!im.writer) {
    im.writer = std::make_unique<AppendWriter>();
    if (im.wake) im.writer->set_wake(im.wake);
  }
  im.writer->start(std::move(job));
  return true;
}

std::optional<Result<void>> DocumentFile::finish_save(bool wait) {
  auto& im = *impl_;
  if (im.ended) {
    auto r = std::move(*im.ended);
    im.ended.reset();
    return r;
  }
  if (!im.in_flight) return std::nullopt;
  auto r = wait ? std::optional(im.writer->wait()) : im.writer->poll();
  if (!r) return std::nullopt;
  if (*r) {
    im.end += static_cast<off_t>(im.in_flight->bytes);
    im.written += im.in_flight->changes;
  }
  im.in_flight.reset();
  return r;
}

void DocumentFile::set_save_wake(std::function<void()> wake) {
  impl_->wake = std::move(wake);
  if (impl_->writer) impl_->writer->set_wake(impl_->wake);
}

bool DocumentFile::saving() const {
  return impl_->in_flight.has_value();
}

bool DocumentFile::all_saved() const {
  const auto& im = *impl_;
  return im.doc.pending_ops() == 0 && im.written == im.doc.change_count();
}

Result<void> DocumentFile::compact() {
  auto& im = *impl_;
  // The file is replaced: an append in flight ends first.
  if (im.in_flight) (void)finish_save(true);
  im.ended.reset();
  ZARN_TRY(im.write_snapshot());  // commits pending operations
  // The old descriptor names the replaced file: appends through it would be
  // lost. Without a new one, the next append opens the file again.
  im.fd.reset();
  ZARN_TRY(im.attach());
  im.written = im.doc.change_count();
  return {};
}

}  // namespace zarn::crdt
