#pragma once

// The sequence CRDT of a text object, stored in runs.
//
// A run is a stretch of characters whose ids are consecutive counters of one
// actor and that are either all visible or all deleted (typing makes long
// runs). Runs live in chunks with their visible characters as UTF-8; chunks
// are kept in document order with a Fenwick tree over their visible lengths,
// so a position costs O(log n). Most texts (a chat message) fit one chunk:
// it is held in place, and the order, tree and id index exist only once a
// second chunk does. Lookups by element id (only merges need them) scan the
// one chunk, or go through an index from run start to chunk that is built
// the first time it is needed.

#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "change.hpp"
#include "fenwick.hpp"

namespace zarn::crdt::detail {

struct TextRun {
  std::uint64_t counter = 0;
  std::uint32_t actor = 0;
  std::uint32_t len = 0;
  bool deleted = false;
};

// Where the runs of a text start: (actor, counter) -> chunk, in key order.
// Sorted blocks of a bounded size with their first keys beside them: a
// lookup is two binary searches over contiguous memory, and a change moves
// one block's entries, never allocating a node per run.
class RunIndex {
 public:
  struct Entry {
    std::uint64_t counter = 0;
    std::uint32_t actor = 0;
    std::uint32_t chunk = 0;
  };
  bool empty() const { return blocks_.empty(); }
  void clear() {
    blocks_.clear();
    firsts_.clear();
  }
  // Adds the key or changes its chunk.
  void set(std::uint32_t actor, std::uint64_t counter, std::uint32_t chunk);
  void erase(std::uint32_t actor, std::uint64_t counter);
  // The chunk of the greatest key at most (actor, counter), when that key
  // is of the same actor.
  std::optional<std::uint32_t> below(std::uint32_t actor, std::uint64_t counter) const;
  // Replaces the index with `entries` (any order, no key twice).
  void build(std::vector<Entry> entries);

 private:
  struct Key {
    std::uint32_t actor = 0;
    std::uint64_t counter = 0;
    friend constexpr auto operator<=>(const Key&, const Key&) = default;
  };
  static Key key(const Entry& e) { return Key{e.actor, e.counter}; }
  static constexpr std::size_t kBlock = 64;  // entries a block is cut to
  // The block a key belongs in: the last whose first key is at most it
  // (the first block for a key before all).
  std::size_t block_for(Key k) const;
  std::vector<std::vector<Entry>> blocks_;  // none empty
  std::vector<Key> firsts_;
};

class TextSeq {
 public:
  using Greater = std::function<bool(OpId, OpId)>;

  TextSeq() = default;
  // The first chunk's runs and characters come from `mr` (a load's arena);
  // a copy takes its storage from the heap.
  explicit TextSeq(std::pmr::memory_resource* mr) : first_(mr) {}
  TextSeq(const TextSeq& o);
  TextSeq& operator=(const TextSeq&) = delete;

  // The plain way, for tests that compare the two (on this thread): a long
  // insert goes into its chunk whole before the chunk is cut.
  static inline thread_local bool plain_inserts = false;

  std::size_t size() const { return visible_; }
  // Counts the calls that changed the characters (inserts and deletes, local
  // or remote): while it stays the same, so does text().
  std::uint64_t edits() const { return edits_; }

  // Id of the visible character at `index` (< size()).
  OpId id_at(std::size_t index) const;
  // Inserts the characters of `utf8` (valid UTF-8) with ids first, first+1,
  // ... right after the visible character at pos - 1 (at the very start for
  // 0). Local inserts only: their ids are greater than every id in the text.
  void insert_local(std::size_t pos, OpId first, std::string_view utf8);
  // The same for `utf8` of `len` code points, counted already.
  void insert_local(std::size_t pos, OpId first, std::string_view utf8, std::size_t len);
  // Deletes the visible characters [pos, pos + n), giving their ids as runs.
  void delete_local(std::size_t pos, std::size_t n, std::vector<DelRun>& out);

  bool contains(OpId id) const;
  // Whether every element (start.counter + k, start.actor), k < len, is here.
  bool contains_run(OpId start, std::uint64_t len) const;
  // Inserts after element `ref` (counter 0: the start), skipping the
  // elements with greater ids that follow it.
  void insert_remote(OpId ref, OpId first, std::string_view utf8, const Greater& greater);
  // The same for `utf8` of `len` code points, counted already.
  void insert_remote(OpId ref, OpId first, std::string_view utf8, std::size_t len,
                     const Greater& greater);
  // Deletes the elements (start.counter + k, start.actor), k < len, that are
  // still visible; every one must be here. Costs the runs it meets, each
  // found by id once, so a run of k characters costs O(k + log n) at most.
  void delete_remote(OpId start, std::uint32_t len);
  void delete_remote(OpId id) { delete_remote(id, 1); }

