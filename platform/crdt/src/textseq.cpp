/*
 * Keeps a text sequence for a CRDT as chunks of runs. A run is a span of consecutive counters from
 * one actor, either visible or a deleted tombstone, and a chunk holds its runs plus the UTF-8
 * bytes of its visible characters. Chunk 0 is first_, the other chunks live in more_, and
 * more_->order lists chunk ids in text order. Edits find a run by visible position, or by id
 * through find (a hint, then the lazily built RunIndex), split runs, change the chunk, and then
 * call maybe_split. append_run loads runs in bulk, and seal() then recomputes each chunk's place
 * and more_->fen.
 */
#include "textseq.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "codec.hpp"

namespace zarn::crdt::detail {

namespace {
// A chunk past either limit is cut in maybe_split; the limits count runs (tombstones too) and
// visible code points, not bytes.
constexpr std::size_t kMaxRuns = 64;
constexpr std::size_t kMaxChars = 4096;
// What a chunk is cut down to at most, leaving room to grow.
constexpr std::size_t kFillRuns = kMaxRuns * 3 / 4;
// These come to 48 runs and 3072 characters, the share each piece of a split aims below.
constexpr std::size_t kFillChars = kMaxChars * 3 / 4;

// The byte offset `n` code points past byte offset `at` of valid UTF-8.
std::size_t skip(std::string_view s, std::size_t at, std::size_t n) {
  // Each step moves past one lead byte and then past any continuation bytes (10xxxxxx), so a
  // two-byte code point moves `at` by 2; `at` stops at s.size() if the text runs out.
  for (; n > 0; --n) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

// A chunk's characters with an insert not yet put in: the bytes before it,
// the inserted ones and those after, read as one string.
struct Joined {
  // Built in maybe_split as {held text before the insert point, inserted bytes, held text after},
  // so pieces can be cut without first inserting into the held string.
  std::string_view part[3];

  std::size_t size() const { return part[0].size() + part[1].size() + part[2].size(); }
  // As skip() above, within the whole. Each part holds whole code points, so
  // each is skipped through on its own.
  std::size_t skip(std::size_t from, std::size_t n) const {
    // `base` is the byte offset where the current part starts within the whole; `from` stays at or
    // past it while code points are still to be skipped.
    std::size_t base = 0;
    for (const auto& p : part) {
      if (n == 0) break;
      // A start past this part leaves it to the next part, and a skip that reached this part's end
      // carries on from the start of the next one.
      if (from - base >= p.size()) {
        base += p.size();
        continue;
      }
      std::size_t at = from - base;
      for (; n > 0 && at < p.size(); --n) {
        ++at;
        while (at < p.size() && (static_cast<unsigned char>(p[at]) & 0xC0) == 0x80) ++at;
      }
      from = base + at;
      base += p.size();
    }
    return from;
  }
  // Bytes [from, from + n) into `out`, which holds nothing else then.
  void copy(std::size_t from, std::size_t n, std::pmr::string& out) const {
    // Clearing first lets the same string be refilled; reserving `n` avoids growth while parts are
    // appended.
    out.clear();
    out.reserve(n);
    for (const auto& p : part) {
      if (n == 0) break;
      if (from >= p.size()) {
        from -= p.size();
        continue;
      }
      // A range can span parts: take what this part holds, then go on from offset 0 of the next.
      const std::size_t take = std::min(n, p.size() - from);
      out.append(p.substr(from, take));
      n -= take;
      from = 0;
    }
  }
};
}  // namespace

// more_ is owned through a unique pointer, so the copy makes its own More rather than sharing the
// source's chunks, order and index.
TextSeq::TextSeq(const TextSeq& o)
    : first_(o.first_),
      more_(o.more_ ? std::make_unique<More>(*o.more_) : nullptr),
      visible_(o.visible_),
      edits_(o.edits_) {}

// --- the run index ----------------------------------------------------------------

std::size_t RunIndex::block_for(Key k) const {
  // firsts_ holds each block's smallest key in ascending order; the block is the last whose first
  // key is not above k, or block 0 when k is below every first key.
  auto it = std::upper_bound(firsts_.begin(), firsts_.end(), k);
  return it == firsts_.begin() ? 0 : static_cast<std::size_t>(it - firsts_.begin()) - 1;
}

// Adds or repoints the entry for the run starting at (actor, counter); blocks stay sorted by key
// and are cut once they reach 2 * kBlock entries.
void RunIndex::set(std::uint32_t actor, std::uint64_t counter, std::uint32_t chunk) {
  const Key k{actor, counter};
  const Entry e{counter, actor, chunk};
  if (blocks_.empty()) {
    blocks_.emplace_back().push_back(e);
    firsts_.push_back(k);
    return;
  }
  const std::size_t bi = block_for(k);
  auto& b = blocks_[bi];
  auto it = std::lower_bound(b.begin(), b.end(), k,
                             [](const Entry& x, const Key& y) { return key(x) < y; });
  // A run already indexed only changes chunk, as when a split of the chunk moves it.
  if (it != b.end() && key(*it) == k) {
    it->chunk = chunk;
    return;
  }
  // Only block 0 can get a new smallest key here: any other block found by block_for has a first
  // key at or below k.
  if (it == b.begin()) firsts_[bi] = k;
  b.insert(it, e);
  if (b.size() < 2 * kBlock) return;
  // A full block is cut in two.
  std::vector<Entry> upper(b.begin() + kBlock, b.end());
  b.resize(kBlock);
  const Key first = key(upper.front());
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(bi) + 1, std::move(upper));
  firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(bi) + 1, first);
}

