#pragma once

// For tests and benchmarks: a fresh directory under the system's temporary
// directory, removed with everything in it when the object goes.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fatal.hpp"

namespace zarn::testing {

class TempDir {
 public:
  // The name is "<prefix>-XXXXXX" with the X's made unique.
  explicit TempDir(std::string_view prefix = "zarn-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) zarn::fatal("mkdtemp", pattern);
    path_ = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    // A test may have locked a folder inside (to check a failure): open
    // everything to the owner again and retry.
    const auto open = [](const fs::path& p) {
      std::error_code ignored;
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ignored);
    };
    open(path_);
    ec.clear();
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) open(it->path());
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zarn::testing
