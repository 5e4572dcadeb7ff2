/*
 * Exercises the host identity loader and creator against real files in a temporary directory. A
 * captured log sink lets each test check that the key's text never shows up in error messages, log
 * lines or printed output. SetUp clears earlier captured lines and installs the sink, and TearDown
 * removes it, so every test sees only its own log. Files come from write(), which always targets
 * one fixed name and truncates it, so each call replaces the content before. The tests cover
 * parsing, the error kind for each missing or malformed file, one-time private creation, and how
 * the default path follows the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "hostid/hostid.hpp"

namespace fs = std::filesystem;
using zarn_hostid::Errc;
namespace hostid_unix = zarn_hostid::unix;

namespace {

// A key whose text is easy to find anywhere it might leak.
constexpr const char* kKeyHex = "c0ffee00112233445566778899aabbccddeeff00112233445566778899abcdef";

// Filled by capture() while the fixture's sink is installed; it is global because capture is a
// free function with no state of its own.
std::vector<std::string> g_log;
void capture(zarn::log::Level, std::string_view line) {
  g_log.emplace_back(line);
}

class HostId : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    zarn::log::set_sink(&capture);
  }
  void TearDown() override { zarn::log::set_sink(nullptr); }
  // Every call writes the same file name, so successive calls in one test overwrite each other.
  // chmod runs after the write so the requested mode holds whatever mode the file had before.
  fs::path write(const std::string& content, mode_t mode = 0600) {
    auto p = dir_ / "host-identity";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Only the permission bits are kept so comparisons with 0600 or 0700 ignore the file type bits;
  // st starts zeroed and stat's result is not checked, so a failed stat reads as mode 0.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Both the full hex text and its first six characters are searched, so a message that quotes
  // only a prefix of the key also fails.
  void expect_no_leak(const std::string& text) {
    EXPECT_EQ(text.find(kKeyHex), std::string::npos) << text;
    EXPECT_EQ(text.find("c0ffee"), std::string::npos) << text;
  }

  // temp_ is declared before dir_ so it is constructed first; dir_'s initializer reads
  // temp_.path().
  zarn::testing::TempDir temp_{"hostid"};
  const fs::path dir_ = temp_.path();
};

}  // namespace

TEST_F(HostId, LoadsNameAndKeyFromTheFile) {
  // The content mixes a comment line, CRLF endings, spaces around the name and an unknown key, so
  // the loader must trim the name and skip lines it does not know.
  auto p = write(std::string("# made by hand\r\nname=  Lena Brook \r\nkey=") + kKeyHex +
                 "\r\nfuture=ignored\r\n");
  auto id = hostid_unix::load_from(p);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(id->name, "Lena Brook");
  // Bytes at both ends are checked, so the hex pairs must decode in order into the 32-byte key.
  EXPECT_EQ(id->key[0], 0xc0);
  EXPECT_EQ(id->key[1], 0xff);
  EXPECT_EQ(id->key[31], 0xef);

  // Upper-case digits and an empty name are fine too.
  std::string upper = kKeyHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Here the key comes before the name and the name is empty, so field order does not matter and
  // an empty name is a valid value.
  auto same = hostid_unix::load_from(write("key=" + upper + "\nname=\n"));
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(same->name, "");
  EXPECT_EQ(same->key, id->key);
}

TEST_F(HostId, MissingOrMalformedFilesFailWithoutQuotingTheKey) {
  auto missing = hostid_unix::load_from(dir_ / "nothing-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, Errc::not_found);
  // A missing file must fail with not_found and must not be created as a side effect.
  EXPECT_FALSE(fs::exists(dir_ / "nothing-here"));  // loading never creates it

  std::string key = kKeyHex;
  struct Case {
    const char* what;
    std::string content;
    Errc kind;
  };
  // The short key has 62 hex digits and the long one 66, so exactly 64 digits are required; the
  // huge case has a valid key but a 20000-byte name.
  const Case cases[] = {
      {"empty", "", Errc::malformed},
      {"no key", "name=Lena\n", Errc::malformed},
      {"no name", "key=" + key + "\n", Errc::malformed},
      {"short key", "name=Lena\nkey=" + key.substr(0, 62) + "\n", Errc::malformed},
      {"long key", "name=Lena\nkey=" + key + "00\n", Errc::malformed},
      {"non-hex key", "name=Lena\nkey=" + key.substr(0, 63) + "g\n", Errc::malformed},
      {"key twice", "name=Lena\nkey=" + key + "\nkey=" + key + "\n", Errc::malformed},
      {"not name=value", "name=Lena\n" + key + "\n", Errc::malformed},
      {"huge", "name=" + std::string(20000, 'x') + "\nkey=" + key + "\n", Errc::malformed},
  };
  for (const auto& c : cases) {
    auto r = hostid_unix::load_from(write(c.content));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code, c.kind) << c.what;
    EXPECT_FALSE(r.error().message.empty()) << c.what;
    expect_no_leak(r.error().message);
  }
  // A directory path fails as unreadable, not not_found, so the two kinds stay distinct.
  auto dir = hostid_unix::load_from(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().code, Errc::unreadable);
  for (const auto& line : g_log) expect_no_leak(line);
}

TEST_F(HostId, KeyNeverShowsInDebugOutputOrLogs) {
  // A file others can read still loads, with a warning that names only the path.
  auto id = hostid_unix::load_from(write(std::string("name=Lena\nkey=") + kKeyHex + "\n", 0644));
  ASSERT_TRUE(id.has_value());
  ASSERT_FALSE(g_log.empty());
  for (const auto& line : g_log) expect_no_leak(line);

  std::ostringstream out;
  out << *id << " " << id->key;
  expect_no_leak(out.str());
  EXPECT_NE(out.str().find("Lena"), std::string::npos);
  expect_no_leak(::testing::PrintToString(*id));
  expect_no_leak(::testing::PrintToString(id->key));
  expect_no_leak(id->debug_string());
}

TEST_F(HostId, CreateWritesAPrivateFileOnceAndLoadGivesItBack) {
  // The two directory levels below the temp directory do not exist yet, so create_at must make
  // them, and the parent must end up 0700.
  auto path = dir_ / "config" / "zarn" / "host-identity";
  auto made = hostid_unix::create_at(path, "Lena Brook");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_NE(made->key, zarn_hostid::SecretKey());

  auto loaded = hostid_unix::load_from(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->name, "Lena Brook");
  EXPECT_EQ(loaded->key, made->key);

  // A second create never replaces the identity.
  std::string before = read(path);
  // A second create_at on an existing file must fail with exists and leave its bytes unchanged,
  // compared with the text read just before.
  auto again = hostid_unix::create_at(path, "Someone Else");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, Errc::exists);
  EXPECT_EQ(read(path), before);

  // Two identities get different keys.
  auto other = hostid_unix::create_at(dir_ / "other", "Lena Brook");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->key, made->key);

  // Names holding a newline, a tab or a NUL byte must be refused with invalid_name before anything
  // is written, so no file appears.
  for (std::string bad :
       {std::string("two\nlines"), std::string("tab\there"), std::string(1, '\0')}) {
    auto r = hostid_unix::create_at(dir_ / "bad", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Errc::invalid_name);
    EXPECT_FALSE(fs::exists(dir_ / "bad"));
  }
  for (const auto& line : g_log) expect_no_leak(line);
}

TEST_F(HostId, DefaultPathFollowsTheUsersConfigDirectory) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // The values are copied into strings before setenv runs, because the pointers getenv returned
  // need not stay valid after the environment changes; each variable is restored only if it was
  // set to begin with.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";

  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  // With an absolute XDG_CONFIG_HOME the default path is that directory plus zarn/host-identity,
  // and load() and create() both use it.
  EXPECT_EQ(zarn_hostid::default_path(), dir_ / "zarn" / "host-identity");
  EXPECT_EQ(hostid_unix::load().error().code, Errc::not_found);
  ASSERT_TRUE(hostid_unix::create("Lena").has_value());
  auto loaded = hostid_unix::load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->name, "Lena");

  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/lena", 1);
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME plus .config.
  EXPECT_EQ(zarn_hostid::default_path(), fs::path("/home/lena/.config/zarn/host-identity"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(zarn_hostid::default_path(), std::nullopt);
  // With neither variable set there is no default path, and load() reports no_config_dir rather
  // than not_found.
  EXPECT_EQ(hostid_unix::load().error().code, Errc::no_config_dir);

  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}