void RunIndex::erase(std::uint32_t actor, std::uint64_t counter) {
  // Erasing a key that is not indexed does nothing.
  if (blocks_.empty()) return;
  const Key k{actor, counter};
  const std::size_t bi = block_for(k);
  auto& b = blocks_[bi];
  auto it = std::lower_bound(b.begin(), b.end(), k,
                             [](const Entry& x, const Key& y) { return key(x) < y; });
  if (it == b.end() || key(*it) != k) return;
  const bool first = it == b.begin();
  b.erase(it);
  // An emptied block is dropped with its first key; otherwise a removed first entry means firsts_
  // takes the new front.
  if (b.empty()) {
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(bi));
    firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(bi));
  } else if (first) {
    firsts_[bi] = key(b.front());
  }
}

// Returns the chunk of the entry with the greatest key not above (actor, counter), when that entry
// is the same actor's; find uses it to reach the run that starts at or before the counter sought.
std::optional<std::uint32_t> RunIndex::below(std::uint32_t actor, std::uint64_t counter) const {
  const Key k{actor, counter};
  auto bit = std::upper_bound(firsts_.begin(), firsts_.end(), k);
  if (bit == firsts_.begin()) return std::nullopt;
  const auto& b = blocks_[static_cast<std::size_t>(bit - firsts_.begin()) - 1];
  // The block's first key is at most `k`: the entry sought is in it.
  auto it = std::upper_bound(b.begin(), b.end(), k,
                             [](const Key& x, const Entry& y) { return x < key(y); });
  // upper_bound gives the first entry above k, which is never the block's first because that one
  // is at most k, so stepping back lands on the greatest entry at or below k.
  --it;
  if (it->actor != actor) return std::nullopt;
  return it->chunk;
}

// Replaces the whole index with `entries` sorted by key and cut into full blocks of kBlock, the
// last holding the rest.
void RunIndex::build(std::vector<Entry> entries) {
  clear();
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return key(a) < key(b); });
  for (std::size_t i = 0; i < entries.size(); i += kBlock) {
    const std::size_t end = std::min(entries.size(), i + kBlock);
    blocks_.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(i),
                         entries.begin() + static_cast<std::ptrdiff_t>(end));
    firsts_.push_back(key(entries[i]));
  }
}

// --- chunks and runs -----------------------------------------------------------

