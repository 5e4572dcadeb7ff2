#pragma once

// The call-window part of the screenshot scenes whose names begin with
// "floating-call": the scene steps live with screenshot mode (app/shots.hpp).

#include <optional>
#include <string_view>

#include "app/shots.hpp"

namespace chat {

// "floating-call-collapse-N": N (digits with an optional leading "+", at most
// 65535); none for any other suffix.
std::optional<unsigned> collapse_millis(std::string_view scene);

}  // namespace chat
