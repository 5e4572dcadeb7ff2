// Actor ids for the copies a test makes by hand.
#pragma once

#include <cstdint>

#include "crdt/document.hpp"

namespace zarn::crdt {

// The actor whose id is byte `b` throughout.
inline ActorId actor(std::uint8_t b) {
  ActorId a{};
  a.fill(b);
  return a;
}

}  // namespace zarn::crdt
