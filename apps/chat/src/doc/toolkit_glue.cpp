#include "doc/toolkit_glue.hpp"

#include "base/sha256.hpp"
#include "hostid/hostid.hpp"
#include "ui/avatar.hpp"

namespace chat {

std::string toolkit_initials_for_name(std::string_view name) {
  return zarn_ui::Avatar::initials_for_name(name);
}

std::optional<HostIdentity> load_host_identity() {
  auto loaded = zarn_hostid::unix::load();
  if (!loaded) return std::nullopt;
  // The host key is a secret and the user id is public (it travels in the
  // document and in every media frame), so the id is taken from a one-way
  // digest of the key, never from the key bytes themselves.
  HostIdentity out;
  out.name = loaded->name;
  out.key = zarn::sha256(loaded->key.bytes());
  return out;
}

}  // namespace chat
