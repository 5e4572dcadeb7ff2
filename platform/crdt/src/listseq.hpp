#pragma once

// The sequence CRDT of a list object.
//
// Elements (deleted ones kept as tombstones) live in chunks of a few dozen;
// chunks are kept in document order with a Fenwick tree over their visible
// counts, so the element at a visible position costs O(log n) however many
// tombstones the list holds. Lookups by element id go through an index from
// id to chunk, made once the list outgrows one chunk.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cell.hpp"
#include "change.hpp"
#include "fenwick.hpp"

namespace zarn::crdt::detail {

struct ListElem {
  PackedId id;      // the insert that made the element
  PackedId val_id;  // the write whose value it holds (the insert, or a later set)
  Cell v;
  bool deleted = false;
};

class ListBody {
 public:
  using Greater = std::function<bool(OpId, OpId)>;

  // Visible elements.
  std::size_t size() const { return visible_; }
  // The visible element at `index` (< size()).
  const ListElem& at(std::size_t index) const;

  ListElem* find(OpId id);
  const ListElem* find(OpId id) const;
  bool contains(OpId id) const { return find(id) != nullptr; }
  // The visible position of element `id`; none when it is deleted or unknown.
  std::optional<std::size_t> position_of(OpId id) const;

  // Places a new element after `ref` (counter 0: the start), past every
  // following element with a greater id: those were inserted concurrently
  // after the same anchor and win the place next to it, with everything
  // inserted after them.
  void integrate(OpId ref, ListElem e, const Greater& greater);
  // Marks the element deleted; false when there is no such element.
  bool remove(OpId id);

  // Every element in document order, tombstones included.
  void for_each(const std::function<void(const ListElem&)>& f) const;
  // Appends an element at the end (building from a snapshot); seal() after.
  void append(ListElem e);
  void seal();

 private:
  struct Chunk {
    std::vector<ListElem> elems;
    std::uint32_t visible = 0;
    std::uint32_t pos = 0;  // index in order_
  };
  struct Where {
    std::uint32_t chunk = 0;
    std::size_t i = 0;
  };

  void rebuild_order();
  std::optional<Where> locate(OpId id) const;
  void index_chunk(std::uint32_t chunk) const;
  void build_index() const;
  void maybe_split(std::uint32_t chunk);

  // Object-id hash table: element id -> chunk.
  class Index {
   public:
    void clear() {
      slots_.clear();
      count_ = 0;
    }
    bool empty() const { return slots_.empty(); }
    std::optional<std::uint32_t> find(OpId id) const;
    void set(OpId id, std::uint32_t chunk);

   private:
    struct Slot {
      OpId id;
      std::uint32_t chunk = kEmpty;
    };
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    void grow();
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
  };

  std::vector<Chunk> chunks_;
  std::vector<std::uint32_t> order_;
  Fenwick<std::int64_t> fen_;  // visible elements per chunk, in order_
  std::size_t visible_ = 0;
  mutable bool indexed_ = false;
  mutable Index index_;
};

// A list's sequence; an empty list (most are) holds no storage.
class ListSeq {
 public:
  using Greater = ListBody::Greater;

  ListSeq() = default;
  ListSeq(const ListSeq& o) : b_(o.b_ ? std::make_unique<ListBody>(*o.b_) : nullptr) {}
  ListSeq& operator=(const ListSeq& o) {
    b_ = o.b_ ? std::make_unique<ListBody>(*o.b_) : nullptr;
    return *this;
  }
  ListSeq(ListSeq&&) noexcept = default;
  ListSeq& operator=(ListSeq&&) noexcept = default;

  std::size_t size() const { return b_ ? b_->size() : 0; }
  const ListElem& at(std::size_t index) const { return b_->at(index); }
  ListElem* find(OpId id) { return b_ ? b_->find(id) : nullptr; }
  const ListElem* find(OpId id) const { return b_ ? b_->find(id) : nullptr; }
  bool contains(OpId id) const { return find(id) != nullptr; }
  std::optional<std::size_t> position_of(OpId id) const {
    return b_ ? b_->position_of(id) : std::nullopt;
  }
  void integrate(OpId ref, ListElem e, const Greater& greater) {
    body().integrate(ref, std::move(e), greater);
  }
  bool remove(OpId id) { return b_ && b_->remove(id); }
  void for_each(const std::function<void(const ListElem&)>& f) const {
    if (b_) b_->for_each(f);
  }
  void append(ListElem e) { body().append(std::move(e)); }
  void seal() {
    if (b_) b_->seal();
  }

 private:
  ListBody& body() {
    if (!b_) b_ = std::make_unique<ListBody>();
    return *b_;
  }
  std::unique_ptr<ListBody> b_;
};

}  // namespace zarn::crdt::detail
