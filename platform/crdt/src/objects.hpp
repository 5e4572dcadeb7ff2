#pragma once

// The object model: a map's keys with their current values, and the table of
// objects by id. Lists and texts keep their sequences in listseq.hpp and
// textseq.hpp.

#include <algorithm>
#include <deque>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cell.hpp"
#include "change.hpp"
#include "listseq.hpp"
#include "textseq.hpp"

namespace zarn::crdt::detail {

struct Entry {
  PackedId id;
  Cell v;
};
static_assert(sizeof(Entry) == 28);

// The values of one map key: concurrent writes are kept, greatest id first.
// Almost every key has one, held inline; more go to a vector of their own,
// whose pointer the inline entry's cell holds.
class Entries {
 public:
  Entries() = default;
  Entries(const Entries& o) { copy_from(o); }
  Entries& operator=(const Entries& o) {
    if (this != &o) {
      drop();
      copy_from(o);
    }
    return *this;
  }
  Entries(Entries&&) noexcept = default;
  Entries& operator=(Entries&& o) noexcept {
    if (this != &o) {
      drop();
      one_ = std::move(o.one_);
    }
    return *this;
  }
  ~Entries() { drop(); }
  explicit Entries(std::vector<Entry> all) { assign(std::move(all)); }
  explicit Entries(Entry one) : one_(std::move(one)) {}

  std::span<const Entry> view() const {
    if (auto* m = many()) return *m;
    return one_.v.empty() ? std::span<const Entry>() : std::span<const Entry>(&one_, 1);
  }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  // The entry of a key that has none yet, to fill in place (building from a
  // snapshot): it counts once its value is set.
  Entry& fill_one() {
    drop();
    return one_;
  }
  const Entry& front() const { return view().front(); }