void TextSeq::rebuild_order() {
  // Gives each chunk its place in the order and rebuilds more_->fen from each chunk's nchars in
  // that order; called after the order changes and by seal().
  auto& order = more_->order;
  for (std::size_t i = 0; i < order.size(); ++i)
    chunk(order[i]).pos = static_cast<std::uint32_t>(i);
  more_->fen.rebuild(order.size(), [&](std::size_t i) { return chunk(order[i]).nchars; });
}

// Cuts chunk `id` into pieces when it holds more than kMaxRuns runs or kMaxChars characters; `put`
// is an insert whose bytes are not yet in the chunk's chars and go in here, either in place or
// while the pieces are copied.
void TextSeq::maybe_split(std::uint32_t id, Put put) {
  // Puts the characters in as they are when the chunk stays whole.
  const auto put_in = [&] {
    if (!put.utf8.empty()) chunk(id).chars.insert(put.at, put.utf8);
  };
  {
    const Chunk& c = chunk(id);
    // The common case: the chunk fits, so only the pending bytes are inserted.
    if (c.runs.size() <= kMaxRuns && c.nchars <= kMaxChars) return put_in();
  }
  // A long visible run (a paste) is cut, so that a chunk holds a bounded
  // number of characters whatever was inserted at once.
  if (chunk(id).nchars > kMaxChars) {
    for (std::size_t i = 0; i < chunk(id).runs.size(); ++i) {
      const TextRun& r = chunk(id).runs[i];
      // Each long visible run is cut once at kMaxChars / 2, and the loop also reaches the inserted
      // tail, so a paste of 5000 characters becomes runs of 2048, 2048 and 904.
      if (!r.deleted && r.len > kMaxChars / 2) split_run(id, i, kMaxChars / 2);
    }
  }
  // The pieces, about even, each well below the limits: cut where the next
  // run would take a piece past its share.
  std::vector<std::size_t> cuts;  // the run each piece after the first starts at
  {
    const Chunk& c = chunk(id);
    const std::size_t nruns = c.runs.size();
    // Pieces is at least 2 and enough for both fill limits: 65 runs and 1000 characters give
    // max(2, 2, 1) = 2 pieces, so runs_per = 33 and chars_per = 500.
    const std::size_t pieces = std::max<std::size_t>(
        {2, (nruns + kFillRuns - 1) / kFillRuns, (c.nchars + kFillChars - 1) / kFillChars});
    const std::size_t runs_per = (nruns + pieces - 1) / pieces;
    const std::size_t chars_per = (c.nchars + pieces - 1) / pieces;
    std::size_t in_runs = 0;
    std::size_t in_chars = 0;
    for (std::size_t i = 0; i < nruns; ++i) {
      const std::size_t len = c.runs[i].deleted ? 0 : c.runs[i].len;
      // A piece always takes at least one run, then is closed before a run that would push it past
      // either share; deleted runs count as no characters.
      if (in_runs > 0 && (in_runs + 1 > runs_per || in_chars + len > chars_per)) {
        cuts.push_back(i);
        in_runs = 0;
        in_chars = 0;
      }
      ++in_runs;
      in_chars += len;
    }
  }
  // No cut means one run holds everything, as with a single long deleted run, so the chunk stays
  // whole.
  if (cuts.empty()) return put_in();  // one run
  if (!more_) {
    // The first split of a lone chunk makes more_, whose order starts with chunk 0.
    more_ = std::make_unique<More>();
    more_->order.push_back(0);
  }
  std::vector<std::uint32_t> fresh;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    more_->chunks.emplace_back();
    // The new chunk's id is the count of chunks in more_ after it is added, as ids run from 0
    // (first_) up to chunks.size().
    fresh.push_back(static_cast<std::uint32_t>(more_->chunks.size()));
  }
  // Adding chunks can move them, so the reference to chunk `id` is taken only after all are added.
  Chunk& c = chunk(id);  // the chunks may have moved: looked up after
  const std::string_view held = c.chars;
  const Joined all{{held.substr(0, put.at), put.utf8, held.substr(put.at)}};
  // When bytes equal code points the text is all ASCII and offsets need no UTF-8 walk.
  const bool ascii = all.size() == c.nchars;
  // Each piece's first run, characters before it and their bytes.
  std::size_t run = 0;
  std::size_t chars = 0;
  std::size_t bytes = 0;
  // Moves `run` up to `to`, adding the visible characters of the runs passed to `chars` and their
  // bytes to `bytes`.
  auto advance_to = [&](std::size_t to) {
    std::size_t n = 0;
    for (; run < to; ++run) {
      if (!c.runs[run].deleted) n += c.runs[run].len;
    }
    bytes = ascii ? bytes + n : all.skip(bytes, n);
    chars += n;
  };
  advance_to(cuts[0]);
  const std::size_t keep_runs = run;
  const std::size_t keep_bytes = bytes;
  const auto keep_chars = static_cast<std::uint32_t>(chars);
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    Chunk& f = chunk(fresh[k]);
    const std::size_t from_run = run;
    const std::size_t from_bytes = bytes;
    const std::size_t from_chars = chars;
    advance_to(k + 1 < cuts.size() ? cuts[k + 1] : c.runs.size());
    f.runs.assign(c.runs.begin() + static_cast<std::ptrdiff_t>(from_run),
                  c.runs.begin() + static_cast<std::ptrdiff_t>(run));
    all.copy(from_bytes, bytes - from_bytes, f.chars);
    f.nchars = static_cast<std::uint32_t>(chars - from_chars);
    // With the index built, each run moved to a new chunk must point there; with it unbuilt,
    // build_index later reads the chunks as they are.
    if (more_->indexed) {
      for (const auto& r : f.runs) more_->index.set(r.actor, r.counter, fresh[k]);
    }
  }
  c.runs.resize(keep_runs);
  // When the kept bytes end before the insert point the held string is just cut; otherwise a new
  // string is built from the joined view, because the views in `all` point into c.chars and it
  // cannot be edited in place.
  if (keep_bytes <= put.at) {
    c.chars.resize(keep_bytes);
  } else {
    std::pmr::string kept(c.chars.get_allocator());
    all.copy(0, keep_bytes, kept);
    c.chars = std::move(kept);
  }
  c.nchars = keep_chars;
  auto& order = more_->order;
  // The new chunks follow the split one in order, and rebuild_order renumbers every chunk's pos
  // and rebuilds more_->fen.
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(c.pos + 1), fresh.begin(), fresh.end());
  rebuild_order();
}

