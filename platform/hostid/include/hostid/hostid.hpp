#pragma once

// The host's identity: a display name and a 32-byte secret key, kept in a
// file of the user's configuration ($XDG_CONFIG_HOME/zarn/host-identity,
// else ~/.config/zarn/host-identity):
//
//   # zarn host identity
//   name=Lena Brook
//   key=<64 hexadecimal digits>
//
// Loading never creates the file; only create() does, with mode 0600, and
// it never replaces an existing one. The key is never written to logs,
// error texts or debug output.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

// GNU dialects predefine `unix` as a macro, which would break the
// namespace name below.
#if defined(unix)
#undef unix
#endif

namespace zarn_hostid {

// 32 secret bytes. Printing it shows only that it is hidden; its memory is
// cleared when it goes away.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  SecretKey() = default;
  explicit SecretKey(const Bytes& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const Bytes& bytes() const { return bytes_; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  static constexpr std::size_t size() { return kSize; }

  friend bool operator==(const SecretKey& a, const SecretKey& b);
  friend std::ostream& operator<<(std::ostream& out, const SecretKey&) {
    return out << "<secret key hidden>";
  }

 private:
  Bytes bytes_{};
};

struct HostIdentity {
  std::string name;
  SecretKey key;

  // For debug output: the name only.
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& out, const HostIdentity& id) {
    return out << id.debug_string();
  }
};

enum class Errc : std::uint8_t {
  no_config_dir,  // neither XDG_CONFIG_HOME nor HOME gives a place
  not_found,      // no identity file (the usual case before create)
  unreadable,     // it exists but cannot be read
  malformed,      // not an identity file, or a bad key
  exists,         // create: an identity is already there
  invalid_name,   // create: the name has a line break or control character
  io,             // create: writing failed
};

// An error's message never holds key material.
using Error = zarn::CodedError<Errc>;

template <class T>
using Result = std::expected<T, Error>;

// Where the identity file lives, when the environment gives a place.
std::optional<std::filesystem::path> default_path();

namespace unix {

// The identity from the default file.
Result<HostIdentity> load();
// The identity from `path`.
Result<HostIdentity> load_from(const std::filesystem::path& path);

// Makes a new identity with a fresh random key and writes it (mode 0600,
// folders 0700 when made). Fails with Errc::exists rather than
// replacing an identity.
Result<HostIdentity> create(std::string_view name);
Result<HostIdentity> create_at(const std::filesystem::path& path, std::string_view name);

}  // namespace unix
}  // namespace zarn_hostid
