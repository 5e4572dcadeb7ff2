#pragma once

// Where the application's data lives, who the local user is, and the presence
// sync that copies the host's view of the people present into the app.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/hash.hpp"

namespace chat {

// The fixed name of the workspace document file in the data directory.
inline constexpr std::string_view kWorkspaceDocFile = "workspace.crdt";
// The file that keeps the local user id when there is no host identity.
inline constexpr std::string_view kPeerIdFile = "peer-id";

struct LocalPerson {
  std::string id;
  std::string name;
  std::string initials;
  std::uint64_t color = 0;  // 0 to 7
  friend bool operator==(const LocalPerson&, const LocalPerson&) = default;
};

// "u_me", "You", "ZU", colour 0: the person before the identity is loaded.
LocalPerson local_person_placeholder();

// ZARN_CHAT_DATA (unchanged, also when empty), else the user's data
// directory, else ~/.local/share, each joined with "zarn-chat"; none when
// there is no home either. The home is HOME, else the password database's.
std::optional<std::filesystem::path> data_dir();
std::filesystem::path workspace_doc_path(const std::filesystem::path& dir);

// The host's identity as the application uses it: a name and 32 bytes that
// stand for the host. The host identity service keeps a secret key; these
// bytes are its SHA-256 digest, so nothing of the secret reaches the user id.
struct HostIdentity {
  std::string name;
  std::array<std::uint8_t, 32> key{};
};

// Where `load_local_identity` looks. The default sources are the host
// identity service, `data_dir`, and /etc/hostname; tests replace them.
struct IdentitySources {
  std::function<std::optional<HostIdentity>()> host_identity;
  std::function<std::optional<std::filesystem::path>()> data_dir;
  std::filesystem::path hostname_file = "/etc/hostname";
  // Off: the data directory belongs to another running copy; the "peer-id"
  // file is read but never made, replaced or set aside.
  bool may_write = true;
};
IdentitySources default_identity_sources();

// The local user: from the host identity, else the "peer-id" file in the data
// directory (made when missing; one that holds no valid id, or anything but a
// regular file in its place, is set aside as "peer-id.invalid-<UTC time>"
// first; it is read without blocking), else a hash of user and host names,
// else a new random id.
LocalPerson load_local_identity();
LocalPerson load_local_identity(const IdentitySources& sources);

// The display name from USER or USERNAME, words capitalised; "You" when none.
std::string local_user_name();
// Splits at '.', '_', '-' and ' ', drops empty pieces, upper-cases the first
// character of each and joins them with single spaces.
std::string capitalize_words(std::string_view raw);
// The toolkit's avatar initials for a name, "Y" when it gives none.
std::string initials_for(std::string_view name);

// FNV-1a 64 over the bytes, and its low three bits.
using zarn::fnv1a64;
std::uint64_t color_index(std::string_view bytes);

}  // namespace chat