// Byte offset where run `run` starts in c.chars: the visible characters of earlier runs, walked
// through UTF-8 unless the chunk is all ASCII.
std::size_t TextSeq::bytes_before(const Chunk& c, std::size_t run) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < run; ++i) {
    if (!c.runs[i].deleted) n += c.runs[i].len;
  }
  return c.chars.size() == c.nchars ? n : skip(c.chars, 0, n);
}

std::size_t TextSeq::split_run(std::uint32_t id, std::size_t run, std::uint32_t offset) {
  // An offset of 0 cuts nothing, and the returned index is the run starting at the cut, so callers
  // can use it either way.
  if (offset == 0) return run;
  Chunk& c = chunk(id);
  TextRun b = c.runs[run];
  // The second piece starts `offset` counters later: a run of 5 cut at 2 gives runs of 2 and 3,
  // the second starting at counter + 2.
  b.counter += offset;
  b.len -= offset;
  c.runs[run].len = offset;
  // The piece is not indexed: it stays in the chunk of the run before it
  // (see More::index), until a split of the chunk moves it.
  c.runs.insert(c.runs.begin() + static_cast<std::ptrdiff_t>(run + 1), b);
  return run + 1;
}

void TextSeq::index_run(const TextRun& r, std::uint32_t id) {
  // Index changes are made only when the index is built; an unbuilt index is rebuilt whole on the
  // next lookup.
  if (more_ && more_->indexed) more_->index.set(r.actor, r.counter, id);
}

void TextSeq::unindex_run(const TextRun& r) {
  if (more_ && more_->indexed) more_->index.erase(r.actor, r.counter);
}

