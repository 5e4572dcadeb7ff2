/*
 * Reads and creates the host identity file while keeping key bytes out of leftover memory and
 * error texts. load_from opens the file and checks that it is a regular file of at most 16 KiB. It
 * reads the file into a Wiped buffer and parses trimmed name=value lines, skipping blank and '#'
 * lines. A valid file has exactly one name and one key of 64 hex digits. create_at checks the
 * name, draws 32 random bytes, formats the same layout and writes it through safewrite without
 * replacing any existing file. Every temporary buffer that held key bytes is cleared with
 * explicit_bzero.
 */
#include "hostid/hostid.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/unique_fd.hpp"
#include "safewrite/safewrite.hpp"

namespace zarn_hostid {
namespace {

namespace fs = std::filesystem;

// An identity file is a few lines; anything much larger is not one.
constexpr std::size_t kMaxFileBytes = 16 * 1024;

// Messages take the form "host identity <path>: <reason>", where the reason is always a fixed
// phrase or an errno text.
Error error(Errc code, const fs::path& path, std::string_view what) {
  return Error{code, "host identity " + path.string() + ": " + std::string(what)};
}

// Returns 0 to 15 for a hex digit in either case, so 'B' gives 11, and -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Trimming carriage returns lets files with CRLF line ends parse; newlines never reach here
// because lines are split on them first.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Clears text that held key digits before it is freed.
struct Wiped {
  std::string text;
  // The buffer is only safe from stray copies if callers reserve enough capacity up front, so that
  // appends never reallocate.
  ~Wiped() { explicit_bzero(text.data(), text.size()); }
};

// Rejects every byte below 0x20, which includes newline and tab, as well as DEL; bytes of 0x80 and
// above pass, so UTF-8 names are allowed, and so is an empty name.
bool valid_name(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

SecretKey::~SecretKey() {
  explicit_bzero(bytes_.data(), bytes_.size());
}

bool operator==(const SecretKey& a, const SecretKey& b) {
  // Constant time: no early exit on the first difference.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < SecretKey::kSize; ++i) diff |= a.bytes_[i] ^ b.bytes_[i];
  return diff == 0;
}

std::string HostIdentity::debug_string() const {
  return "HostIdentity { name: \"" + name + "\", key: <secret key hidden> }";
}

// Only absolute values count: a relative or empty XDG_CONFIG_HOME falls through to HOME.
std::optional<fs::path> default_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "zarn" / "host-identity";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".config" / "zarn" / "host-identity";
  return std::nullopt;
}

namespace unix {

Result<HostIdentity> load() {
  auto path = default_path();
  if (!path) {
    return zarn::fail(Errc::no_config_dir,
                      "host identity: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return load_from(*path);
}

Result<HostIdentity> load_from(const fs::path& path) {
  const zarn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    // A missing file is the ordinary case before create, so it gets its own code; every other open
    // failure is unreadable.
    auto code = err == ENOENT ? Errc::not_found : Errc::unreadable;
    return fail(error(code, path, std::strerror(err)));
  }
  Wiped content;
  struct stat st {};
  // If fstat fails, ok stays false, so the read loop is skipped and the fstat errno is reported as
  // unreadable.
  bool ok = ::fstat(fd.get(), &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    return fail(error(Errc::unreadable, path, "not a regular file"));
  }
  if (ok && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return fail(error(Errc::malformed, path, "file is too large"));
  }
  content.text.reserve(kMaxFileBytes + 1);  // no reallocation leaves key copies behind
  char buf[1024];
  while (ok) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // The size is checked again here because the file can grow after fstat; for example, 16000
    // bytes already read plus a 1024-byte read gives 17024, which is over 16384.
    if (content.text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      explicit_bzero(buf, sizeof buf);
      return fail(error(Errc::malformed, path, "file is too large"));
    }
    content.text.append(buf, static_cast<std::size_t>(n));
  }
  explicit_bzero(buf, sizeof buf);
  int read_errno = errno;
  if (!ok) return fail(error(Errc::unreadable, path, std::strerror(read_errno)));

  std::optional<std::string> name;
  std::optional<SecretKey> key;
  std::string_view rest = content.text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A final line with no trailing newline is still parsed, and after it rest becomes empty.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) {
      return fail(error(Errc::malformed, path, "a line is not name=value"));
    }
    // The line is split at the first '=', so a name may itself contain '=', and spaces around
    // either side are ignored.
    std::string_view field = trim(t.substr(0, eq));
    std::string_view value = trim(t.substr(eq + 1));
    if (field == "name") {
      if (name) return fail(error(Errc::malformed, path, "name given twice"));
      name = std::string(value);
    } else if (field == "key") {
      if (key) return fail(error(Errc::malformed, path, "key given twice"));
      // The value itself is never quoted in an error.
      if (value.size() != 2 * SecretKey::kSize) {
        return fail(error(Errc::malformed, path, "key is not 64 hexadecimal digits"));
      }
      SecretKey::Bytes bytes{};
      for (std::size_t i = 0; i < SecretKey::kSize; ++i) {
        int hi = hex_value(value[2 * i]), lo = hex_value(value[2 * i + 1]);
        if (hi < 0 || lo < 0) {
          explicit_bzero(bytes.data(), bytes.size());
          return fail(error(Errc::malformed, path, "key is not 64 hexadecimal digits"));
        }
        // The high nibble comes first, so "a3" decodes to 0xa3, which is 163.
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
      }
      key.emplace(bytes);
      explicit_bzero(bytes.data(), bytes.size());
    }
    // Other fields are left for later versions and skipped.
  }
  if (!key) return fail(error(Errc::malformed, path, "no key"));
  if (!name) return fail(error(Errc::malformed, path, "no name"));