  std::string text() const;

  // Every run in document order, with the visible characters (UTF-8) of
  // the visible ones.
  void for_each_run(const std::function<void(const TextRun&, std::string_view)>& f) const;
  // Every run in document order, without its characters (which are then
  // never read).
  template <class F>
  void for_each_run_only(F&& f) const {
    for (std::size_t i = 0; i < nchunks(); ++i) {
      for (const auto& r : chunk(order_at(i)).runs) f(r);
    }
  }
  // Appends a run at the end (building from a snapshot); `utf8` holds its
  // characters when it is visible.
  void append_run(const TextRun& run, std::string_view utf8);
  // Room for `runs` runs and `bytes` of characters before append_run calls
  // on an empty text, so that a short text takes exactly what it holds.
  void reserve(std::size_t runs, std::size_t bytes);
  // Finishes a series of append_run calls.
  void seal();

 private:
  struct Chunk {
    Chunk() = default;
    explicit Chunk(std::pmr::memory_resource* mr) : runs(mr), chars(mr) {}
    std::pmr::vector<TextRun> runs;
    std::pmr::string chars;    // visible characters only, UTF-8
    std::uint32_t nchars = 0;  // visible characters (code points)
    std::uint32_t pos = 0;     // index in the order
  };

  struct Where {
    std::uint32_t chunk = 0;  // chunk id
    std::size_t run = 0;
    std::uint32_t offset = 0;  // within the run
  };
  // Chunks past the first, their document order and its tree; made when
  // the first chunk splits.
  struct More {
    std::vector<Chunk> chunks;  // chunk id i + 1
    std::vector<std::uint32_t> order;
    Fenwick<std::int64_t> fen;
    // Run start -> chunk, once built. A run cut off the end of another
    // (split_run) is not indexed while it stays in that run's chunk: the
    // nearest key below an element of it leads there. New ids of an actor
    // are greater than those it has in the text already, so a new run's key
    // never comes between; runs that a chunk split moves are indexed.
    RunIndex index;
    bool indexed = false;
    // Where the last lookup by id found its run; only a hint, checked
    // against the runs before it is taken.
    mutable Where last;
  };

  Chunk& chunk(std::uint32_t id) { return id == 0 ? first_ : more_->chunks[id - 1]; }
  const Chunk& chunk(std::uint32_t id) const { return id == 0 ? first_ : more_->chunks[id - 1]; }
  std::size_t nchunks() const { return more_ ? more_->order.size() : 1; }
  std::uint32_t order_at(std::size_t i) const { return more_ ? more_->order[i] : 0; }
  // The chunk holding visible position `pos` (< size()); `pos` becomes local.
  std::uint32_t chunk_at(std::size_t& pos) const {
    return more_ ? more_->order[more_->fen.find(pos)] : 0;
  }
  void count(const Chunk& c, std::int64_t delta) {
    visible_ = static_cast<std::size_t>(static_cast<std::int64_t>(visible_) + delta);
    if (more_) more_->fen.add(c.pos, delta);
  }
  void rebuild_order();

  // Characters still to be put into a chunk's at byte `at` (inserted runs
  // are in its runs already, counted in its characters).
  struct Put {
    std::size_t at = 0;
    std::string_view utf8;
  };
  // Cuts a chunk that holds too many runs or characters into pieces that
  // follow it in the order. What `put` holds goes in with the cut: a long
  // insert is copied once, straight into the pieces, never into the chunk
  // whole first.
  void maybe_split(std::uint32_t chunk, Put put);
  void maybe_split(std::uint32_t chunk) { maybe_split(chunk, Put{}); }
  // Splits the run so that a run starts at `offset`; returns that run's index.
  std::size_t split_run(std::uint32_t chunk, std::size_t run, std::uint32_t offset);
  // The byte offset of the chunk's visible runs before `run`.
  static std::size_t bytes_before(const Chunk& c, std::size_t run);
  void index_run(const TextRun& r, std::uint32_t chunk);
  void unindex_run(const TextRun& r);
  void build_index() const;
  bool find(OpId id, Where& w) const;
  // Finds `id` in the runs at and right after `w` (where an id that follows
  // the one just handled usually is), else by the index.
  bool find_near(OpId id, Where& w) const;
  // Inserts a run at `run` in `chunk`, before the run now there.
  void insert_run_at(std::uint32_t chunk, std::size_t run, const TextRun& r, std::string_view utf8);
  // Marks a run deleted and joins it to the deleted runs beside it that
  // continue its ids; returns the index of the run that holds it then.
  std::size_t mark_deleted(std::uint32_t chunk, std::size_t run);

  Chunk first_;
  std::unique_ptr<More> more_;
  std::size_t visible_ = 0;
  std::uint64_t edits_ = 0;
};

}  // namespace zarn::crdt::detail
