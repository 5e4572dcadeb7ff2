#pragma once

// Atomic file writes: the file at the path holds either its old content or
// the whole new content, never a part of it, also after a crash.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace zarn_safewrite {

// `code` the system's error, `message` "could not <step> <path>: <reason>",
// for people.
using Error = zarn::CodedError<std::error_code>;

template <class T>
using Result = std::expected<T, Error>;

struct WriteOptions {
  // Permission bits of a new file (the process umask still applies). A file
  // that is replaced keeps its own permission bits.
  mode_t mode = 0666;
  // When false an existing file is never replaced: the write fails with
  // std::errc::file_exists.
  bool replace = true;
  // Mode for parent directories that have to be made (umask applies).
  mode_t dir_mode = 0777;
};

// Writes `bytes` as the whole content of `path`: missing parent directories
// are made, the bytes go to a temporary file in the same directory, which is
// flushed to disk and renamed over `path`; the directory is flushed too. On
// failure nothing is left behind but the directories made, and a file that
// was at `path` is untouched. A symbolic link at `path` is replaced, not
// followed.
Result<void> write_creating_parent(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes,
                                   const WriteOptions& options = {});
Result<void> write_creating_parent(const std::filesystem::path& path,
                                   std::span<const std::byte> bytes,
                                   const WriteOptions& options = {});
Result<void> write_creating_parent(const std::filesystem::path& path, std::string_view bytes,
                                   const WriteOptions& options = {});

}  // namespace zarn_safewrite
