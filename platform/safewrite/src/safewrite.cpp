#include "safewrite/safewrite.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/unique_fd.hpp"

namespace zarn_safewrite {
namespace {

namespace fs = std::filesystem;

Error error_from(int err, std::string_view step, const fs::path& path) {
  std::error_code code(err, std::generic_category());
  return Error{code,
               "could not " + std::string(step) + " " + path.string() + ": " + code.message()};
}

// Makes the missing directories of `dir` one by one, so that each keeps the
// requested mode.
std::expected<void, Error> make_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(error_from(ENOTDIR, "create directory", dir));
  }
  if (errno != ENOENT) return fail(error_from(errno, "create directory", dir));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = make_dirs(dir.parent_path(), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(error_from(errno, "create directory", dir));
  }
  return {};
}

std::expected<void, Error> write_all(int fd, const std::uint8_t* data, std::size_t size,
                                     const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_from(errno, "write", path));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Renames without replacing; falls back to link + unlink where the file
// system lacks that kind of rename.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::expected<void, Error> write_impl(const fs::path& path, const std::uint8_t* data,
                                      std::size_t size, const WriteOptions& options) {
  if (path.empty() || !path.has_filename()) {
    return fail(error_from(EINVAL, "write", path));
  }
  fs::path dir = path.parent_path();
  if (auto r = make_dirs(dir, options.dir_mode); !r) return r;

  mode_t mode = options.mode;
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!options.replace) return fail(error_from(EEXIST, "create", path));
    if (S_ISDIR(existing.st_mode)) return fail(error_from(EISDIR, "write", path));
    if (S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;
  }

  // A temporary name beside the target, so that the rename stays on one
  // file system; O_EXCL makes sure it is ours alone.
  fs::path temp;
  zarn::UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    const auto suffix = zarn::random_array<8>();
    temp = dir / ("." + path.filename().string() + ".tmp-" + zarn::hex_lower(suffix));
    file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!file && errno != EEXIST) return fail(error_from(errno, "create", temp));
  }
  if (!file) return fail(error_from(EEXIST, "create", temp));
  // From here on a failure also removes the temporary file.
  auto fail_unlinking = [&temp](Error e) {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };

  // The mode asked for at open was reduced by the umask; a replaced file
  // keeps exactly the bits it had.
  if (existing.st_mode != 0 && S_ISREG(existing.st_mode) && ::fchmod(file.get(), mode) != 0) {
    return fail_unlinking(error_from(errno, "set the mode of", temp));
  }
  if (auto r = write_all(file.get(), data, size, temp); !r) return fail_unlinking(r.error());
  if (::fsync(file.get()) != 0) return fail_unlinking(error_from(errno, "flush", temp));
  if (int err = file.close(); err != 0) return fail_unlinking(error_from(err, "close", temp));

  if (options.replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      return fail_unlinking(error_from(errno, "rename to", path));
    }
  } else if (int err = rename_no_replace(temp, path); err != 0) {
    return fail_unlinking(error_from(err, "create", path));
  }

  // Flush the directory so that the new name survives a crash as well.
  const zarn::UniqueFd d(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
  return {};
}

}  // namespace

Result<void> write_creating_parent(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes,
                                   const WriteOptions& options) {
  return write_impl(path, bytes.data(), bytes.size(), options);
}

Result<void> write_creating_parent(const std::filesystem::path& path,
                                   std::span<const std::byte> bytes, const WriteOptions& options) {
  return write_impl(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                    options);
}

Result<void> write_creating_parent(const std::filesystem::path& path, std::string_view bytes,
                                   const WriteOptions& options) {
  return write_impl(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                    options);
}

}  // namespace zarn_safewrite
