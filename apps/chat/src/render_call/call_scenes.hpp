#pragma once

// The call-window part of the screenshot scenes whose names begin with
// "floating-call", applied after layout so the call window has its place.

#include <optional>
#include <string_view>

namespace chat {

class ChatApp;

// "floating-call-collapse-N": N (digits with an optional leading "+", at most
// 65535); none for any other suffix.
std::optional<unsigned> collapse_millis(std::string_view scene);

void apply_floating_call_scene(ChatApp& app, std::string_view scene);

}  // namespace chat
