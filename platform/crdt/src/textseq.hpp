#pragma once

// The sequence CRDT of a text object, stored in runs.
//
// A run is a stretch of characters whose ids are consecutive counters of one
// actor and that are either all visible or all deleted (typing makes long
// runs). Runs live in chunks; chunks are kept in document order with a
// Fenwick tree over their visible lengths, so a position costs O(log n).
// Lookups by element id (only merges need them) go through an index from run
// start to chunk that is built the first time it is needed.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "change.hpp"

namespace zarn::crdt::detail {

struct TextRun {
  std::uint64_t counter = 0;
  std::uint32_t actor = 0;
  std::uint32_t len = 0;
  bool deleted = false;
};

class TextSeq {
 public:
  using Greater = std::function<bool(OpId, OpId)>;

  std::size_t size() const { return visible_; }

  // Id of the visible character at `index` (< size()).
  OpId id_at(std::size_t index) const;
  // Inserts characters with ids first, first+1, ... right after the visible
  // character at pos - 1 (at the very start for 0). Local inserts only: their
  // ids are greater than every id in the text.
  void insert_local(std::size_t pos, OpId first, std::u32string_view chars);
  // Deletes the visible characters [pos, pos + n), giving their ids as runs.
  void delete_local(std::size_t pos, std::size_t n, std::vector<DelRun>& out);

  bool contains(OpId id) const;
  // Inserts after element `ref` (counter 0: the start), skipping the
  // elements with greater ids that follow it.
  void insert_remote(OpId ref, OpId first, std::u32string_view chars, const Greater& greater);
  void delete_remote(OpId id);

  std::string text() const;

  // Every run in document order, with the visible characters of the visible ones.
  void for_each_run(const std::function<void(const TextRun&, std::u32string_view)>& f) const;
  // Appends a run at the end (building from a snapshot).
  void append_run(const TextRun& run, std::u32string_view chars);
  // Finishes a series of append_run calls.
  void seal();

 private:
  struct Chunk {
    std::vector<TextRun> runs;
    std::u32string chars;   // visible characters only
    std::uint32_t pos = 0;  // index in order_
  };
  struct Where {
    std::uint32_t chunk = 0;  // chunk id
    std::size_t run = 0;
    std::uint32_t offset = 0;  // within the run
  };
  using Key = std::pair<std::uint32_t, std::uint64_t>;  // (actor, counter)

  // Fenwick tree over order_ positions.
  void fen_add(std::size_t i, std::int64_t delta);
  std::size_t fen_find(
      std::size_t& pos) const;  // order index holding visible pos; pos becomes local
  void fen_rebuild();

  std::uint32_t new_chunk();
  void place_chunk_after(std::uint32_t after, std::uint32_t fresh);
  void maybe_split(std::uint32_t chunk);
  // Splits the run at `w` so that a run starts at w.offset; returns that run's index.
  std::size_t split_run(std::uint32_t chunk, std::size_t run, std::uint32_t offset);
  std::size_t chars_before(const Chunk& c, std::size_t run) const;
  void index_run(const TextRun& r, std::uint32_t chunk);
  void build_index() const;
  bool find(OpId id, Where& w) const;
  // Inserts a run at `run` in `chunk`, before the run now there.
  void insert_run_at(std::uint32_t chunk, std::size_t run, const TextRun& r,
                     std::u32string_view chars);
  void mark_deleted(std::uint32_t chunk, std::size_t run);

  std::vector<Chunk> chunks_;
  std::vector<std::uint32_t> order_;
  std::vector<std::int64_t> fen_;
  std::size_t visible_ = 0;
  mutable bool indexed_ = false;
  mutable std::map<Key, std::uint32_t> index_;
};

}  // namespace zarn::crdt::detail
