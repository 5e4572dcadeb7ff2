#include "textseq.hpp"

#include "base/fatal.hpp"
#include "codec.hpp"

namespace zarn::crdt::detail {

namespace {
constexpr std::size_t kMaxRuns = 64;
constexpr std::size_t kMaxChars = 4096;
}  // namespace

// --- Fenwick tree over chunk positions ---------------------------------------

void TextSeq::fen_add(std::size_t i, std::int64_t delta) {
  for (std::size_t j = i + 1; j < fen_.size(); j += j & (~j + 1)) fen_[j] += delta;
}

std::size_t TextSeq::fen_find(std::size_t& pos) const {
  std::size_t n = fen_.size() - 1;
  std::size_t idx = 0;
  std::size_t step = 1;
  while (step * 2 <= n) step *= 2;
  auto p = static_cast<std::int64_t>(pos);
  for (; step > 0; step >>= 1) {
    if (idx + step <= n && fen_[idx + step] <= p) {
      idx += step;
      p -= fen_[idx];
    }
  }
  pos = static_cast<std::size_t>(p);
  return idx;
}

void TextSeq::fen_rebuild() {
  fen_.assign(order_.size() + 1, 0);
  for (std::size_t i = 0; i < order_.size(); ++i) {
    chunks_[order_[i]].pos = static_cast<std::uint32_t>(i);
    fen_[i + 1] += static_cast<std::int64_t>(chunks_[order_[i]].chars.size());
    std::size_t parent = (i + 1) + ((i + 1) & (~(i + 1) + 1));
    if (parent < fen_.size()) fen_[parent] += fen_[i + 1];
  }
}

void TextSeq::seal() {
  fen_rebuild();
}

// --- chunks and runs -----------------------------------------------------------

std::uint32_t TextSeq::new_chunk() {
  chunks_.emplace_back();
  return static_cast<std::uint32_t>(chunks_.size() - 1);
}

void TextSeq::place_chunk_after(std::uint32_t after, std::uint32_t fresh) {
  std::size_t at = chunks_[after].pos + 1;
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), fresh);
  fen_rebuild();
}

void TextSeq::maybe_split(std::uint32_t chunk) {
  if (chunks_[chunk].runs.size() <= kMaxRuns && chunks_[chunk].chars.size() <= kMaxChars) return;
  if (chunks_[chunk].runs.size() <= 1) return;  // one huge run: leave it
  std::uint32_t fresh = new_chunk();
  Chunk& c = chunks_[chunk];
  Chunk& f = chunks_[fresh];
  std::size_t mid = c.runs.size() / 2;
  std::size_t char_mid = chars_before(c, mid);
  f.runs.assign(c.runs.begin() + static_cast<std::ptrdiff_t>(mid), c.runs.end());
  c.runs.resize(mid);
  f.chars = c.chars.substr(char_mid);
  c.chars.resize(char_mid);
  if (indexed_) {
    for (const auto& r : f.runs) index_[Key{r.actor, r.counter}] = fresh;
  }
  place_chunk_after(chunk, fresh);
}

std::size_t TextSeq::chars_before(const Chunk& c, std::size_t run) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < run; ++i) {
    if (!c.runs[i].deleted) n += c.runs[i].len;
  }
  return n;
}

std::size_t TextSeq::split_run(std::uint32_t chunk, std::size_t run, std::uint32_t offset) {
  if (offset == 0) return run;
  Chunk& c = chunks_[chunk];
  TextRun b = c.runs[run];
  b.counter += offset;
  b.len -= offset;
  c.runs[run].len = offset;
  c.runs.insert(c.runs.begin() + static_cast<std::ptrdiff_t>(run + 1), b);
  index_run(b, chunk);
  return run + 1;
}

void TextSeq::index_run(const TextRun& r, std::uint32_t chunk) {
  if (indexed_) index_[Key{r.actor, r.counter}] = chunk;
}

void TextSeq::build_index() const {
  index_.clear();
  for (std::uint32_t ci = 0; ci < chunks_.size(); ++ci) {
    for (const auto& r : chunks_[ci].runs) index_.emplace(Key{r.actor, r.counter}, ci);
  }
  indexed_ = true;
}

