#pragma once

// The seeded demo workspace with one channel grown to tens of thousands of
// messages: what the application benchmarks measure against.

#include <cstddef>
#include <string_view>

#include "doc/schema.hpp"

namespace chat::bench {

inline constexpr std::size_t kGrownMessages = 50000;
inline constexpr std::string_view kGrownChannel = "c_crit";

enum class GrownMessages {
  // Two authors, one line each, a second apart, every tenth with a reaction.
  plain,
  // Three authors, every ninth with a second line that wraps, 200 s apart
  // (so that day separators and author runs vary as a frame draws them).
  varied,
};

// The demo workspace (as seeded) with `kGrownChannel` filled up to
// `messages` messages, ids "m_bench_<n>", and its heads taken once so that
// the first measurement does not pay for them.
WorkspaceDoc grown_demo_workspace(std::size_t messages = kGrownMessages,
                                  GrownMessages kind = GrownMessages::plain);

}  // namespace chat::bench
