/*
 * Opens paths with O_NONBLOCK so that nothing other than a regular file can make open wait. It
 * then checks the opened descriptor's type with fstat and clears O_NONBLOCK. read_regular_file
 * builds on this and reads to end of file into a buffer that doubles as needed, checking a byte
 * limit.
 */
#include "base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarn {

namespace {

std::unexpected<FileError> not_regular(const std::filesystem::path& path, mode_t mode) {
  return fail(FileErrc::not_regular,
              path.string() + " is " + file_kind_text(mode) + ", not a regular file");
}

std::unexpected<FileError> failed(const std::string& what, const std::filesystem::path& path,
                                  int e) {
  // ENOENT is the only errno mapped to missing; every other errno becomes io.
  return fail(e == ENOENT ? FileErrc::missing : FileErrc::io,
              "cannot " + what + " " + path.string() + ": " + std::strerror(e));
}

}  // namespace

std::string file_kind_text(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

std::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& path, int flags,
                                                     mode_t create_mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, create_mode));
  if (!fd) {
    const int e = errno;
    // A FIFO opened for writing with no reader, a folder opened for writing,
    // a device without its driver: say what stands there.
    struct stat st {};
    // stat follows links as open did. When the path is missing there is nothing to name, so the
    // plain error is kept.
    if (e != ENOENT && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return not_regular(path, st.st_mode);
    }
    return failed("open", path, e);
  }
  struct stat st {};
  // The type is checked on the descriptor, so it describes what was opened, not whatever the path
  // holds later.
  if (::fstat(fd.get(), &st) != 0) return failed("read", path, errno);
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return failed("open", path, errno);
  }
  return fd;
}

std::expected<std::vector<std::uint8_t>, FileError> read_regular_file(
    const std::filesystem::path& path, std::size_t limit) {
  const UniqueFd fd = ZARN_TRY(open_regular_file(path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("read", path, errno);
  const auto too_large = [&] {
    return fail(FileErrc::too_large,
                path.string() + " is larger than " + std::to_string(limit) + " bytes");
  };
  const auto size = static_cast<std::size_t>(st.st_size);
  if (limit != 0 && size > limit) return too_large();
  // The size is a hint: the file may grow or shrink while it is read.
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // With limit 100 and a file that grew from 60 bytes, the buffer fills at 61 and doubles to
      // 122, and reading fails once got reaches 122.
      if (limit != 0 && got > limit) return too_large();
      bytes.resize(bytes.size() * 2);
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (limit != 0 && got > limit) return too_large();
  bytes.resize(got);
  return bytes;
}

}  // namespace zarn
