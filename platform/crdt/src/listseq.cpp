/*
 * Keeps a list's elements, tombstones included, as chunks whose document order lives in order_,
 * with a Fenwick tree over each chunk's visible count in that order and a lazily built hash table
 * from element id to chunk. Positional reads go through the Fenwick tree and id reads through
 * locate(). Loading calls append() for every element and then seal(), which sets each chunk's pos
 * and the tree. Edits keep pos, the tree, the visible counts and, once indexed_ is set, the index
 * up to date.
 */
#include "listseq.hpp"

#include <algorithm>

#include "base/fatal.hpp"

namespace zarn::crdt::detail {

namespace {
// A chunk holding more than this many elements is split by maybe_split().
constexpr std::size_t kMaxElems = 64;
constexpr std::size_t kLoadFill = 48;  // elements a chunk gets when loaded

std::size_t hash_id(OpId id) {
  // Mixes counter and actor into one word; callers mask it with a power-of-two table size.
  std::uint64_t h = id.counter * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{id.actor} << 32);
  return static_cast<std::size_t>(h ^ (h >> 29));
}
}  // namespace

// --- the id index ---------------------------------------------------------------

std::optional<std::uint32_t> ListBody::Index::find(OpId id) const {
  // Linear probing relies on set() keeping the table at most half full, so every probe reaches an
  // empty slot.
  std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash_id(id) & mask;; s = (s + 1) & mask) {
    const Slot& sl = slots_[s];
    if (sl.chunk == kEmpty) return std::nullopt;
    if (sl.id == id) return sl.chunk;
  }
}

void ListBody::Index::set(OpId id, std::uint32_t chunk) {
  // Grows before the table would pass half full: with 256 slots, the 129th new id doubles it to
  // 512.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash_id(id) & mask;; s = (s + 1) & mask) {
    Slot& sl = slots_[s];
    if (sl.chunk == kEmpty) {
      sl = Slot{id, chunk};
      ++count_;
      return;
    }
    if (sl.id == id) {
      sl.chunk = chunk;
      return;
    }
  }
}

void ListBody::Index::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Starts at 256 slots and doubles, keeping the size a power of two for the mask; every live slot
  // is inserted again.
  slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
  count_ = 0;
  for (const auto& sl : old) {
    if (sl.chunk != kEmpty) set(sl.id, sl.chunk);
  }
}

// --- the order of chunks -----------------------------------------------------------

void ListBody::rebuild_order() {
  for (std::size_t i = 0; i < order_.size(); ++i) {
    chunks_[order_[i]].pos = static_cast<std::uint32_t>(i);
  }
  // The tree's entry i is the visible count of the chunk at order_[i].
  fen_.rebuild(order_.size(), [this](std::size_t i) { return chunks_[order_[i]].visible; });
}

// --- lookups ------------------------------------------------------------------------

const ListElem& ListBody::at(std::size_t index) const {
  std::size_t local = index;
  // local is then read as the visible offset inside the chosen chunk.
  const Chunk& c = chunks_[order_[fen_.find(local)]];
  // A chunk with no tombstones is indexed directly; otherwise deleted elements are skipped while
  // counting down.
  if (c.visible == c.elems.size()) return c.elems[local];
  for (const auto& e : c.elems) {
    if (e.deleted) continue;
    if (local == 0) return e;
    --local;
  }
  zarn::fatal("crdt list", "position past the end of its chunk");
}

void ListBody::index_chunk(std::uint32_t chunk) const {
  for (const auto& e : chunks_[chunk].elems) index_.set(e.id, chunk);
}

void ListBody::build_index() const {
  index_.clear();
  for (std::uint32_t ci = 0; ci < chunks_.size(); ++ci) index_chunk(ci);
  indexed_ = true;
}

std::optional<ListBody::Where> ListBody::locate(OpId id) const {
  std::uint32_t chunk = 0;
  // A single chunk is scanned without building the index.
  if (chunks_.size() == 1) {
    chunk = 0;
  } else if (chunks_.empty()) {
    return std::nullopt;
  } else {
    if (!indexed_) build_index();
    auto c = index_.find(id);
    if (!c) return std::nullopt;
    chunk = *c;
  }
  const auto& elems = chunks_[chunk].elems;
  for (std::size_t i = elems.size(); i-- > 0;) {
    if (elems[i].id == id) return Where{chunk, i};
  }
  return std::nullopt;
}

std::optional<std::size_t> ListBody::position_of(OpId id) const {
  auto w = locate(id);
  if (!w) return std::nullopt;
  const Chunk& c = chunks_[w->chunk];
  if (c.elems[w->i].deleted) return std::nullopt;
  // Visible elements in earlier chunks plus those before it in its own chunk: 100 before the chunk
  // and 3 live ones ahead of it in the chunk give 103.
  auto pos = static_cast<std::size_t>(fen_.prefix(c.pos));
  for (std::size_t i = 0; i < w->i; ++i) {
    if (!c.elems[i].deleted) ++pos;
  }
  return pos;
}

ListElem* ListBody::find(OpId id) {
  auto w = locate(id);
  return w ? &chunks_[w->chunk].elems[w->i] : nullptr;
}