bool TextSeq::find(OpId id, Where& w) const {
  if (!indexed_) build_index();
  auto it = index_.upper_bound(Key{id.actor, id.counter});
  if (it == index_.begin()) return false;
  --it;
  if (it->first.first != id.actor) return false;
  const Chunk& c = chunks_[it->second];
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    const auto& r = c.runs[i];
    if (r.actor == id.actor && r.counter <= id.counter && id.counter < r.counter + r.len) {
      w = Where{it->second, i, static_cast<std::uint32_t>(id.counter - r.counter)};
      return true;
    }
  }
  return false;
}

void TextSeq::insert_run_at(std::uint32_t chunk, std::size_t run, const TextRun& r,
                            std::u32string_view chars) {
  Chunk& c = chunks_[chunk];
  // Typing after the end of a run of the same actor extends it.
  if (run > 0) {
    TextRun& prev = c.runs[run - 1];
    if (!prev.deleted && prev.actor == r.actor && prev.counter + prev.len == r.counter &&
        std::uint64_t{prev.len} + r.len < 0x7fffffff) {
      std::size_t at = chars_before(c, run);
      c.chars.insert(at, chars);
      prev.len += r.len;
      visible_ += chars.size();
      fen_add(c.pos, static_cast<std::int64_t>(chars.size()));
      maybe_split(chunk);
      return;
    }
  }
  std::size_t at = chars_before(c, run);
  c.chars.insert(at, chars);
  c.runs.insert(c.runs.begin() + static_cast<std::ptrdiff_t>(run), r);
  index_run(r, chunk);
  visible_ += chars.size();
  fen_add(c.pos, static_cast<std::int64_t>(chars.size()));
  maybe_split(chunk);
}

void TextSeq::mark_deleted(std::uint32_t chunk, std::size_t run) {
  Chunk& c = chunks_[chunk];
  TextRun& r = c.runs[run];
  if (r.deleted) return;
  std::size_t at = chars_before(c, run);
  c.chars.erase(at, r.len);
  r.deleted = true;
  visible_ -= r.len;
  fen_add(c.pos, -static_cast<std::int64_t>(r.len));
}

// --- positions -----------------------------------------------------------------

OpId TextSeq::id_at(std::size_t index) const {
  std::size_t local = index;
  const Chunk& c = chunks_[order_[fen_find(local)]];
  for (const auto& r : c.runs) {
    if (r.deleted) continue;
    if (local < r.len) return OpId{r.counter + local, r.actor};
    local -= r.len;
  }
  zarn::fatal("crdt text", "position past the end of its chunk");
}

void TextSeq::insert_local(std::size_t pos, OpId first, std::u32string_view chars) {
  if (chars.empty()) return;
  TextRun r{first.counter, first.actor, static_cast<std::uint32_t>(chars.size()), false};
  if (order_.empty()) {
    std::uint32_t c = new_chunk();
    order_.push_back(c);
    fen_rebuild();
  }
  if (pos == 0) {
    insert_run_at(order_[0], 0, r, chars);
    return;
  }
  std::size_t local = pos - 1;
  std::uint32_t chunk = order_[fen_find(local)];
  const Chunk& c = chunks_[chunk];
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    const auto& run = c.runs[i];
    if (run.deleted) continue;
    if (local < run.len) {
      auto off = static_cast<std::uint32_t>(local + 1);
      std::size_t at = off == run.len ? i + 1 : split_run(chunk, i, off);
      insert_run_at(chunk, at, r, chars);
      return;
    }
    local -= run.len;
  }
  zarn::fatal("crdt text", "insert position past the end of its chunk");
}

