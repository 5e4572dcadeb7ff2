#include "doc/toolkit_glue.hpp"

#include <nettle/sha2.h>

#include "hostid/hostid.hpp"

#if __has_include("ui/avatar.hpp")
#include "ui/avatar.hpp"
#define CHAT_HAVE_TOOLKIT_AVATAR 1
#endif

namespace chat {

std::string toolkit_initials_for_name(std::string_view name) {
#ifdef CHAT_HAVE_TOOLKIT_AVATAR
  return zarn_ui::Avatar::initials_for_name(name);
#else
  // Until the toolkit's avatar is built here: the first byte of an ASCII name.
  if (name.empty() || static_cast<unsigned char>(name[0]) >= 0x80) return {};
  return std::string(1, name[0]);
#endif
}

std::optional<HostIdentity> load_host_identity() {
  auto loaded = zarn_hostid::unix::load();
  if (!loaded) return std::nullopt;
  // The host key is a secret and the user id is public (it travels in the
  // document and in every media frame), so the id is taken from a one-way
  // digest of the key, never from the key bytes themselves.
  HostIdentity out;
  out.name = loaded->name;
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, loaded->key.bytes().size(), loaded->key.bytes().data());
  sha256_digest(&ctx, out.key.size(), out.key.data());
  return out;
}

}  // namespace chat
