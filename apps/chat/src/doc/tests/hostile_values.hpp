#pragma once

// For tests of documents written by other copies or damaged on disk: every
// kind of wrong value a key may hold, and the keys the readers look at.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/schema.hpp"

namespace chat::testing {

// One way of putting a wrong value under a key.
using Poison = std::function<void(WorkspaceDoc&, ObjId, std::string_view)>;

// Each scalar kind at an awkward value, and each kind of object.
inline std::vector<std::pair<std::string, Poison>> poisons() {
  using zarn::crdt::ObjKind;
  using zarn::crdt::Scalar;
  const auto scalar = [](Scalar s) {
    return [s](WorkspaceDoc& d, ObjId m, std::string_view k) { ASSERT_TRUE(d.put(m, k, s)); };
  };
  const auto object = [](ObjKind kind) {
    return [kind](WorkspaceDoc& d, ObjId m, std::string_view k) {
      ASSERT_TRUE(d.put_object(m, k, kind));
    };
  };
  return {
      {"text", scalar(Scalar::str("not what you expect \xC3\xA9"))},
      {"i64", scalar(Scalar::i64(std::numeric_limits<std::int64_t>::min()))},
      {"u64", scalar(Scalar::u64(std::numeric_limits<std::uint64_t>::max()))},
      {"nan", scalar(Scalar::f64(std::nan("")))},
      {"bool", scalar(Scalar::boolean(true))},
      {"null", scalar(Scalar::null())},
      {"counter", scalar(Scalar::counter(-3))},
      {"timestamp", scalar(Scalar::timestamp(-1))},
      {"map", object(ObjKind::map)},
      {"list", object(ObjKind::list)},
      {"text object", object(ObjKind::text)},
  };
}

// Every key a reader looks at, by the object it sits in.
inline const std::vector<std::string_view> kRootKeys = {"workspaces", "categories", "channels",
                                                        "users",      "messages",   "drafts",
                                                        "read",       "voice",      "seeded"};
inline const std::vector<std::string_view> kEntryKeys = {
    "name",    "glyph",    "color_idx", "order",      "workspace", "category", "topic",
    "kind",    "archived", "collapsed", "initials",   "status",    "agent",    "ticket",
    "talking", "muted",    "deafened",  "audio_only", "sharing"};
inline const std::vector<std::string_view> kMessageKeys = {
    "id",       "author",    "ts",   "parent",  "edited",     "text",  "reactions",
    "mentions", "reference", "work", "history", "attachment", "pinned"};

}  // namespace chat::testing
