/*
 * Tests load_local_identity, which chooses the local person's id, name and colour from the sources
 * in an IdentitySources. The tests show this order: a host identity first, then a "peer-id" file
 * in the data directory, then the user and host names, and finally a fresh random id. Sources are
 * injected as lambdas and a hostname file path, while EnvGuard sets environment variables for one
 * test and restores them afterwards. Further tests cover data_dir and its fallbacks, the name,
 * initials, hash and colour helpers, and the default sources reading a host identity file.
 */
#include "doc/identity.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "base/testing/temp_dir.hpp"

using namespace chat;
namespace fs = std::filesystem;

namespace {

// Sets and unsets environment variables for one test and restores them after.
class EnvGuard {
 public:
  // A null value unsets the variable. The value from before the first change is saved first, so
  // the destructor restores it however many times set is called.
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  // Restores every touched variable, unsetting those that were unset before the test.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Records only on the first call for a name, so later set calls cannot overwrite the saved
  // original.
  void remember(const char* name) {
    if (saved_.count(name) != 0) return;
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

using zarn::testing::TempDir;

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view s) {
  std::ofstream(p) << s;
}

bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The default hostname file path does not exist, so the host name comes only from HOSTNAME unless
// a test passes a file.
IdentitySources sources(std::optional<HostIdentity> host, std::optional<fs::path> dir,
                        fs::path hostname_file = "/nonexistent/hostname") {
  IdentitySources s;
  s.host_identity = [host] { return host; };
  s.data_dir = [dir] { return dir; };
  s.hostname_file = std::move(hostname_file);
  return s;
}

// The key bytes are 0 to 31. The expected id is u_ followed by the first eight bytes in hex, and
// the colour is color_index over all 32 bytes. The host name is trimmed, and a blank one falls
// back to a name built from USER.
TEST(Identity, FromHostIdentity) {
  EnvGuard env;
  env.set("USER", "john.doe");
  HostIdentity host;
  for (std::size_t i = 0; i < host.key.size(); ++i) host.key[i] = static_cast<std::uint8_t>(i);
  host.name = "  Alice Smith \n";
  TempDir dir;
  const LocalPerson p = load_local_identity(sources(host, dir.path()));
  EXPECT_EQ(p.id, "u_0001020304050607");
  EXPECT_EQ(p.name, "Alice Smith");
  EXPECT_EQ(p.color,
            color_index(std::string_view(reinterpret_cast<const char*>(host.key.data()), 32)));
  EXPECT_FALSE(fs::exists(dir.path() / "peer-id")) << "no peer-id with a host identity";

  host.name = "   ";
  EXPECT_EQ(load_local_identity(sources(host, dir.path())).name, "John Doe");
}

// The peer-id file is read with its trailing newline trimmed. USER gives the name, with separators
// turned into spaces and each word capitalized, and the colour comes from the id.
TEST(Identity, PeerIdFileInDataDirectory) {
  EnvGuard env;
  env.set("USER", "mary_ann-lee");
  TempDir dir;
  write_file(dir.path() / "peer-id", "u_abc123\n");
  const LocalPerson p = load_local_identity(sources(std::nullopt, dir.path()));
  EXPECT_EQ(p.id, "u_abc123");
  EXPECT_EQ(p.name, "Mary Ann Lee");
  EXPECT_EQ(p.color, color_index("u_abc123"));
}

// With no file, and a data directory that does not exist yet, a new id is made and saved. It is u_
// plus 32 lowercase hex digits, 34 characters in all, and index 14 holds the UUID version digit 4.
// The nested directories are created, and the saved id is reused on the next load.
TEST(Identity, PeerIdMadeWhenMissingAndKept) {
  EnvGuard env;
  TempDir dir;
  const fs::path nested = dir.path() / "a" / "b";
  const LocalPerson first = load_local_identity(sources(std::nullopt, nested));
  ASSERT_EQ(first.id.size(), 34u);
  EXPECT_TRUE(first.id.starts_with("u_"));
  EXPECT_TRUE(is_lower_hex(first.id.substr(2)));
  EXPECT_EQ(first.id[2 + 12], '4') << "version-4 UUID";
  EXPECT_EQ(read_file(nested / "peer-id"), first.id);
  EXPECT_EQ(load_local_identity(sources(std::nullopt, nested)).id, first.id);
}

// The files beside "peer-id" whose names start with "peer-id.invalid-".
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("peer-id.invalid-")) out.push_back(e.path());
  }
  return out;
}

