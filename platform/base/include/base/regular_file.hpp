#pragma once

// Opening files that must be regular files, without ever blocking: a FIFO, a
// device, a socket or a folder put in a file's place is refused with a text
// that names what was found, rather than waited on (opening a FIFO waits for
// the other end for ever).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace zarn {

enum class FileErrc : std::uint8_t {
  missing,      // nothing at the path
  not_regular,  // something other than a regular file at the path
  too_large,    // larger than the caller's limit
  io,           // opening or reading failed otherwise
};

using FileError = CodedError<FileErrc>;

// What a file's type is, in words: "a FIFO", "a folder", "a device", "a
// socket", "a symbolic link", "a regular file".
std::string file_kind_text(mode_t mode);

// Opens `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT and
// the like), never blocking, and answers only a regular file; symbolic links
// are followed. The descriptor is close-on-exec and blocking again (for a
// regular file the flag makes no difference).
std::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& path, int flags,
                                                     mode_t create_mode = 0644);

// The whole content of the regular file at `path`; `limit` (0: none) is the
// most bytes the caller takes.
std::expected<std::vector<std::uint8_t>, FileError> read_regular_file(
    const std::filesystem::path& path, std::size_t limit = 0);

}  // namespace zarn
