#pragma once

// What the document layer's tests share: the root map, and the ids of a list
// of records as the readers return them.

#include <string>
#include <vector>

#include "doc/schema.hpp"

namespace chat::testing {

inline constexpr ObjId kRoot = WorkspaceDoc::root();

inline std::vector<std::string> ids_of(const auto& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

}  // namespace chat::testing