void TextSeq::delete_local(std::size_t pos, std::size_t n, std::vector<DelRun>& out) {
  while (n > 0) {
    std::size_t local = pos;
    std::uint32_t chunk = order_[fen_find(local)];
    std::size_t i = 0;
    for (;; ++i) {
      const auto& run = chunks_[chunk].runs[i];
      if (run.deleted) continue;
      if (local < run.len) break;
      local -= run.len;
    }
    i = split_run(chunk, i, static_cast<std::uint32_t>(local));
    if (chunks_[chunk].runs[i].len > n) split_run(chunk, i, static_cast<std::uint32_t>(n));
    const TextRun r = chunks_[chunk].runs[i];
    if (!out.empty() && out.back().start.actor == r.actor &&
        out.back().start.counter + out.back().len == r.counter &&
        std::uint64_t{out.back().len} + r.len <= 0xffffffffu) {
      out.back().len += r.len;
    } else {
      out.push_back(DelRun{OpId{r.counter, r.actor}, r.len});
    }
    mark_deleted(chunk, i);
    n -= r.len;
    maybe_split(chunk);
  }
}

bool TextSeq::contains(OpId id) const {
  Where w;
  return find(id, w);
}

void TextSeq::insert_remote(OpId ref, OpId first, std::u32string_view chars,
                            const Greater& greater) {
  if (chars.empty()) return;
  TextRun r{first.counter, first.actor, static_cast<std::uint32_t>(chars.size()), false};
  if (order_.empty()) {
    std::uint32_t c = new_chunk();
    order_.push_back(c);
    fen_rebuild();
  }
  Where w{order_[0], 0, 0};
  if (ref.counter != 0) {
    if (!find(ref, w)) zarn::fatal("crdt text", "anchor of a checked insert is missing");
    ++w.offset;
  }
  // Skip the following elements with greater ids: a run's later elements
  // are greater than its earlier ones, so whole runs are skipped at once.
  for (;;) {
    const Chunk& c = chunks_[w.chunk];
    if (w.run < c.runs.size() && w.offset >= c.runs[w.run].len) {
      ++w.run;
      w.offset = 0;
    }
    if (w.run >= c.runs.size()) {
      if (c.pos + 1 >= order_.size()) break;  // the end
      w = Where{order_[c.pos + 1], 0, 0};
      continue;
    }
    const auto& run = c.runs[w.run];
    if (!greater(OpId{run.counter + w.offset, run.actor}, first)) break;
    ++w.run;
    w.offset = 0;
  }
  std::size_t at = split_run(w.chunk, w.run, w.offset);
  if (at > chunks_[w.chunk].runs.size()) at = chunks_[w.chunk].runs.size();
  insert_run_at(w.chunk, at, r, chars);
}

void TextSeq::delete_remote(OpId id) {
  Where w;
  if (!find(id, w)) zarn::fatal("crdt text", "deleted character of a checked change is missing");
  if (chunks_[w.chunk].runs[w.run].deleted) return;
  std::size_t i = split_run(w.chunk, w.run, w.offset);
  if (chunks_[w.chunk].runs[i].len > 1) split_run(w.chunk, i, 1);
  mark_deleted(w.chunk, i);
  maybe_split(w.chunk);
}

std::string TextSeq::text() const {
  std::string out;
  out.reserve(visible_);
  for (auto ci : order_) {
    for (char32_t ch : chunks_[ci].chars) codec::append_utf8(out, ch);
  }
  return out;
}

void TextSeq::for_each_run(
    const std::function<void(const TextRun&, std::u32string_view)>& f) const {
  for (auto ci : order_) {
    const Chunk& c = chunks_[ci];
    std::size_t at = 0;
    for (const auto& r : c.runs) {
      if (r.deleted) {
        f(r, {});
      } else {
        f(r, std::u32string_view(c.chars).substr(at, r.len));
        at += r.len;
      }
    }
  }
}

void TextSeq::append_run(const TextRun& r, std::u32string_view chars) {
  if (order_.empty() || chunks_[order_.back()].runs.size() >= kMaxRuns / 2 ||
      chunks_[order_.back()].chars.size() >= kMaxChars / 2) {
    std::uint32_t c = new_chunk();
    chunks_[c].pos = static_cast<std::uint32_t>(order_.size());
    order_.push_back(c);
  }
  Chunk& c = chunks_[order_.back()];
  c.runs.push_back(r);
  c.chars.append(chars);
  if (!r.deleted) visible_ += r.len;
  indexed_ = false;
}

}  // namespace zarn::crdt::detail
