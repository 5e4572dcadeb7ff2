#include "doc/identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include <glib.h>

#include "base/hash.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "doc/toolkit_glue.hpp"
#include "model/ids.hpp"
#include "safewrite/safewrite.hpp"

namespace chat {

namespace fs = std::filesystem;

namespace {

// A "peer-id" larger than this is not an id this program wrote.
constexpr std::size_t kMaxPeerIdFileBytes = 4096;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Read without blocking: a FIFO or a device in the file's place is refused
// (and said in the log), as is a file over `limit`.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  auto bytes = zarn::read_regular_file(path, limit);
  if (!bytes) {
    if (bytes.error().code == zarn::FileErrc::not_regular) zarn::log::error(bytes.error().text());
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

// The home directory of the user running the program, from the password
// database.
std::optional<fs::path> password_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return fs::path(pw.pw_dir);
  }
}

std::optional<fs::path> home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  return password_home();
}

// The path with ".invalid-<UTC time>" appended, one that is not taken yet.
fs::path invalid_name(const fs::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int n = 0;; ++n) {
    fs::path p = path;
    p += ".invalid-" + std::string(stamp) + (n ? "-" + std::to_string(n) : "");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

// Moves whatever sits at the "peer-id" path out of the way, unless it holds
// nothing but white space: what it holds is not an id, but may still matter
// to the user.
void set_aside_unusable(const fs::path& file, const std::optional<std::string>& content) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  if (content && zarn::utf8::is_blank(*content)) return;
  const fs::path aside = invalid_name(file);
  if (std::rename(file.c_str(), aside.c_str()) == 0) {
    zarn::log::warn(file.string() + " holds no user id; it was moved to " + aside.string() +
                    " and a new id made");
  }
}

// The user's standard data directory: XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share.
std::optional<fs::path> user_data_dir() {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

LocalPerson person_for_id(std::string id) {
  LocalPerson p;
  p.color = color_index(id);
  p.id = std::move(id);
  p.name = local_user_name();
  p.initials = initials_for(p.name);
  return p;
}

}  // namespace

LocalPerson local_person_placeholder() {
  return LocalPerson{"u_me", "You", "ZU", 0};
}

std::optional<fs::path> data_dir() {
  if (auto v = env("ZARN_CHAT_DATA")) return fs::path(*v);
  if (auto d = user_data_dir()) return *d / "zarn-chat";
  if (auto home = home_dir()) return *home / ".local" / "share" / "zarn-chat";
  return std::nullopt;
}

fs::path workspace_doc_path(const fs::path& dir) {
  return dir / kWorkspaceDocFile;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  return zarn::fnv1a64(bytes);
}

std::uint64_t color_index(std::string_view bytes) {
  return fnv1a64(bytes) & 7U;
}

std::string capitalize_words(std::string_view raw) {
  // Text that is not UTF-8 is split and joined but not case-mapped.
  const bool utf8 = zarn::utf8::valid_without_nul(raw);
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto end = raw.find_first_of("._- ", i);
    const std::string_view piece =
        raw.substr(i, end == std::string_view::npos ? raw.npos : end - i);
    i = end == std::string_view::npos ? raw.size() : end + 1;
    if (piece.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    if (!utf8) {
      out.append(piece);
      continue;
    }
    const char* first_end = g_utf8_next_char(piece.data());
    const auto first_len =
        std::min(static_cast<std::size_t>(first_end - piece.data()), piece.size());
    // Full upper-casing: a character may become several (for example sharp s).
    gchar* upper = g_utf8_strup(piece.data(), static_cast<gssize>(first_len));
    out += upper;
    g_free(upper);
    out.append(piece.substr(first_len));
  }
  return out;
}

std::string local_user_name() {
  std::optional<std::string> raw;
  if (auto u = env("USER"); u && zarn::utf8::valid_without_nul(*u)) {
    raw = std::move(u);
  } else if (auto un = env("USERNAME"); un && zarn::utf8::valid_without_nul(*un)) {
    raw = std::move(un);
  }
  if (!raw) return "You";
  const std::string_view trimmed = zarn::utf8::trim_white_space(*raw);
  if (trimmed.empty()) return "You";
  std::string name = capitalize_words(trimmed);
  return name.empty() ? "You" : name;
}

std::string initials_for(std::string_view name) {
  std::string initials = toolkit_initials_for_name(name);
  return initials.empty() ? "Y" : initials;
}

IdentitySources default_identity_sources() {
  IdentitySources s;
  s.host_identity = load_host_identity;
  s.data_dir = [] { return data_dir(); };
  return s;
}

LocalPerson load_local_identity() {
  return load_local_identity(default_identity_sources());
}

LocalPerson load_local_identity(const IdentitySources& sources) {
  if (sources.host_identity) {
    if (auto host = sources.host_identity()) {
      LocalPerson p;
      p.id = "u_" + zarn::hex_lower(std::span(host->key).first<8>());
      const std::string_view name = zarn::utf8::trim_white_space(host->name);
      p.name = name.empty() ? local_user_name() : std::string(name);
      p.initials = initials_for(p.name);
      p.color = color_index(
          std::string_view(reinterpret_cast<const char*>(host->key.data()), host->key.size()));
      return p;
    }
  }

  if (auto dir = sources.data_dir ? sources.data_dir() : std::nullopt) {
    const fs::path file = *dir / kPeerIdFile;
    const auto content = read_small_file(file, kMaxPeerIdFileBytes);
    if (content) {
      const std::string_view id = zarn::utf8::trim_white_space(*content);
      // Only an id this program could have written counts.
      if (is_valid_id(id)) return person_for_id(std::string(id));
    }
    std::string id = "u_" + new_uuid_simple();
    if (!sources.may_write) return person_for_id(std::move(id));
    set_aside_unusable(file, content);
    // Through a temporary file and a rename: a crash leaves either no file
    // or the whole id, never an empty file that would change the identity.
    (void)zarn_safewrite::write_creating_parent(file, id);
    return person_for_id(std::move(id));
  }

  std::string user = env("USER").value_or(env("USERNAME").value_or(""));
  std::string host;
  if (auto h = env("HOSTNAME"); h && !h->empty()) {
    host = std::move(*h);
  } else if (auto content = read_small_file(sources.hostname_file, kMaxPeerIdFileBytes)) {
    host = std::string(zarn::utf8::trim_white_space(*content));
  }
  const std::string key = user + "@" + host;
  if (key == "@") return person_for_id("u_" + new_uuid_simple());
  const std::uint64_t h = fnv1a64(key);
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
  return person_for_id("u_" + zarn::hex_lower(bytes));
}

}  // namespace chat