void TextSeq::build_index() const {
  std::vector<RunIndex::Entry> all;
  // Chunk ids run from 0 (first_) up to chunks.size(), hence the inclusive bound.
  for (std::uint32_t ci = 0; ci <= more_->chunks.size(); ++ci) {
    for (const auto& r : chunk(ci).runs) all.push_back(RunIndex::Entry{r.counter, r.actor, ci});
  }
  more_->index.build(std::move(all));
  more_->indexed = true;
}

// Finds the run holding element `id` and the offset in it; with only one chunk that chunk is
// scanned, otherwise the hint is tried first, then the index picks the chunk.
bool TextSeq::find(OpId id, Where& w) const {
  std::uint32_t ci = 0;
  if (more_) {
    // The run found last, or the one after it: a merge's next op mostly
    // goes on where the last one was (typing, a deletion run by run).
    const Where h = more_->last;
    // A hint naming a chunk id that no longer exists is skipped.
    if (h.chunk <= more_->chunks.size()) {
      const Chunk& c = chunk(h.chunk);
      for (std::size_t i = h.run; i < c.runs.size() && i < h.run + 2; ++i) {
        const TextRun& r = c.runs[i];
        if (r.actor == id.actor && r.counter <= id.counter && id.counter < r.counter + r.len) {
          w = Where{h.chunk, i, static_cast<std::uint32_t>(id.counter - r.counter)};
          return true;
        }
      }
    }
    // The index is built the first time a lookup needs it, after any change that left it stale.
    if (!more_->indexed) build_index();
    const auto at = more_->index.below(id.actor, id.counter);
    if (!at) return false;
    ci = *at;
  }
  const Chunk& c = chunk(ci);
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    const auto& r = c.runs[i];
    if (r.actor == id.actor && r.counter <= id.counter && id.counter < r.counter + r.len) {
      w = Where{ci, i, static_cast<std::uint32_t>(id.counter - r.counter)};
      // Only a lookup that went through the index updates the hint.
      if (more_) more_->last = w;
      return true;
    }
  }
  return false;
}

// Like find, but `w` is taken as the last place handled: it tries that run and the next, then the
// first run of the next chunk in order, before a full find.
bool TextSeq::find_near(OpId id, Where& w) const {
  auto holds = [&id](const TextRun& r) {
    return r.actor == id.actor && r.counter <= id.counter && id.counter < r.counter + r.len;
  };
  const Chunk& c = chunk(w.chunk);
  for (std::size_t i = w.run; i < c.runs.size() && i < w.run + 2; ++i) {
    if (holds(c.runs[i])) {
      w = Where{w.chunk, i, static_cast<std::uint32_t>(id.counter - c.runs[i].counter)};
      return true;
    }
  }
  // Moving into the next chunk is tried only when `w` is at or next to its chunk's last run.
  if (w.run + 1 >= c.runs.size() && c.pos + 1 < nchunks()) {
    const std::uint32_t next = order_at(c.pos + 1);
    const Chunk& n = chunk(next);
    if (!n.runs.empty() && holds(n.runs.front())) {
      w = Where{next, 0, static_cast<std::uint32_t>(id.counter - n.runs.front().counter)};
      return true;
    }
  }
  return find(id, w);
}

void TextSeq::insert_run_at(std::uint32_t id, std::size_t run, const TextRun& r,
                            std::string_view utf8) {
  // Every change to the runs or characters counts in edits_.
  ++edits_;
  Chunk& c = chunk(id);
  Put put{bytes_before(c, run), utf8};
  // With plain_inserts the bytes go in now and maybe_split gets an empty Put; otherwise
  // maybe_split puts them in, possibly straight into the pieces of a split.
  if (plain_inserts) {
    c.chars.insert(put.at, utf8);
    put = Put{};
  }
  c.nchars += r.len;
  count(c, r.len);
  // Typing after the end of a run of the same actor extends it.
  TextRun* prev = run > 0 ? &c.runs[run - 1] : nullptr;
  if (prev && !prev->deleted && prev->actor == r.actor && prev->counter + prev->len == r.counter &&
      std::uint64_t{prev->len} + r.len < 0x7fffffff) {
    prev->len += r.len;
  } else {
    c.runs.insert(c.runs.begin() + static_cast<std::ptrdiff_t>(run), r);
    // An extended run keeps its index entry, since its start does not change; only a new run is
    // indexed.
    index_run(r, id);
  }
  maybe_split(id, put);
}