  // Drops the values whose ids are in `pred` and adds `add` in id order.
  template <class Greater>
  void update(std::span<const OpId> pred, std::optional<Entry> add, const Greater& greater) {
    auto replaced = [&pred](const Entry& e) {
      return std::find(pred.begin(), pred.end(), e.id) != pred.end();
    };
    if (!many() && (one_.v.empty() || replaced(one_))) {  // the usual write: one value for another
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
  std::vector<Entry>* many() const {
    return one_.v.tag() == Cell::Tag::spill ? one_.v.spilled<std::vector<Entry>>() : nullptr;
  }
  void drop() {
    if (auto* m = many()) {
      std::unique_ptr<std::vector<Entry>> owned(m);
      one_.v.forget();
    }
    one_ = Entry{};
  }
  void copy_from(const Entries& o) {
    if (auto* m = o.many()) {
      assign(*m);
    } else {
      one_ = o.one_;
    }
  }
  void assign(std::vector<Entry> all) {
    drop();
    if (all.size() == 1) one_ = std::move(all.front());
    if (all.size() > 1) {
      auto owned = std::make_unique<std::vector<Entry>>(std::move(all));
      owned->shrink_to_fit();
      one_.v = Cell::spill(owned.release());  // freed by drop()
    }
  }
  Entry one_;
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
  std::size_t size() const { return names_.size(); }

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

// Memory for the objects that loading builds, taken in blocks and given back
// all at once when the document goes: a load makes hundreds of thousands of
// small objects, and one allocation each costs more than decoding them. What
// lives here is destroyed by its owner but never freed on its own; a map that
// outgrows its room moves to storage of its own, a loaded text's first chunk
// grows within the arena (by doubling, up to a chunk's bounded size). A copy
// of the document starts with no blocks (its objects copy into storage of
// their own).
class Arena : public std::pmr::memory_resource {
 public:
  // Objects point into their arena: it never moves, and a copy is a fresh one.
  Arena() = default;
  Arena(const Arena&) : std::pmr::memory_resource() {}
  Arena(Arena&&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena& operator=(Arena&&) = delete;

  // Uninitialized room for `n` objects of type T.
  template <class T>
  T* take(std::size_t n) {
    static_assert(alignof(T) <= kAlign);
    std::size_t want = (n * sizeof(T) + kAlign - 1) & ~(kAlign - 1);
    if (want > left_) {
      // Blocks stay below the allocator's own mapping threshold, so that
      // they are counted and reused like any other allocation.
      std::size_t size = std::max(want, kBlock);
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
      at_ = blocks_.back().get();
      left_ = size;
    }
    T* p = reinterpret_cast<T*>(at_);
    at_ += want;
    left_ -= want;
    return p;
  }

 private:
  // As a memory resource (the storage of a loaded text): what is given back
  // stays taken until the document goes.
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (align > kAlign) return std::pmr::new_delete_resource()->allocate(bytes, align);
    return take<std::byte>(std::max<std::size_t>(bytes, 1));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (align > kAlign) std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
    return this == &o;
  }

 private:
  static constexpr std::size_t kAlign = 16;
  static constexpr std::size_t kBlock = std::size_t{60} << 10;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* at_ = nullptr;
  std::size_t left_ = 0;
};

// A map's keys in ascending byte order, each with its current values. The
// slots are in storage of their own, or in the document's arena (a loaded
// map, sized to its keys) until the map grows.
class FlatMap {
 public:
  struct Slot {
    std::uint32_t key = 0;  // in the document's KeyTable
    Entries entries;
  };
  using iterator = Slot*;
  using const_iterator = const Slot*;

  FlatMap() = default;
  FlatMap(const FlatMap& o) { copy_from(o); }
  FlatMap& operator=(const FlatMap& o) {
    if (this != &o) {
      drop();
      copy_from(o);
    }
    return *this;
  }
  FlatMap(FlatMap&& o) noexcept
      : v_(std::exchange(o.v_, nullptr)),
        n_(std::exchange(o.n_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  FlatMap& operator=(FlatMap&& o) noexcept {
    if (this != &o) {
      drop();
      v_ = std::exchange(o.v_, nullptr);
      n_ = std::exchange(o.n_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~FlatMap() { drop(); }

  iterator begin() { return v_; }
  iterator end() { return v_ + n_; }
  const_iterator begin() const { return v_; }
  const_iterator end() const { return v_ + n_; }
  std::size_t size() const { return n_; }

  const_iterator find(const KeyTable& keys, std::string_view key) const {
    auto id = keys.find(key);
    if (!id) return end();
    auto it = lower(keys, key);
    return it != end() && it->key == *id ? it : end();
  }
  iterator find(const KeyTable& keys, std::string_view key) {
    return begin() + (std::as_const(*this).find(keys, key) - std::as_const(*this).begin());
  }
  // The key's slot, made (empty) when there is none.
  iterator emplace(KeyTable& keys, std::string_view key) {
    std::uint32_t id = keys.intern(key);
    std::size_t at = static_cast<std::size_t>(lower(keys, key) - std::as_const(*this).begin());
    if (at < n_ && v_[at].key == id) return begin() + at;
    grow();
    std::construct_at(v_ + n_);
    std::move_backward(begin() + at, end(), end() + 1);
    ++n_;
    v_[at] = Slot{id, Entries{}};
    return begin() + at;
  }
  // Appends a key greater than every key present (building from a snapshot).
  bool append(KeyTable& keys, std::string_view key, Entries entries) {
    if (n_ > 0 && !(keys.name(v_[n_ - 1].key) < key)) return false;
    grow();
    std::construct_at(v_ + n_, Slot{keys.intern(key), std::move(entries)});
    ++n_;
    return true;
  }
  // Appends an interned key the caller has checked is greater than every
  // key present, with no values yet.
  Slot& append_slot(std::uint32_t key) {
    grow();
    std::construct_at(v_ + n_, key);
    return v_[n_++];
  }
  void erase(iterator it) {
    std::move(it + 1, end(), it);
    std::destroy_at(v_ + --n_);
  }
  void reserve(std::size_t n) {
    if (n > cap()) move_to(own(n), static_cast<std::uint32_t>(n), 0);
  }
  // Room for `n` keys in `arena`, for a map that holds none yet.
  void reserve_in(Arena& arena, std::size_t n) {
    if (n_ > 0 || n <= cap()) return;
    move_to(arena.take<Slot>(n), static_cast<std::uint32_t>(n), kBorrowed);
  }

 private:
  static constexpr std::uint32_t kBorrowed = 1u << 31;  // in cap_: the slots are an arena's
  std::uint32_t cap() const { return cap_ & ~kBorrowed; }
  static Slot* own(std::size_t n) { return std::allocator<Slot>().allocate(n); }
  void drop() {
    std::destroy_n(v_, n_);
    if (v_ && !(cap_ & kBorrowed)) std::allocator<Slot>().deallocate(v_, cap());
    v_ = nullptr;
    n_ = cap_ = 0;
  }
  // Moves the slots into `fresh` (room for `cap`), dropping the old room.
  void move_to(Slot* fresh, std::uint32_t cap, std::uint32_t flags) {
    std::uninitialized_move(begin(), end(), fresh);
    std::uint32_t n = n_;
    drop();
    v_ = fresh;
    n_ = n;
    cap_ = cap | flags;
  }
  const_iterator lower(const KeyTable& keys, std::string_view key) const {
    return std::lower_bound(begin(), end(), key, [&keys](const Slot& a, std::string_view k) {
      return keys.name(a.key) < k;
    });
  }
  // Most maps hold a handful of keys: they grow one slot at a time, larger
  // ones by a quarter.
  void grow() {
    if (n_ < cap()) return;
    std::uint32_t cap = n_ < 16 ? n_ + 1 : n_ + n_ / 4;
    move_to(own(cap), cap, 0);
  }
  void copy_from(const FlatMap& o) {
    if (o.n_ == 0) return;
    v_ = own(o.n_);
    std::uninitialized_copy(o.begin(), o.end(), v_);
    n_ = cap_ = o.n_;
  }
  Slot* v_ = nullptr;
  std::uint32_t n_ = 0;
  std::uint32_t cap_ = 0;
};

// An owned object that copies deeply (documents are copied by fork), in
// storage of its own or in the document's arena.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(std::unique_ptr<T> p) : p_(p.release()) {}
  // In `arena`, with what T holds there too (T takes a memory resource).
  explicit Box(Arena& arena)
      : p_(std::construct_at(arena.take<T>(1), static_cast<std::pmr::memory_resource*>(&arena))),
        borrowed_(true) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_).release() : nullptr) {}
  Box& operator=(const Box& o) {
    if (this != &o) *this = Box(o);
    return *this;
  }
  Box(Box&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), borrowed_(std::exchange(o.borrowed_, false)) {}
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      drop();
      p_ = std::exchange(o.p_, nullptr);
      borrowed_ = std::exchange(o.borrowed_, false);
    }
    return *this;
  }
  ~Box() { drop(); }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }

 private:
  void drop() {
    if (borrowed_) {
      std::destroy_at(p_);
    } else {
      std::unique_ptr<T> owned(p_);
    }
    p_ = nullptr;
    borrowed_ = false;
  }
  T* p_ = nullptr;
  bool borrowed_ = false;
};

// One object in 32 bytes: its id, its kind, and by kind a map's keys, a
// list's sequence or a text's sequence. Only the member of its kind exists.
struct Obj {
  Obj() { std::construct_at(&map); }
  // `arena`, when given, holds what the object needs at once (loading).
  Obj(ObjId id, ObjKind k, Arena* arena = nullptr) : counter(id.counter), actor(id.actor), kind(k) {
    switch (kind) {
      case ObjKind::map:
        std::construct_at(&map);
        break;
      case ObjKind::list:
        std::construct_at(&list);
        break;
      case ObjKind::text:
        if (arena) {
          std::construct_at(&text, *arena);
        } else {
          std::construct_at(&text, std::make_unique<TextSeq>());
        }
        break;
    }
  }
  Obj(const Obj& o) : counter(o.counter), actor(o.actor), kind(o.kind) { make_from(o); }
  Obj(Obj&& o) noexcept : counter(o.counter), actor(o.actor), kind(o.kind) {
    make_from(std::move(o));
  }
  Obj& operator=(const Obj& o) {
    if (this != &o) {
      Obj copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Obj& operator=(Obj&& o) noexcept {
    if (this != &o) {
      destroy();
      counter = o.counter;
      actor = o.actor;
      kind = o.kind;
      make_from(std::move(o));
    }
    return *this;
  }
  ~Obj() { destroy(); }

  ObjId id() const { return ObjId{counter, actor}; }

  std::uint64_t counter = 0;
  std::uint32_t actor = 0;
  ObjKind kind = ObjKind::map;
  union {
    FlatMap map;                // maps
    ListSeq list;               // lists
    Box<detail::TextSeq> text;  // texts
  };

 private:
  template <class O>
  void make_from(O&& o) {
    switch (kind) {
      case ObjKind::map:
        std::construct_at(&map, std::forward<O>(o).map);
        break;
      case ObjKind::list:
        std::construct_at(&list, std::forward<O>(o).list);
        break;
      case ObjKind::text:
        std::construct_at(&text, std::forward<O>(o).text);
        break;
    }
  }
  void destroy() {
    switch (kind) {
      case ObjKind::map:
        std::destroy_at(&map);
        break;
      case ObjKind::list:
        std::destroy_at(&list);
        break;
      case ObjKind::text:
        std::destroy_at(&text);
        break;
    }
  }
};
static_assert(sizeof(Obj) == 32);

// Object id -> index in the object table, open addressing. A slot holds
// only the index; the id is compared against the table's object.
class ObjIndex {
 public:
  ObjIndex() : slots_(64, kEmpty) {}
  std::optional<std::uint32_t> find(ObjId id, const std::deque<Obj>& objs) const {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash(id) & mask;; s = (s + 1) & mask) {
      std::uint32_t idx = slots_[s];
      if (idx == kEmpty) return std::nullopt;
      if (objs[idx].id() == id) return idx;
    }
  }
  // Room for `n` objects in all without growing (loading knows its count).
  void reserve(std::size_t n, const std::deque<Obj>& objs) {
    std::size_t want = slots_.size();
    while ((n + 1) * 3 > want * 2) want *= 2;
    if (want != slots_.size()) rehash(want, objs);
  }
  // `objs[idx]` must already hold the object.
  void insert(std::uint32_t idx, const std::deque<Obj>& objs) {
    if ((count_ + 1) * 3 > slots_.size() * 2) grow(objs);
    place(objs[idx].id(), idx);
    ++count_;
  }
  // Adds `objs[idx]` unless an object with its id is there: false then.
  bool insert_new(std::uint32_t idx, const std::deque<Obj>& objs) {
    if ((count_ + 1) * 3 > slots_.size() * 2) grow(objs);
    ObjId id = objs[idx].id();
    std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(id) & mask;
    for (; slots_[s] != kEmpty; s = (s + 1) & mask) {
      if (objs[slots_[s]].id() == id) return false;
    }
    slots_[s] = idx;
    ++count_;
    return true;
  }
  // Indexes every object of `objs` at once; their ids must all differ.
  // Slots are fetched ahead of their use: a large table misses the cache on
  // almost every insert.
  void rebuild(const std::deque<Obj>& objs) {
    std::size_t want = 64;
    while ((objs.size() + 1) * 3 > want * 2) want *= 2;
    slots_.assign(want, kEmpty);
    const std::size_t mask = want - 1;
    const std::size_t n = objs.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(&slots_[hash(objs[i + kAhead].id()) & mask], 1);
      place(objs[i].id(), static_cast<std::uint32_t>(i));
    }
    count_ = n;
  }
  // Looks up many ids, fetching the slots and objects of those further on
  // ahead of their turn; `found(i, idx)` gets each id's object index, or
  // none.
  template <class Found>
  void find_all(std::span<const ObjId> ids, const std::deque<Obj>& objs, const Found& found) const {
    const std::size_t mask = slots_.size() - 1;
    const std::size_t n = ids.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 2 * kAhead < n) __builtin_prefetch(&slots_[hash(ids[i + 2 * kAhead]) & mask]);
      if (i + kAhead < n) {
        std::uint32_t idx = slots_[hash(ids[i + kAhead]) & mask];
        if (idx != kEmpty) __builtin_prefetch(&objs[idx]);
      }
      found(i, find(ids[i], objs));
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  static constexpr std::size_t kAhead = 8;
  static std::size_t hash(ObjId id) {
    std::uint64_t h = id.counter * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{id.actor} << 32);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  void place(ObjId id, std::uint32_t idx) {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(id) & mask;
    while (slots_[s] != kEmpty) s = (s + 1) & mask;
    slots_[s] = idx;
  }
  void grow(const std::deque<Obj>& objs) { rehash(slots_.size() * 2, objs); }
  void rehash(std::size_t n, const std::deque<Obj>& objs) {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(n, kEmpty);
    for (auto idx : old) {
      if (idx != kEmpty) place(objs[idx].id(), idx);
    }
  }
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace zarn::crdt::detail