// Each unusable content is moved unchanged to a file whose name starts with "peer-id.invalid-"
// before the new id is written. The cases are a space, 5000 characters, a control byte, and raw
// high bytes. A second load keeps the new id and sets nothing more aside.
TEST(Identity, UnusablePeerIdIsSetAsideBeforeANewOneIsWritten) {
  EnvGuard env;
  for (const std::string& bad : {std::string("u_a b"), std::string(5000, 'a'),
                                 std::string("u_\x01"), std::string("\xff\xfe")}) {
    TempDir dir;
    write_file(dir.path() / "peer-id", bad);
    const LocalPerson p = load_local_identity(sources(std::nullopt, dir.path()));
    EXPECT_EQ(p.id.size(), 34u);
    EXPECT_EQ(read_file(dir.path() / "peer-id"), p.id);
    const auto aside = set_aside_files(dir.path());
    ASSERT_EQ(aside.size(), 1u) << bad.size();
    EXPECT_EQ(read_file(aside[0]), bad) << "the old content is kept unchanged";
    // The next start keeps the new id and sets nothing more aside.
    EXPECT_EQ(load_local_identity(sources(std::nullopt, dir.path())).id, p.id);
    EXPECT_EQ(set_aside_files(dir.path()).size(), 1u);
  }
  // A file of white space only holds nothing worth keeping: it is replaced.
  TempDir dir;
  write_file(dir.path() / "peer-id", "  \n");
  const LocalPerson p = load_local_identity(sources(std::nullopt, dir.path()));
  EXPECT_EQ(read_file(dir.path() / "peer-id"), p.id);
  EXPECT_TRUE(set_aside_files(dir.path()).empty());
}

// Anything but a regular file at "peer-id" is read without blocking and set
// aside like an unusable id; a copy that may not write to the data directory
// (another copy holds it) reads a good id but never makes, replaces or sets
// aside one.
TEST(Identity, PeerIdThatIsNoFileOrMayNotBeWritten) {
  EnvGuard env;
  ::alarm(60);  // an open that blocks ends the test program instead of hanging it
  // A named pipe, then a directory, sits at "peer-id". Each must be set aside and replaced by a
  // regular file holding the new id.
  for (const bool folder : {false, true}) {
    TempDir dir;
    const fs::path file = dir.path() / "peer-id";
    if (folder) {
      fs::create_directories(file / "keep");
    } else {
      // A FIFO with no writer would block a plain open, which is why the alarm above is set.
      ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    }
    const LocalPerson p = load_local_identity(sources(std::nullopt, dir.path()));
    EXPECT_EQ(p.id.size(), 34u);
    EXPECT_EQ(read_file(file), p.id);
    EXPECT_EQ(set_aside_files(dir.path()).size(), 1u);
  }
  ::alarm(0);

  // With may_write false an id is still given, but no file is created. An unusable file is left as
  // it is with nothing set aside, while a good id already in the file is used.
  TempDir dir;
  IdentitySources reader = sources(std::nullopt, dir.path());
  reader.may_write = false;
  const LocalPerson guest = load_local_identity(reader);
  EXPECT_EQ(guest.id.size(), 34u);
  EXPECT_FALSE(fs::exists(dir.path() / "peer-id"));
  write_file(dir.path() / "peer-id", "u_a b");
  (void)load_local_identity(reader);
  EXPECT_EQ(read_file(dir.path() / "peer-id"), "u_a b");
  EXPECT_TRUE(set_aside_files(dir.path()).empty());
  write_file(dir.path() / "peer-id", "u_owner");
  EXPECT_EQ(load_local_identity(reader).id, "u_owner");
}

