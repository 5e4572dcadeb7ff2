#pragma once

// The object model: a map's keys with their current values, and the table of
// objects by id. Lists and texts keep their sequences in listseq.hpp and
// textseq.hpp.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "change.hpp"
#include "listseq.hpp"
#include "textseq.hpp"

namespace zarn::crdt::detail {

struct Entry {
  OpId id;
  Value v;
};

// A map's keys in ascending byte order, each with its current values
// (concurrent writes kept; greatest id first).
class FlatMap {
 public:
  using Slot = std::pair<std::string, std::vector<Entry>>;
  using iterator = std::vector<Slot>::iterator;
  using const_iterator = std::vector<Slot>::const_iterator;

  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  std::size_t size() const { return v_.size(); }

  iterator find(std::string_view key) {
    auto it = lower(key);
    return it != v_.end() && it->first == key ? it : v_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = std::lower_bound(v_.begin(), v_.end(), key,
                               [](const Slot& a, std::string_view k) { return a.first < k; });
    return it != v_.end() && it->first == key ? it : v_.end();
  }
  std::pair<iterator, bool> emplace(std::string_view key, std::vector<Entry> entries) {
    auto it = lower(key);
    if (it != v_.end() && it->first == key) return {it, false};
    return {v_.emplace(it, std::string(key), std::move(entries)), true};
  }
  // Appends a key greater than every key present (building from a snapshot).
  bool append(std::string key, std::vector<Entry> entries) {
    if (!v_.empty() && !(v_.back().first < key)) return false;
    v_.emplace_back(std::move(key), std::move(entries));
    return true;
  }
  void erase(iterator it) { v_.erase(it); }

 private:
  iterator lower(std::string_view key) {
    return std::lower_bound(v_.begin(), v_.end(), key,
                            [](const Slot& a, std::string_view k) { return a.first < k; });
  }
  std::vector<Slot> v_;
};

// An owned object that copies deeply (documents are copied by fork).
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(std::unique_ptr<T> p) : p_(std::move(p)) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box& operator=(const Box& o) {
    p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

struct Obj {
  ObjId id;
  ObjKind kind = ObjKind::map;
  FlatMap map;
  detail::ListSeq list;
  Box<detail::TextSeq> text;  // text objects only
};

// Object id -> arena index, open addressing.
class ObjIndex {
 public:
  ObjIndex() : slots_(64, Slot{}) {}
  std::optional<std::uint32_t> find(ObjId id) const {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash(id) & mask;; s = (s + 1) & mask) {
      const Slot& sl = slots_[s];
      if (sl.idx == kEmpty) return std::nullopt;
      if (sl.id == id) return sl.idx;
    }
  }
  void insert(ObjId id, std::uint32_t idx) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(id, idx);
    ++count_;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  struct Slot {
    ObjId id;
    std::uint32_t idx = kEmpty;
  };
  static std::size_t hash(ObjId id) {
    std::uint64_t h = id.counter * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{id.actor} << 32);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  void place(ObjId id, std::uint32_t idx) {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(id) & mask;
    while (slots_[s].idx != kEmpty) s = (s + 1) & mask;
    slots_[s] = Slot{id, idx};
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    for (const auto& sl : old) {
      if (sl.idx != kEmpty) place(sl.id, sl.idx);
    }
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace zarn::crdt::detail
