#pragma once

// The object model: a map's keys with their current values, and the table of
// objects by id. Lists and texts keep their sequences in listseq.hpp and
// textseq.hpp.

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The values of one map key: concurrent writes are kept, greatest id first.
// Almost every key has one, held inline; more go to a vector of their own.
class Entries {
 public:
  Entries() = default;
  Entries(const Entries& o)
      : one_(o.one_),
        many_(o.many_ ? std::make_unique<std::vector<Entry>>(*o.many_) : nullptr),
        empty_(o.empty_) {}
  Entries& operator=(const Entries& o) {
    one_ = o.one_;
    many_ = o.many_ ? std::make_unique<std::vector<Entry>>(*o.many_) : nullptr;
    empty_ = o.empty_;
    return *this;
  }
  Entries(Entries&&) noexcept = default;
  Entries& operator=(Entries&&) noexcept = default;
  explicit Entries(std::vector<Entry> all) { assign(std::move(all)); }
  explicit Entries(Entry one) : one_(std::move(one)), empty_(false) {}

  std::span<const Entry> view() const {
    if (many_) return *many_;
    return empty_ ? std::span<const Entry>() : std::span<const Entry>(&one_, 1);
  }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  const Entry& front() const { return view().front(); }

  // Drops the values whose ids are in `pred` and adds `add` in id order.
  template <class Greater>
  void update(std::span<const OpId> pred, std::optional<Entry> add, const Greater& greater) {
    auto replaced = [&pred](const Entry& e) {
      return std::find(pred.begin(), pred.end(), e.id) != pred.end();
    };
    if (!many_ && (empty_ || replaced(one_))) {  // the usual write: one value for another
      empty_ = !add;
      one_ = add ? std::move(*add) : Entry{};
      return;
    }
    std::vector<Entry> all(view().begin(), view().end());
    std::erase_if(all, replaced);
    if (add) {
      auto pos = std::find_if(all.begin(), all.end(),
                              [&](const Entry& e) { return greater(add->id, e.id); });
      all.insert(pos, std::move(*add));
    }
    assign(std::move(all));
  }

 private:
  void assign(std::vector<Entry> all) {
    many_.reset();
    empty_ = all.empty();
    one_ = all.size() == 1 ? std::move(all.front()) : Entry{};
    if (all.size() > 1) many_ = std::make_unique<std::vector<Entry>>(std::move(all));
  }
  Entry one_;
  std::unique_ptr<std::vector<Entry>> many_;
  bool empty_ = true;
};

// Map keys, each held once per document; maps name them by number.
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(const KeyTable& o) : names_(o.names_) { reindex(); }
  KeyTable& operator=(const KeyTable& o) {
    names_ = o.names_;
    reindex();
    return *this;
  }
  KeyTable(KeyTable&&) = default;
  KeyTable& operator=(KeyTable&&) = default;

  std::optional<std::uint32_t> find(std::string_view key) const {
    auto it = ids_.find(key);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::uint32_t intern(std::string_view key) {
    if (auto id = find(key)) return *id;
    auto id = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(key);
    ids_.emplace(names_.back(), id);
    return id;
  }
  const std::string& name(std::uint32_t id) const { return names_[id]; }

 private:
  void reindex() {
    ids_.clear();
    for (std::size_t i = 0; i < names_.size(); ++i) {
      ids_.emplace(names_[i], static_cast<std::uint32_t>(i));
    }
  }
  std::deque<std::string> names_;  // a deque: the index's views stay valid as it grows
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// A map's keys in ascending byte order, each with its current values.
class FlatMap {
 public:
  struct Slot {
    std::uint32_t key = 0;  // in the document's KeyTable
    Entries entries;
  };
  using iterator = std::vector<Slot>::iterator;
  using const_iterator = std::vector<Slot>::const_iterator;

  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  std::size_t size() const { return v_.size(); }

  const_iterator find(const KeyTable& keys, std::string_view key) const {
    auto id = keys.find(key);
    if (!id) return v_.end();
    auto it = lower(keys, key);
    return it != v_.end() && it->key == *id ? it : v_.end();
  }
  iterator find(const KeyTable& keys, std::string_view key) {
    auto c = std::as_const(*this).find(keys, key);
    return v_.begin() + (c - v_.cbegin());
  }
  // The key's slot, made (empty) when there is none.
  iterator emplace(KeyTable& keys, std::string_view key) {
    std::uint32_t id = keys.intern(key);
    auto c = lower(keys, key);
    auto it = v_.begin() + (c - v_.cbegin());
    if (it != v_.end() && it->key == id) return it;
    return v_.insert(it, Slot{id, Entries{}});
  }
  // Appends a key greater than every key present (building from a snapshot).
  bool append(KeyTable& keys, std::string_view key, Entries entries) {
    if (!v_.empty() && !(keys.name(v_.back().key) < key)) return false;
    v_.push_back(Slot{keys.intern(key), std::move(entries)});
    return true;
  }
  void erase(iterator it) { v_.erase(it); }
  void reserve(std::size_t n) { v_.reserve(n); }

 private:
  const_iterator lower(const KeyTable& keys, std::string_view key) const {
    return std::lower_bound(v_.begin(), v_.end(), key, [&keys](const Slot& a, std::string_view k) {
      return keys.name(a.key) < k;
    });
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
      if (sl.counter == id.counter && sl.actor == id.actor) return sl.idx;
    }
  }
  // Room for `n` objects in all without growing (loading knows its count).
  void reserve(std::size_t n) {
    std::size_t want = slots_.size();
    while ((n + 1) * 2 > want) want *= 2;
    if (want != slots_.size()) rehash(want);
  }
  void insert(ObjId id, std::uint32_t idx) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(id, idx);
    ++count_;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  struct Slot {  // 16 bytes: an object id's parts and its index
    std::uint64_t counter = 0;
    std::uint32_t actor = 0;
    std::uint32_t idx = kEmpty;
    ObjId id() const { return ObjId{counter, actor}; }
  };
  static std::size_t hash(ObjId id) {
    std::uint64_t h = id.counter * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{id.actor} << 32);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  void place(ObjId id, std::uint32_t idx) {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(id) & mask;
    while (slots_[s].idx != kEmpty) s = (s + 1) & mask;
    slots_[s] = Slot{id.counter, id.actor, idx};
  }
  void grow() { rehash(slots_.size() * 2); }
  void rehash(std::size_t n) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(n, Slot{});
    for (const auto& sl : old) {
      if (sl.idx != kEmpty) place(sl.id(), sl.idx);
    }
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace zarn::crdt::detail