// The data directory cannot be created, yet load_local_identity still returns a 34-character id.
TEST(Identity, UnwritableDataDirectoryStillGivesAnId) {
  EnvGuard env;
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // A data directory below a regular file can be neither made nor written.
  const LocalPerson p = load_local_identity(sources(std::nullopt, dir.path() / "file" / "sub"));
  EXPECT_EQ(p.id.size(), 34u);
}

// Without a host identity or a data directory, the id is u_ plus fnv1a64 of "user@host" as 16
// zero-padded hex digits, so the same names give the same id. USERNAME is used when USER is unset,
// and the hostname file when HOSTNAME is unset, with the file's surrounding spaces and newline
// trimmed.
TEST(Identity, FromUserAndHostNames) {
  EnvGuard env;
  env.set("USER", "alice");
  env.set("USERNAME", nullptr);
  env.set("HOSTNAME", "box");
  const LocalPerson a = load_local_identity(sources(std::nullopt, std::nullopt));
  // Room for u_, 16 hex digits and the terminator.
  char want[32];
  std::snprintf(want, sizeof want, "u_%016llx",
                static_cast<unsigned long long>(fnv1a64("alice@box")));
  EXPECT_EQ(a.id, want);
  EXPECT_EQ(load_local_identity(sources(std::nullopt, std::nullopt)).id, a.id);
  EXPECT_EQ(a.name, "Alice");

  // The host name from the file when HOSTNAME is not set.
  TempDir dir;
  write_file(dir.path() / "hostname", "  filehost\n");
  env.set("HOSTNAME", nullptr);
  env.set("USER", nullptr);
  env.set("USERNAME", "bob");
  const LocalPerson b =
      load_local_identity(sources(std::nullopt, std::nullopt, dir.path() / "hostname"));
  std::snprintf(want, sizeof want, "u_%016llx",
                static_cast<unsigned long long>(fnv1a64("bob@filehost")));
  EXPECT_EQ(b.id, want);
}

// With no user or host name, every load gives a different random id and the name "You".
TEST(Identity, NothingAtAllGivesANewRandomIdEachStart) {
  EnvGuard env;
  env.set("USER", nullptr);
  env.set("USERNAME", nullptr);
  env.set("HOSTNAME", nullptr);
  const LocalPerson a = load_local_identity(sources(std::nullopt, std::nullopt));
  const LocalPerson b = load_local_identity(sources(std::nullopt, std::nullopt));
  EXPECT_EQ(a.id.size(), 34u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.name, "You");
}