// Hides run `run`: its bytes leave c.chars and it stays as a tombstone; returns the index of the
// run that holds it after it joins with deleted neighbours.
std::size_t TextSeq::mark_deleted(std::uint32_t id, std::size_t run) {
  Chunk& c = chunk(id);
  TextRun& r = c.runs[run];
  // A run deleted already changes nothing and is not counted as an edit.
  if (r.deleted) return run;
  ++edits_;
  std::size_t at = bytes_before(c, run);
  std::size_t end = c.chars.size() == c.nchars ? at + r.len : skip(c.chars, at, r.len);
  c.chars.erase(at, end - at);
  c.nchars -= r.len;
  r.deleted = true;
  count(c, -static_cast<std::int64_t>(r.len));
  // Deleted runs that go on one from the other are one run: deleting a text
  // character by character leaves one tombstone run, not one per character.
  auto joins = [](const TextRun& a, const TextRun& b) {
    return a.deleted && b.deleted && a.actor == b.actor && a.counter + a.len == b.counter &&
           std::uint64_t{a.len} + b.len < 0x7fffffff;
  };
  // The later neighbour is joined first, so `run` is still its index when the earlier one is
  // checked; the run absorbed loses its index entry.
  if (run + 1 < c.runs.size() && joins(c.runs[run], c.runs[run + 1])) {
    c.runs[run].len += c.runs[run + 1].len;
    unindex_run(c.runs[run + 1]);
    c.runs.erase(c.runs.begin() + static_cast<std::ptrdiff_t>(run + 1));
  }
  if (run > 0 && joins(c.runs[run - 1], c.runs[run])) {
    c.runs[run - 1].len += c.runs[run].len;
    unindex_run(c.runs[run]);
    c.runs.erase(c.runs.begin() + static_cast<std::ptrdiff_t>(run));
    --run;
  }
  return run;
}

// --- positions -----------------------------------------------------------------

OpId TextSeq::id_at(std::size_t index) const {
  // `local` starts as a position in the whole text and is read as an offset inside the chunk
  // chunk_at returns; the result is that visible character's id.
  std::size_t local = index;
  const Chunk& c = chunk(chunk_at(local));
  for (const auto& r : c.runs) {
    if (r.deleted) continue;
    if (local < r.len) return OpId{r.counter + local, r.actor};
    local -= r.len;
  }
  zarn::fatal("crdt text", "position past the end of its chunk");
}

void TextSeq::insert_local(std::size_t pos, OpId first, std::string_view utf8) {
  insert_local(pos, first, utf8, codec::count_code_points(utf8));
}

// `n` is the code point count of `utf8`; the new run goes right after the visible character at pos
// - 1, and pos 0 puts it before all runs of the first chunk in order.
void TextSeq::insert_local(std::size_t pos, OpId first, std::string_view utf8, std::size_t n) {
  if (n == 0) return;
  TextRun r{first.counter, first.actor, static_cast<std::uint32_t>(n), false};
  if (pos == 0) {
    insert_run_at(order_at(0), 0, r, utf8);
    return;
  }
  std::size_t local = pos - 1;
  std::uint32_t id = chunk_at(local);
  const Chunk& c = chunk(id);
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    const auto& run = c.runs[i];
    if (run.deleted) continue;
    if (local < run.len) {
      auto off = static_cast<std::uint32_t>(local + 1);
      // Inserting after the last character of a run goes in as the next run; otherwise the run is
      // cut after it, so a run of 5 with local 2 becomes runs of 3 and 2 and the new run goes
      // between.
      std::size_t at = off == run.len ? i + 1 : split_run(id, i, off);
      insert_run_at(id, at, r, utf8);
      return;
    }
    local -= run.len;
  }
  zarn::fatal("crdt text", "insert position past the end of its chunk");
}

