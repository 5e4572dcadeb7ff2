#pragma once

// The document's saved file: a compacted snapshot followed by each committed
// change appended with its length and a checksum. Opening drops a torn tail;
// after a damaged change record (or junk a power loss left at the end) the
// whole records before it are kept and the file as it was is copied aside; a
// damaged header or snapshot, or an unknown version, has the file renamed
// aside and reported, never overwritten. The saved history is decoded when
// first needed (see Document::check_history), not at open: a damaged one is
// reported by the calls that need it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "crdt/document.hpp"

namespace zarn::crdt {

struct OpenReport {
  bool created = false;                            // no file existed; a new document was made
  std::size_t dropped_tail_bytes = 0;              // bytes after the last whole record, dropped
  std::optional<std::filesystem::path> set_aside;  // where a bad file was moved or copied
  std::string message;                             // what happened, for the log; empty when clean
  bool in_use = false;  // the open failed: another process has the file open
};

class FileLock;

class DocumentFile {
 public:
  // Opens (or creates) the file and loads its document. A damaged file or one
  // of an unknown version, or anything but a regular file in its place (a
  // FIFO, a device, a folder: never waited on), is renamed to
  // "<name>.damaged-<UTC time>", reported in `report` (and the log), and a new
  // empty document is started. A second open of the same path while this one
  // lives fails at once ("in use by another process", `report->in_use`); the
  // lock is held on "<name>.lock".
  static Result<DocumentFile> open(const std::filesystem::path& path, OpenReport* report = nullptr);

  DocumentFile(DocumentFile&&) noexcept;
  DocumentFile& operator=(DocumentFile&&) noexcept;
  ~DocumentFile();

  Document& doc();
  const Document& doc() const;
  const std::filesystem::path& path() const;

  // Commits pending operations and appends every change not yet in the file,
  // then fsyncs. Costs time in proportion to the new changes. A failed append
  // leaves nothing of itself in the file and counts nothing as saved: the
  // next call writes the same changes again.
  Result<void> save_changes();
  // The same in two halves, so that the wait for the disk holds no frame:
  // start_save commits and makes the records of the changes not yet in the
  // file (in time proportional to them) and hands them to the file's writer
  // thread, which appends and syncs them; finish_save takes the result once
  // the append has ended (with `wait`, waits for it), and only then counts
  // the changes as saved. One append is in flight at a time: start_save
  // starts none while one is (it says whether it started one). A failed
  // append counts nothing as saved, as above. save_changes, compact and the
  // destructor let an append in flight end first.
  bool start_save();
  std::optional<Result<void>> finish_save(bool wait = false);
  // Whether an append is in flight.
  bool saving() const;
  // Called on the writer thread when an append has ended (to wake the loop
  // that takes its result); keep it short.
  void set_save_wake(std::function<void()> wake);
  // Whether the file holds every change and operation of the document.
  bool all_saved() const;
  // Rewrites the file as one snapshot through a temporary file, fsync and rename.
  Result<void> compact();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  explicit DocumentFile(std::unique_ptr<Impl> impl);
  static Result<DocumentFile> start_new(const std::filesystem::path& path, FileLock lock);
  static Result<DocumentFile> resume(const std::filesystem::path& path, FileLock lock, Document doc,
                                     std::size_t valid, std::size_t size);
};

}  // namespace zarn::crdt