const ListElem* ListBody::find(OpId id) const {
  auto w = locate(id);
  return w ? &chunks_[w->chunk].elems[w->i] : nullptr;
}

// --- changes ------------------------------------------------------------------------

void ListBody::integrate(OpId ref, ListElem e, const Greater& greater) {
  if (order_.empty()) {
    chunks_.emplace_back();
    order_.push_back(0);
    rebuild_order();
  }
  Where w{order_[0], 0};
  // Counter 0 anchors at the very start of the first chunk in order.
  if (ref.counter != 0) {
    auto at = locate(ref);
    if (!at) zarn::fatal("crdt list", "anchor of a checked insert is missing");
    w = Where{at->chunk, at->i + 1};
  }
  for (;;) {
    const Chunk& c = chunks_[w.chunk];
    if (w.i >= c.elems.size()) {
      // Walking past a chunk's end moves on to the next chunk in order_; after the last chunk the
      // element goes at the end.
      if (c.pos + 1 >= order_.size()) break;  // the end
      w = Where{order_[c.pos + 1], 0};
      continue;
    }
    if (!greater(c.elems[w.i].id, e.id)) break;
    ++w.i;
  }
  Chunk& c = chunks_[w.chunk];
  bool vis = !e.deleted;
  OpId id = e.id;
  // Room for one past a full chunk: the insert that splits it must not
  // double its storage.
  if (c.elems.size() == c.elems.capacity()) {
    // A chunk of 40 at capacity reserves 65 (the cap), not 80.
    c.elems.reserve(std::min(kMaxElems + 1, std::max<std::size_t>(4, c.elems.size() * 2)));
  }
  c.elems.insert(c.elems.begin() + static_cast<std::ptrdiff_t>(w.i), std::move(e));
  if (vis) {
    ++c.visible;
    ++visible_;
    fen_.add(c.pos, 1);
  }
  // Only its own id is indexed here; the chunk's other ids stay valid unless maybe_split moves
  // them.
  if (indexed_) index_.set(id, w.chunk);
  maybe_split(w.chunk);
}

void ListBody::maybe_split(std::uint32_t chunk) {
  if (chunks_[chunk].elems.size() <= kMaxElems) return;
  auto fresh = static_cast<std::uint32_t>(chunks_.size());
  chunks_.emplace_back();
  Chunk& c = chunks_[chunk];
  Chunk& f = chunks_[fresh];
  // The last chunk grows by appends: leave it nearly full and start afresh.
  bool last = c.pos + 1 == order_.size();
  // A full last chunk keeps 64 and moves only its 65th element out; any other chunk of 65 keeps 32
  // and hands 33 to the new chunk.
  std::size_t mid = last ? c.elems.size() - 1 : c.elems.size() / 2;
  f.elems.reserve(last ? kMaxElems + 1 : c.elems.size() - mid);
  for (std::size_t i = mid; i < c.elems.size(); ++i) {
    if (!c.elems[i].deleted) ++f.visible;
    f.elems.push_back(std::move(c.elems[i]));
  }
  c.elems.resize(mid);
  c.visible -= f.visible;
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(c.pos + 1), fresh);
  if (last) {
    // Appending a chunk at the end keeps every earlier Fenwick entry.
    f.pos = static_cast<std::uint32_t>(order_.size() - 1);
    fen_.add(c.pos, -static_cast<std::int64_t>(f.visible));
    fen_.push_back(f.visible);
  } else {
    // A chunk inserted mid-order shifts every later pos, so all of them and the tree are rebuilt.
    rebuild_order();
  }
  // Reindexing the moved ids overwrites their entries that pointed at the old chunk.
  if (indexed_) index_chunk(fresh);
}

bool ListBody::remove(OpId id) {
  auto w = locate(id);
  if (!w) return false;
  Chunk& c = chunks_[w->chunk];
  ListElem& e = c.elems[w->i];
  // Deleting a tombstone again changes nothing and still returns true.
  if (!e.deleted) {
    e.deleted = true;
    --c.visible;
    --visible_;
    fen_.add(c.pos, -1);
  }
  return true;
}

// --- whole lists ----------------------------------------------------------------------

void ListBody::for_each(const std::function<void(const ListElem&)>& f) const {
  for (auto ci : order_) {
    for (const auto& e : chunks_[ci].elems) f(e);
  }
}

void ListBody::append(ListElem e) {
  // Loading fills chunks to kLoadFill, leaving room for later inserts before they split.
  if (order_.empty() || chunks_[order_.back()].elems.size() >= kLoadFill) {
    chunks_.emplace_back();
    chunks_.back().elems.reserve(kLoadFill);
    order_.push_back(static_cast<std::uint32_t>(chunks_.size() - 1));
  }
  Chunk& c = chunks_[order_.back()];
  if (!e.deleted) {
    ++c.visible;
    ++visible_;
  }
  c.elems.push_back(std::move(e));
  // pos and the tree are not updated here; seal() must run before any positional lookup or edit.
  indexed_ = false;
}

void ListBody::seal() {
  rebuild_order();
}

}  // namespace zarn::crdt::detail
