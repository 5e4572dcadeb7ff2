#pragma once

// The platform services the identity code calls: the toolkit's avatar
// initials and the host identity.

#include <optional>
#include <string>
#include <string_view>

#include "doc/identity.hpp"

namespace chat {

// Avatar::initials_for_name of the toolkit (may be empty).
std::string toolkit_initials_for_name(std::string_view name);
// zarn_hostid::unix::load, reduced to what the application uses.
std::optional<HostIdentity> load_host_identity();

}  // namespace chat
