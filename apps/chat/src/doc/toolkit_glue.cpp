#include "doc/toolkit_glue.hpp"

// TEMPORARY until the toolkit and host identity land.

namespace chat {

std::string toolkit_initials_for_name(std::string_view name) { return name.empty() ? "" : std::string(name.substr(0, 1)); }
std::optional<HostIdentity> load_host_identity() { return std::nullopt; }

}  // namespace chat