void TextSeq::delete_local(std::size_t pos, std::size_t n, std::vector<DelRun>& out) {
  // Each pass deletes one run's worth starting at `pos`; `pos` itself stays, as deleted characters
  // drop out of the visible positions.
  while (n > 0) {
    std::size_t local = pos;
    std::uint32_t id = chunk_at(local);
    std::size_t i = 0;
    for (;; ++i) {
      const auto& run = chunk(id).runs[i];
      if (run.deleted) continue;
      if (local < run.len) break;
      local -= run.len;
    }
    // Cuts so that run `i` starts at `pos` and, below, holds at most `n` characters.
    i = split_run(id, i, static_cast<std::uint32_t>(local));
    if (chunk(id).runs[i].len > n) split_run(id, i, static_cast<std::uint32_t>(n));
    const TextRun r = chunk(id).runs[i];
    // A run whose counters go on from the last entry of `out` for the same actor extends it, as
    // long as the length fits 32 bits.
    if (!out.empty() && out.back().start.actor == r.actor &&
        out.back().start.counter + out.back().len == r.counter &&
        std::uint64_t{out.back().len} + r.len <= 0xffffffffu) {
      out.back().len += r.len;
    } else {
      out.push_back(DelRun{OpId{r.counter, r.actor}, r.len});
    }
    mark_deleted(id, i);
    n -= r.len;
    // The splits above can take the chunk past kMaxRuns.
    maybe_split(id);
  }
}

bool TextSeq::contains(OpId id) const {
  Where w;
  return find(id, w);
}

void TextSeq::insert_remote(OpId ref, OpId first, std::string_view utf8, const Greater& greater) {
  insert_remote(ref, first, utf8, codec::count_code_points(utf8), greater);
}

// Places the run after element `ref` by id, or at the very start when ref.counter is 0, then moves
// past following elements whose ids `greater` says are above `first`.
void TextSeq::insert_remote(OpId ref, OpId first, std::string_view utf8, std::size_t n,
                            const Greater& greater) {
  if (n == 0) return;
  TextRun r{first.counter, first.actor, static_cast<std::uint32_t>(n), false};
  Where w{order_at(0), 0, 0};
  if (ref.counter != 0) {
    if (!find(ref, w)) zarn::fatal("crdt text", "anchor of a checked insert is missing");
    ++w.offset;
  }
  // Skip the following elements with greater ids: a run's later elements
  // are greater than its earlier ones, so whole runs are skipped at once.
  for (;;) {
    const Chunk& c = chunk(w.chunk);
    // An offset at or past the run's end moves to the start of the next run.
    if (w.run < c.runs.size() && w.offset >= c.runs[w.run].len) {
      ++w.run;
      w.offset = 0;
    }
    if (w.run >= c.runs.size()) {
      // Past the last run of the last chunk the insert goes at the end.
      if (c.pos + 1 >= nchunks()) break;  // the end
      w = Where{order_at(c.pos + 1), 0, 0};
      continue;
    }
    const auto& run = c.runs[w.run];
    // Deleted runs are compared too, so where the run lands does not depend on what was deleted.
    if (!greater(OpId{run.counter + w.offset, run.actor}, first)) break;
    ++w.run;
    w.offset = 0;
  }
  std::size_t at = split_run(w.chunk, w.run, w.offset);
  // Keeps the index no further than one past the last run.
  if (at > chunk(w.chunk).runs.size()) at = chunk(w.chunk).runs.size();
  insert_run_at(w.chunk, at, r, utf8);
}

void TextSeq::delete_remote(OpId start, std::uint32_t len) {
  Where w;
  // After a chunk split runs may have moved, so `near` is false and the next lookup is a full
  // find.
  bool near = false;  // `w` is where the last run handled was
  while (len > 0) {
    if (!(near ? find_near(start, w) : find(start, w))) {
      zarn::fatal("crdt text", "deleted character of a checked change is missing");
    }
    const TextRun r = chunk(w.chunk).runs[w.run];
    // Takes what is left of the run after the offset, at most `len`.
    const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.len - w.offset, len));
    // Characters deleted already (here or by another copy) stay as they are.
    if (!r.deleted) {
      // The deleted span is cut out of the run so that only those elements become a tombstone.
      std::size_t i = split_run(w.chunk, w.run, w.offset);
      if (chunk(w.chunk).runs[i].len > take) split_run(w.chunk, i, take);
      w.run = mark_deleted(w.chunk, i);
    }
    w.offset = 0;
    start.counter += take;
    len -= take;
    // A split moves runs to other chunks: the next is looked up afresh.
    const std::size_t before = nchunks();
    maybe_split(w.chunk);
    near = nchunks() == before;
  }
}

