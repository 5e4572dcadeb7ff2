#pragma once

#include <cstdint>
#include <string>

namespace zarn_ui::format {

// A size for people: "512 B", "83.0 KB", "1.5 MB", "2.0 GB" (units of 1024).
std::string bytes(std::uint64_t n);

}  // namespace zarn_ui::format
