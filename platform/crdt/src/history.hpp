#pragma once

// The committed changes of a document in a compact form: per change a fixed
// record, its hash, and its body bytes in one arena; dependencies and extra
// actors in shared pools. A change's canonical bytes are rebuilt on demand
// (header from the record, then the stored body).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "change.hpp"

namespace zarn::crdt::detail {

struct ChangeMeta {
  std::uint64_t start_op = 0;
  std::int64_t time = 0;
  std::uint64_t body_loc = 0;  // in the body arena
  std::uint64_t pool_loc = 0;  // dependencies, then the change's other actors
  std::uint32_t body_len = 0;
  std::uint32_t actor = 0;  // author (document actor index)
  std::uint32_t seq = 0;
  std::uint32_t ndeps = 0;
  std::uint32_t nactors = 0;  // other actors (document indices)
};

// Append-only storage in fixed chunks: growing never copies what is stored
// (a document with hundreds of thousands of changes would otherwise copy
// its history over and over as it grows). A location names a contiguous
// stretch of items.
template <class T, std::size_t kChunk>
class Arena {
 public:
  std::uint64_t put(std::span<const T> items) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < items.size()) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::max(kChunk, items.size()));
    }
    auto& c = chunks_.back();
    std::uint64_t loc = (static_cast<std::uint64_t>(chunks_.size() - 1) << 32) | c.size();
    c.insert(c.end(), items.begin(), items.end());
    return loc;
  }
  std::span<const T> get(std::uint64_t loc, std::size_t n) const {
    return std::span(chunks_[loc >> 32]).subspan(loc & 0xffffffffu, n);
  }

 private:
  std::vector<std::vector<T>> chunks_;
};

template <class T, std::size_t kChunk>
class ChunkedVector {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  void push_back(const T& v) {
    if (n_ % kChunk == 0) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(v);
    ++n_;
  }

 private:
  std::vector<std::vector<T>> chunks_;
  std::size_t n_ = 0;
};

// Change indices are global. A history may start at `base()`: the changes
// before it are kept elsewhere (a loaded document decodes them on first use)
// and must not be asked for here.
class History {
 public:
  explicit History(std::size_t base = 0) : base_(base) {}

  std::size_t base() const { return base_; }
  std::size_t size() const { return base_ + metas_.size(); }
  const ChangeHash& hash(std::uint32_t i) const { return hashes_[i - base_]; }
  const ChangeMeta& meta(std::uint32_t i) const { return metas_[i - base_]; }
  std::span<const std::uint32_t> deps(std::uint32_t i) const {
    const auto& m = meta(i);
    return pool_.get(m.pool_loc, m.ndeps + m.nactors).first(m.ndeps);
  }
  std::span<const std::uint32_t> extra_actors(std::uint32_t i) const {
    const auto& m = meta(i);
    return pool_.get(m.pool_loc, m.ndeps + m.nactors).subspan(m.ndeps);
  }
  std::span<const std::uint8_t> body(std::uint32_t i) const {
    const auto& m = meta(i);
    return bodies_.get(m.body_loc, m.body_len);
  }

  // The hash index is built on the first lookup: making and loading
  // changes never needs it.
  std::optional<std::uint32_t> find(const ChangeHash& h) const {
    if (slots_.empty()) {
      if (metas_.empty()) return std::nullopt;
      rehash(64);
    }
    std::size_t mask = slots_.size() - 1;
    for (std::size_t s = slot_of(h) & mask;; s = (s + 1) & mask) {
      std::uint32_t v = slots_[s];
      if (v == kEmpty) return std::nullopt;
      if (hashes_[v] == h) return static_cast<std::uint32_t>(v + base_);
    }
  }
  bool contains(const ChangeHash& h) const { return find(h).has_value(); }

  std::uint32_t add(const ChangeHash& h, ChangeMeta m, std::span<const std::uint32_t> deps,
                    std::span<const std::uint32_t> extra_actors,
                    std::span<const std::uint8_t> body) {
    auto local = static_cast<std::uint32_t>(metas_.size());
    m.ndeps = static_cast<std::uint32_t>(deps.size());
    m.nactors = static_cast<std::uint32_t>(extra_actors.size());
    if (extra_actors.empty()) {
      m.pool_loc = pool_.put(deps);
    } else {
      std::vector<std::uint32_t> both(deps.begin(), deps.end());
      both.insert(both.end(), extra_actors.begin(), extra_actors.end());
      m.pool_loc = pool_.put(both);
    }
    m.body_loc = bodies_.put(body);
    m.body_len = static_cast<std::uint32_t>(body.size());
    metas_.push_back(m);
    hashes_.push_back(h);
    if (!slots_.empty()) {
      if ((metas_.size() + 1) * 2 > slots_.size()) {
        rehash(slots_.size() * 2);
      } else {
        place(local);
      }
    }
    return static_cast<std::uint32_t>(local + base_);
  }

  // The change's canonical bytes; `dep_hash` gives the hash of a change by
  // index (dependencies may lie before base()).
  template <class DepHash>
  void encode(std::uint32_t i, const std::vector<ActorId>& actors, const DepHash& dep_hash,
              std::vector<std::uint8_t>& out) const {
    const auto& m = meta(i);
    std::vector<ActorId> table;
    table.reserve(1 + m.nactors);
    table.push_back(actors[m.actor]);
    for (auto a : extra_actors(i)) table.push_back(actors[a]);
    std::vector<ChangeHash> dh;
    dh.reserve(m.ndeps);
    for (auto d : deps(i)) dh.push_back(dep_hash(d));
    std::sort(dh.begin(), dh.end());
    encode_header(out, table, m.seq, m.start_op, m.time, dh);
    auto b = body(i);
    out.insert(out.end(), b.begin(), b.end());
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  static std::size_t slot_of(const ChangeHash& h) {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
  void place(std::uint32_t idx) const {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = slot_of(hashes_[idx]) & mask;
    while (slots_[s] != kEmpty) s = (s + 1) & mask;
    slots_[s] = idx;
  }
  void rehash(std::size_t n) const {
    while (n < (metas_.size() + 1) * 2) n *= 2;
    slots_.assign(n, kEmpty);
    for (std::uint32_t i = 0; i < metas_.size(); ++i) place(i);
  }

  ChunkedVector<ChangeMeta, 4096> metas_;
  ChunkedVector<ChangeHash, 4096> hashes_;
  Arena<std::uint32_t, 16384> pool_;
  Arena<std::uint8_t, 1 << 20> bodies_;
  std::size_t base_ = 0;
  mutable std::vector<std::uint32_t> slots_;
};

}  // namespace zarn::crdt::detail