bool TextSeq::contains_run(OpId start, std::uint64_t len) const {
  Where w;
  bool near = false;
  while (len > 0) {
    // Checks that every element from `start` for `len` counters is present, deleted or not,
    // walking run by run with find_near after the first.
    if (!(near ? find_near(start, w) : find(start, w))) return false;
    const TextRun& r = chunk(w.chunk).runs[w.run];
    const std::uint64_t take = std::min<std::uint64_t>(r.len - w.offset, len);
    start.counter += take;
    len -= take;
    near = true;
  }
  return true;
}

std::string TextSeq::text() const {
  std::string out;
  std::size_t bytes = 0;
  // Bytes are summed first so the result is allocated once.
  for (std::size_t i = 0; i < nchunks(); ++i) bytes += chunk(order_at(i)).chars.size();
  out.reserve(bytes);
  for (std::size_t i = 0; i < nchunks(); ++i) out += std::string_view(chunk(order_at(i)).chars);
  return out;
}

// Calls `f` for each run in text order, with its bytes when visible and an empty view for a
// tombstone.
void TextSeq::for_each_run(const std::function<void(const TextRun&, std::string_view)>& f) const {
  for (std::size_t i = 0; i < nchunks(); ++i) {
    const Chunk& c = chunk(order_at(i));
    const bool ascii = c.chars.size() == c.nchars;
    std::size_t at = 0;
    for (const auto& r : c.runs) {
      if (r.deleted) {
        f(r, {});
      } else {
        std::size_t end = ascii ? at + r.len : skip(c.chars, at, r.len);
        f(r, std::string_view(c.chars).substr(at, end - at));
        at = end;
      }
    }
  }
}

// Appends a run at the end for bulk loading; a new chunk starts once the last holds kMaxRuns / 2
// runs or kMaxChars / 2 characters, so loaded chunks stay half full.
void TextSeq::append_run(const TextRun& r, std::string_view utf8) {
  std::uint32_t last = order_at(nchunks() - 1);
  if (chunk(last).runs.size() >= kMaxRuns / 2 || chunk(last).nchars >= kMaxChars / 2) {
    if (!more_) {
      more_ = std::make_unique<More>();
      more_->order.push_back(0);
    }
    more_->chunks.emplace_back();
    last = static_cast<std::uint32_t>(more_->chunks.size());
    more_->chunks.back().pos = static_cast<std::uint32_t>(more_->order.size());
    more_->order.push_back(last);
    // A new chunk makes the index stale, so it is built afresh at the next lookup; more_->fen is
    // not updated here and seal() rebuilds it.
    more_->indexed = false;
  }
  Chunk& c = chunk(last);
  c.runs.push_back(r);
  ++edits_;
  if (!r.deleted) {
    c.chars.append(utf8);
    c.nchars += r.len;
    // visible_ is added to directly, while insert_run_at and mark_deleted pass the change to
    // count().
    visible_ += r.len;
  }
}

void TextSeq::reserve(std::size_t runs, std::size_t bytes) {
  // Only an empty single-chunk sequence reserves, as when loading starts.
  if (more_ || !first_.runs.empty()) return;
  // append_run starts a second chunk past these.
  if (runs > kMaxRuns / 2 || bytes > kMaxChars / 2) return;
  first_.runs.reserve(runs);
  first_.chars.reserve(bytes);
}

void TextSeq::seal() {
  // With one chunk there is no order to renumber.
  if (more_) rebuild_order();
}

}  // namespace zarn::crdt::detail
