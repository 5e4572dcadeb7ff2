#pragma once

// Changes received before their dependencies, indexed by the dependencies
// they still lack: a change that arrives finds the ones it completes without
// looking at the others. Each waiting change remembers where it came from (a
// number the caller gives, 0 for this copy's own file), so that what one
// source left waiting can be counted and forgotten.

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "change.hpp"

namespace zarn::crdt::detail {

struct ChangeHashHash {
  std::size_t operator()(const ChangeHash& h) const {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

class WaitingChanges {
 public:
  struct Entry {
    DecodedChange change;
    std::uint64_t origin = 0;
    std::size_t missing = 0;  // dependencies it is registered under that have not arrived
  };
  struct Load {
    std::size_t changes = 0;
    std::size_t bytes = 0;
  };

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(const ChangeHash& h) const { return by_hash_.contains(h); }

  // Adds a change that lacks `missing` (distinct hashes); one without any
  // is taken up by the next receive (see ready()).
  void add(DecodedChange c, std::uint64_t origin, std::span<const ChangeHash> missing) {
    const std::uint64_t key = next_++;
    by_hash_.emplace(c.hash, key);
    Load& l = loads_[origin];
    ++l.changes;
    l.bytes += c.bytes.size();
    for (const auto& d : missing) by_dep_[d].push_back(key);
    if (missing.empty()) ready_.insert(key);
    entries_.emplace(key, Entry{std::move(c), origin, missing.size()});
  }

  const Entry* find(std::uint64_t key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Calls f(key, entry) for each change registered under `dep`.
  template <class F>
  void waiters(const ChangeHash& dep, F f) const {
    auto it = by_dep_.find(dep);
    if (it == by_dep_.end()) return;
    for (auto key : it->second) {
      if (const Entry* e = find(key)) f(key, *e);
    }
  }

  // The changes that lack nothing they were registered under.
  const std::set<std::uint64_t>& ready() const { return ready_; }

  // `dep` is now in the history: the changes waiting for it lack one less.
  void arrived(const ChangeHash& dep) {
    auto it = by_dep_.find(dep);
    if (it == by_dep_.end()) return;
    for (auto key : it->second) {
      auto e = entries_.find(key);
      if (e == entries_.end() || e->second.missing == 0) continue;
      if (--e->second.missing == 0) ready_.insert(key);
    }
    by_dep_.erase(it);
  }

  // Takes a change out (applied, or refused).
  DecodedChange take(std::uint64_t key) {
    auto it = entries_.find(key);
    DecodedChange c = std::move(it->second.change);
    unload(it->second.origin, c.bytes.size());
    by_hash_.erase(c.hash);
    ready_.erase(key);
    entries_.erase(it);
    return c;
  }

  Load load(std::uint64_t origin) const {
    auto it = loads_.find(origin);
    return it == loads_.end() ? Load{} : it->second;
  }

  // Drops what `origin` left waiting, except the changes that a change of
  // another origin waits for (directly or through others). Returns how many
  // were dropped.
  std::size_t forget(std::uint64_t origin) {
    std::unordered_set<std::uint64_t> keep;
    std::vector<std::uint64_t> stack;
    for (const auto& [key, e] : entries_) {
      if (e.origin != origin) stack.push_back(key);
    }
    while (!stack.empty()) {
      const auto key = stack.back();
      stack.pop_back();
      if (!keep.insert(key).second) continue;
      for (const auto& d : entries_.at(key).change.deps) {
        if (auto h = by_hash_.find(d); h != by_hash_.end()) stack.push_back(h->second);
      }
    }
    std::unordered_set<std::uint64_t> gone;
    for (const auto& [key, e] : entries_) {
      if (!keep.contains(key)) gone.insert(key);
    }
    for (auto key : gone) (void)take(key);
    if (!gone.empty()) {
      for (auto it = by_dep_.begin(); it != by_dep_.end();) {
        std::erase_if(it->second, [&](std::uint64_t k) { return gone.contains(k); });
        it = it->second.empty() ? by_dep_.erase(it) : std::next(it);
      }
    }
    return gone.size();
  }

  // In the order they arrived.
  template <class F>
  void for_each(F f) const {
    for (const auto& [key, e] : entries_) f(e.change);
  }

 private:
  void unload(std::uint64_t origin, std::size_t bytes) {
    auto it = loads_.find(origin);
    if (it == loads_.end()) return;
    --it->second.changes;
    it->second.bytes -= bytes;
    if (it->second.changes == 0) loads_.erase(it);
  }

  std::map<std::uint64_t, Entry> entries_;  // by arrival
  std::unordered_map<ChangeHash, std::uint64_t, ChangeHashHash> by_hash_;
  std::unordered_map<ChangeHash, std::vector<std::uint64_t>, ChangeHashHash> by_dep_;
  std::set<std::uint64_t> ready_;
  std::unordered_map<std::uint64_t, Load> loads_;
  std::uint64_t next_ = 0;
};

}  // namespace zarn::crdt::detail