  // The mask 077 tests the group and other permission bits; a looser mode only logs a warning and
  // the identity still loads.
  if ((st.st_mode & 077) != 0) {
    zarn::log::warn("host identity file is accessible to other users; chmod 600 it",
                    {{"path", path.string()}});
  }
  return HostIdentity{std::move(*name), *key};
}

Result<HostIdentity> create(std::string_view name) {
  auto path = default_path();
  if (!path) {
    return zarn::fail(Errc::no_config_dir,
                      "host identity: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return create_at(*path, name);
}

Result<HostIdentity> create_at(const fs::path& path, std::string_view name) {
  if (!valid_name(name)) {
    return fail(
        error(Errc::invalid_name, path, "the name holds a line break or control character"));
  }
  SecretKey::Bytes bytes{};
  // A failure of the random source is reported as io, and no file is written.
  if (auto r = zarn::try_random_bytes(bytes); !r) {
    return fail(error(Errc::io, path, r.error().text()));
  }
  HostIdentity identity{std::string(name), SecretKey(bytes)};

  static constexpr char kHex[] = "0123456789abcdef";
  Wiped text;
  // Reserving up front keeps appends from reallocating and leaving unwiped copies of the key
  // digits.
  text.text.reserve(64 + name.size() + 2 * SecretKey::kSize);
  text.text += "# zarn host identity\nname=";
  text.text += name;
  text.text += "\nkey=";
  for (std::uint8_t b : bytes) {
    text.text += kHex[b >> 4];
    text.text += kHex[b & 0xf];
  }
  text.text += '\n';
  // identity already holds its own copy of the key, so the local bytes can be cleared now.
  explicit_bzero(bytes.data(), bytes.size());

  zarn_safewrite::WriteOptions options;
  options.mode = 0600;
  options.dir_mode = 0700;
  // With replace off, an existing file makes safewrite fail with file_exists, which is mapped to
  // Errc::exists just below.
  options.replace = false;
  auto written = zarn_safewrite::write_creating_parent(path, std::string_view(text.text), options);
  if (!written) {
    if (written.error().code == std::errc::file_exists) {
      return fail(error(Errc::exists, path, "an identity already exists"));
    }
    return zarn::fail(Errc::io, "host identity: " + written.error().message);
  }
  return identity;
}

}  // namespace unix
}  // namespace zarn_hostid
