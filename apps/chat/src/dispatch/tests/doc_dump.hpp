/*
 * Test helper that walks a workspace document from its root map and writes every leaf as a "path"
 * to "typed value" entry in a sorted map. dump_object and dump_value recurse into each other: maps
 * add "/key" to the path, lists add "/index", and text objects and scalars end the walk. Empty
 * maps and lists still leave an entry so that their presence can be compared. diff then compares
 * two dumps and lists only the paths that were added, changed or removed.
 */
#pragma once

// Flattens a workspace document into path -> value lines so that tests can
// state exactly which entries an operation changed. Elements of a
// conversation's message list are named by their "id" ("[m_open]") so that a
// deletion does not renumber the others.

#include <map>
#include <optional>
#include <string>

#include "doc/schema.hpp"

namespace chat::testing {

using Dump = std::map<std::string, std::string>;

// A type prefix goes before each value, so a string "1" and an integer 1 dump differently; any
// other scalar type becomes "other".
inline std::string scalar_text(const zarn::crdt::Scalar& s) {
  using namespace zarn::crdt;
  if (const auto* v = s.get_if<std::string>()) return "s:" + *v;
  if (const auto* v = s.get_if<std::int64_t>()) return "i:" + std::to_string(*v);
  if (const auto* v = s.get_if<bool>()) return *v ? "b:true" : "b:false";
  if (const auto* v = s.get_if<std::uint64_t>()) return "u:" + std::to_string(*v);
  if (const auto* v = s.get_if<double>()) return "f:" + std::to_string(*v);
  return "other";
}

inline void dump_value(const WorkspaceDoc& doc, const zarn::crdt::Value& v, const std::string& path,
                       Dump& out);

// A missing text reads as "?" and missing keys or a missing length read as empty, so a dangling
// reference never stops the walk.
inline void dump_object(const WorkspaceDoc& doc, zarn::crdt::ObjRef ref, const std::string& path,
                        Dump& out) {
  using zarn::crdt::ObjKind;
  if (ref.kind == ObjKind::text) {
    out[path] = "t:" + doc.text(ref.id).value_or("?");
    return;
  }
  if (ref.kind == ObjKind::map) {
    const auto keys = doc.keys(ref.id).value_or(std::vector<std::string>{});
    // An empty map is recorded as "{}"; without that entry, adding the map would not show up in a
    // diff.
    if (keys.empty()) out[path] = "{}";
    for (const auto& k : keys) {
      if (auto v = doc.get(ref.id, k); v && v->has_value()) {
        // At the root the path is empty, so top-level keys appear without a leading slash.
        dump_value(doc, **v, path.empty() ? k : path + "/" + k, out);
      }
    }
    return;
  }
  const std::size_t n = doc.length(ref.id).value_or(0);
  // An empty list is recorded as "[]" for the same reason as empty maps.
  if (n == 0) out[path] = "[]";
  // Only a list sitting directly under "messages/<channel>" counts: index 9 is just past
  // "messages/", so a second slash would mean a deeper list, which keeps numeric names.
  const bool message_list = path.starts_with("messages/") && path.find('/', 9) == std::string::npos;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = doc.get_at(ref.id, i);
    if (!v || !v->has_value()) continue;
    std::string name = std::to_string(i);
    if (message_list) {
      // Message maps are named by their "id" field; any other element type in that list keeps its
      // numeric index.
      if (const auto* r = std::get_if<zarn::crdt::ObjRef>(&**v); r && r->kind == ObjKind::map) {
        name = "[" + get_str(doc, r->id, "id") + "]";
      }
    }
    dump_value(doc, **v, path + "/" + name, out);
  }
}

inline void dump_value(const WorkspaceDoc& doc, const zarn::crdt::Value& v, const std::string& path,
                       Dump& out) {
  if (const auto* s = std::get_if<zarn::crdt::Scalar>(&v)) {
    out[path] = scalar_text(*s);
  } else {
    dump_object(doc, std::get<zarn::crdt::ObjRef>(v), path, out);
  }
}

// The walk starts at the document root, treated as a map with an empty path.
inline Dump dump(const WorkspaceDoc& doc) {
  Dump out;
  dump_object(doc, zarn::crdt::ObjRef{zarn::crdt::ObjKind::map, WorkspaceDoc::root()}, "", out);
  return out;
}

// What changed from `before` to `after`: path -> new value, or none when gone.
inline std::map<std::string, std::optional<std::string>> diff(const Dump& before,
                                                              const Dump& after) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    // Paths that are new, or whose value differs, map to the value taken from `after`.
    if (it == before.end() || it->second != v) out[k] = v;
  }
  // Paths present only in `before` map to nullopt, marking them as removed.
  for (const auto& [k, v] : before) {
    if (after.find(k) == after.end()) out[k] = std::nullopt;
  }
  return out;
}

}  // namespace chat::testing