// The chat data variable wins even when it is empty, giving an empty path. Otherwise
// XDG_DATA_HOME/zarn-chat is used, then HOME/.local/share/zarn-chat. An unset or empty HOME falls
// back to the current user's password database entry.
TEST(DataDir, EnvironmentAndFallbacks) {
  EnvGuard env;
  env.set("ZARN_CHAT_DATA", "/tmp/x");
  EXPECT_EQ(data_dir(), fs::path("/tmp/x"));
  EXPECT_EQ(workspace_doc_path(*data_dir()), fs::path("/tmp/x/workspace.crdt"));
  env.set("ZARN_CHAT_DATA", "");
  EXPECT_EQ(data_dir(), fs::path(""));
  env.set("ZARN_CHAT_DATA", nullptr);
  env.set("XDG_DATA_HOME", "/xdg");
  env.set("HOME", "/home/h");
  EXPECT_EQ(data_dir(), fs::path("/xdg/zarn-chat"));
  env.set("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(data_dir(), fs::path("/home/h/.local/share/zarn-chat"));
  // Without HOME the home directory comes from the password database.
  env.set("HOME", nullptr);
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(data_dir(), fs::path(pw->pw_dir) / ".local/share/zarn-chat");
  env.set("HOME", "");
  EXPECT_EQ(data_dir(), fs::path(pw->pw_dir) / ".local/share/zarn-chat");
}

// Dots, underscores and hyphens become spaces, and each word is capitalized. A name made only of
// separators or spaces gives "You", and one case expects two capital letters from a single
// character. A USER value that is not UTF-8 falls back to USERNAME, while capitalize_words itself
// passes the bad byte through.
TEST(Names, LocalUserName) {
  EnvGuard env;
  const std::pair<const char*, const char*> cases[] = {
      {"john.doe", "John Doe"}, {"mary_ann-lee", "Mary Ann Lee"}, {"___", "You"}, {"  ", "You"},
      {"\u00dfen", "SSen"},     {"\u00e9lise", "\u00c9lise"},
  };
  env.set("USERNAME", "fallback");
  for (const auto& [user, want] : cases) {
    env.set("USER", user);
    EXPECT_EQ(local_user_name(), want) << user;
  }
  env.set("USER", nullptr);
  EXPECT_EQ(local_user_name(), "Fallback");
  env.set("USER", "bad\xf0");
  EXPECT_EQ(local_user_name(), "Fallback") << "USER that is not UTF-8 is passed over";
  EXPECT_EQ(capitalize_words("x.\xf0"), "x \xf0");
  env.set("USERNAME", nullptr);
  EXPECT_EQ(local_user_name(), "You");
}

// Pins exact outputs, so any change to fnv1a64 or color_index shows up here. Both feed the ids and
// colours above.
TEST(Hash, FnvAndColour) {
  EXPECT_EQ(color_index("u_me"), 7u);
  EXPECT_EQ(color_index(""), 5u);
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

// The placeholder is u_me, "You", initials "ZU" and colour 0. Initials fall back to "Y" when a
// name has no letters, and a two-word name gives the first letter of each word in capitals.
TEST(Names, PlaceholderAndInitialsFallback) {
  EXPECT_EQ(local_person_placeholder(), (LocalPerson{"u_me", "You", "ZU", 0}));
  EXPECT_EQ(initials_for(""), "Y");
  EXPECT_EQ(initials_for("!! ??"), "Y");
  EXPECT_EQ(initials_for("ada lovelace"), "AL");
}

}  // namespace

#include "base/sha256.hpp"
#include "hostid/hostid.hpp"

namespace {

// Uses the default sources, with XDG_CONFIG_HOME pointing at a temporary directory where a host
// identity is created. The expected id is u_ plus the first eight bytes of the key's SHA-256 in
// hex, checked to differ from the raw key bytes. The colour uses all 32 digest bytes, and no
// peer-id is written.
TEST(Identity, FromTheHostIdentityFileWithoutExposingTheKey) {
  EnvGuard env;
  TempDir config;
  TempDir data;
  env.set("XDG_CONFIG_HOME", config.path().c_str());
  env.set("ZARN_CHAT_DATA", data.path().c_str());
  auto created = zarn_hostid::unix::create("Host Person");
  ASSERT_TRUE(created) << created.error().message;

  const LocalPerson p = load_local_identity();
  const auto digest = zarn::sha256(created->key.bytes());
  // Room for u_, 16 hex digits and the terminator.
  char want[19];
  std::snprintf(want, sizeof want, "u_%02x%02x%02x%02x%02x%02x%02x%02x", digest[0], digest[1],
                digest[2], digest[3], digest[4], digest[5], digest[6], digest[7]);
  EXPECT_EQ(p.id, want);
  char raw[19];
  const auto& k = created->key.bytes();
  std::snprintf(raw, sizeof raw, "u_%02x%02x%02x%02x%02x%02x%02x%02x", k[0], k[1], k[2], k[3], k[4],
                k[5], k[6], k[7]);
  EXPECT_NE(p.id, raw) << "no key bytes in the public id";
  EXPECT_EQ(p.name, "Host Person");
  EXPECT_EQ(p.color,
            color_index(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "peer-id"));
}

// The fresh config directory holds no host identity, so the default sources make a peer-id in the
// data directory and save it there.
TEST(Identity, DefaultSourcesFallBackToPeerIdWithoutAHostIdentity) {
  EnvGuard env;
  TempDir config;
  TempDir data;
  env.set("XDG_CONFIG_HOME", config.path().c_str());
  env.set("ZARN_CHAT_DATA", data.path().c_str());
  const LocalPerson p = load_local_identity();
  EXPECT_EQ(read_file(data.path() / "peer-id"), p.id);
}

}  // namespace
