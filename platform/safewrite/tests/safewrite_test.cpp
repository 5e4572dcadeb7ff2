/*
 * Exercises write_creating_parent in a fresh temporary folder per test: large and empty writes
 * with missing parent folders, replacing an existing file, the mode and no-replace options, and
 * failures from bad paths and a file size limit. Each test checks the bytes with read, the
 * permission bits with mode_of, and the folder's full listing with entries, so a leftover
 * temporary file fails the test.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "safewrite/safewrite.hpp"

namespace fs = std::filesystem;
using zarn_safewrite::write_creating_parent;
using zarn_safewrite::WriteOptions;

namespace {

class SafeWrite : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as raw bytes through the stream buffer, with no newline translation.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Every entry below the test folder, to prove no temporary file is left.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      // Relative, sorted names keep the comparison independent of where the temporary folder lives
      // and of the order the walk visits entries.
      out.push_back(fs::relative(e.path(), dir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The stat result is not checked, so a missing file reads as mode 0.
    return st.st_mode & 07777;
  }

  // temp_ must be declared before dir_: members are initialised in declaration order, and dir_ is
  // taken from temp_'s path.
  zarn::testing::TempDir temp_{"safewrite"};
  const fs::path dir_ = temp_.path();
};

}  // namespace

TEST_F(SafeWrite, WritesTheWholeFileMakingMissingParents) {
  // An odd size that no power-of-two buffer divides; the fixed seed gives the same bytes on every
  // run.
  std::vector<std::uint8_t> big(3 * 1024 * 1024 + 17);
  std::mt19937 rng(1);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());
  auto path = dir_ / "a" / "b" / "shot.png";
  auto r = write_creating_parent(path, big);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto back = read(path);
  ASSERT_EQ(back.size(), big.size());
  EXPECT_TRUE(
      std::equal(big.begin(), big.end(), reinterpret_cast<const std::uint8_t*>(back.data())));
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "a/b", "a/b/shot.png"}));

  ASSERT_TRUE(write_creating_parent(dir_ / "empty", std::string_view()).has_value());
  EXPECT_EQ(read(dir_ / "empty"), "");
}

TEST_F(SafeWrite, ReplacesAnExistingFileKeepingItsMode) {
  auto path = dir_ / "state.json";
  ASSERT_TRUE(write_creating_parent(path, std::string_view("old old old")).has_value());
  // The mode changes after the first write, so only carrying over the existing file's mode can
  // leave 0640 after the second.
  fs::permissions(path, fs::perms(0640));
  ASSERT_TRUE(write_creating_parent(path, std::string_view("new")).has_value());
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"state.json"}));
}

TEST_F(SafeWrite, NewFileGetsTheRequestedModeAndNoReplaceKeepsTheOldFile) {
  auto path = dir_ / "secret";
  WriteOptions opts;
  opts.mode = 0600;
  opts.replace = false;
  ASSERT_TRUE(write_creating_parent(path, std::string_view("first"), opts).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  auto again = write_creating_parent(path, std::string_view("second"), opts);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(read(path), "first");
  EXPECT_EQ(entries(), (std::vector<std::string>{"secret"}));
}

TEST_F(SafeWrite, FailuresLeaveTheOldContentAndNoTemporaryFile) {
  ASSERT_TRUE(write_creating_parent(dir_ / "file", std::string_view("x")).has_value());
  fs::create_directory(dir_ / "folder");

  struct Case {
    fs::path path;
    std::errc code;
  };
  // Paths that cannot be written: below a regular file, onto a folder, empty, and ending in a
  // separator.
  for (const Case& c : {Case{dir_ / "file" / "below", std::errc::not_a_directory},
                        Case{dir_ / "folder", std::errc::is_a_directory},
                        Case{fs::path(), std::errc::invalid_argument},
                        Case{dir_ / "folder" / "", std::errc::invalid_argument}}) {
    auto r = write_creating_parent(c.path, std::string_view("data"));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.path << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }

  // A write cut short (as on a full disk) leaves the old file as it was.
  ASSERT_TRUE(write_creating_parent(dir_ / "doc", std::string_view("kept")).has_value());
  // A 4096-byte size limit makes the 10000-byte write fail partway; with SIGXFSZ ignored the write
  // fails with EFBIG instead of ending the process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = write_creating_parent(dir_ / "doc", std::string(10000, 'z'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, std::errc::file_too_large);
  EXPECT_NE(r.error().message.find("could not write"), std::string::npos) << r.error().message;
  EXPECT_EQ(read(dir_ / "doc"), "kept");
  // Only the three names this test made remain, so the cut-short write left no temporary file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"doc", "file", "folder"}));
}
