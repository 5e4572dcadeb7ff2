// The history part of the saved form: each segment's encoder beside its
// decoder.

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fatal.hpp"
#include "codec.hpp"
#include "saved_form.hpp"

namespace zarn::crdt::detail {

namespace {
// -1: as the load allows; 0: never; 1: always.
std::atomic<int> save_threads{-1};
}  // namespace

void set_save_threads(std::optional<bool> on) {
  save_threads = on ? static_cast<int>(*on) : -1;
}

namespace {
// The threads running on the machine now, this one among them (the fourth
// field of /proc/loadavg counts them), or none when that cannot be read.
std::optional<long> running_now() {
  FILE* f = std::fopen("/proc/loadavg", "re");
  if (!f) return std::nullopt;
  double a = 0, b = 0, c = 0;
  long running = 0, all = 0;
  const int got = std::fscanf(f, "%lf %lf %lf %ld/%ld", &a, &b, &c, &running, &all);
  std::fclose(f);
  if (got != 5 || running < 1) return std::nullopt;
  return running;
}
}  // namespace

bool cores_to_spare(std::size_t threads) {
  if (const int forced = save_threads; forced >= 0) return forced == 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  const long mine = sched_getaffinity(0, sizeof set, &set) == 0
                        ? CPU_COUNT(&set)
                        : static_cast<long>(std::thread::hardware_concurrency());
  if (static_cast<long>(threads) + 1 > mine) return false;
  // Both the threads running now and the last minute's load leave room: a
  // busy machine may have a moment with few running, and a machine just
  // left idle still shows a minute of load.
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const auto running = running_now();
  if (running && *running + static_cast<long>(threads) > cores) return false;
  double load = 0;
  if (getloadavg(&load, 1) != 1) return false;
  return load + static_cast<double>(threads) < static_cast<double>(cores);
}

void advise_huge(const void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (at + n) & ~(kHuge - 1);
  if (p && to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::vector<std::uint8_t> Buffers::take(std::size_t n) {
  std::vector<std::uint8_t> b;
  if (!kept_.empty()) {
    auto fits = kept_.end();
    auto largest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= n && (fits == kept_.end() || it->capacity() < fits->capacity())) {
        fits = it;
      }
      if (it->capacity() > largest->capacity()) largest = it;
    }
    auto it = fits != kept_.end() ? fits : largest;
    b = std::move(*it);
    *it = std::move(kept_.back());
    kept_.pop_back();
  }
  if (b.capacity() < n) {
    // With room to spare, so that the next part, of about the same size,
    // fits; a large one in whole huge pages (malloc maps it apart, and
    // the system lays such a mapping on huge page boundaries).
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    std::size_t room = n + n / 4;
    if (room >= kHuge) room = (room + kHuge - 1) / kHuge * kHuge - 32;
    b.reserve(room);
    advise_huge(b);
  }
  return b;
}

void Buffers::give(std::vector<std::uint8_t>&& b) {
  b.clear();
  if (b.capacity() > 0) kept_.push_back(std::move(b));
}

std::size_t repeats(std::span<const std::uint8_t> col) {
  // Eight bytes at a time: the bytes of `a ^ b` that are zero repeat the
  // one before them; `zero` sets the top bit of exactly those.
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  std::size_t same = 0;
  std::size_t i = 1;
  for (; i + 8 <= col.size(); i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, col.data() + i, 8);
    std::memcpy(&b, col.data() + i - 1, 8);
    const std::uint64_t x = a ^ b;
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // Their count comes out of a multiply (no popcount instruction is
    // assumed of the machine).
    same += static_cast<std::size_t>(((zero >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; i < col.size(); ++i) same += col[i] == col[i - 1];
  return same;
}

namespace {
// Whether most bytes of `col` repeat the one before them: then compressing
// it by runs loses little to a full search for matches.
bool mostly_runs(std::span<const std::uint8_t> col) {
  return repeats(col) >= col.size() - col.size() / 5;
}

// Whether each part is compressed by runs: a short part (a column's
// length) goes on as the one before.
std::vector<bool> strategies(std::span<const std::span<const std::uint8_t>> parts) {
  std::vector<bool> by_runs(parts.size());
  bool runs = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].size() >= 256) runs = mostly_runs(parts[i]);
    by_runs[i] = runs;
  }
  return by_runs;
}

int strategy(bool by_runs) {
  return by_runs ? Z_RLE : Z_DEFAULT_STRATEGY;
}

// Compresses parts into a deflate stream: a zlib stream (header and
// checksum) when `zlib`, else raw deflate that ends in a sync flush (so that
// more can follow) unless `last`. `dict` primes the window. The output grows
// as it fills: room is taken for what is written (a part that repeats a lot
// shrinks tenfold), not for the bound.
std::vector<std::uint8_t> deflate_run(std::span<const std::span<const std::uint8_t>> parts,
                                      const std::vector<bool>& by_runs, int level, bool zlib,
                                      bool last, std::span<const std::uint8_t> dict) {
  std::size_t raw = 0;
  for (auto p : parts) raw += p.size();
  z_stream zs{};
  const bool runs0 = !by_runs.empty() && by_runs[0];
  if (deflateInit2(&zs, level, Z_DEFLATED, zlib ? 15 : -15, 8, strategy(runs0)) != Z_OK) {
    zarn::fatal("crdt save", "compression failed");
  }
  if (!dict.empty() &&
      deflateSetDictionary(&zs, dict.data(), static_cast<uInt>(dict.size())) != Z_OK) {
    zarn::fatal("crdt save", "compression failed");
  }
  const std::size_t bound = deflateBound(&zs, static_cast<uLong>(raw));
  std::vector<std::uint8_t> z(std::min(bound, raw / 8 + 4096));
  zs.next_out = z.data();
  zs.avail_out = static_cast<uInt>(z.size());
  auto grow = [&] {
    const std::size_t used = zs.total_out;
    z.resize(std::max(z.size() * 2, used + 4096));
    zs.next_out = z.data() + used;
    zs.avail_out = static_cast<uInt>(z.size() - used);
  };
  bool runs = runs0;
  const std::size_t n = std::max<std::size_t>(parts.size(), 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < parts.size() && by_runs[i] != runs) {
      runs = by_runs[i];
      // Ends the block under way; fails only for want of room.
      while (deflateParams(&zs, level, strategy(runs)) == Z_BUF_ERROR) grow();
    }
    if (i < parts.size()) {
      // zlib takes const input through a non-const pointer.
      zs.next_in = const_cast<Bytef*>(parts[i].data());
      zs.avail_in = static_cast<uInt>(parts[i].size());
    }
    const bool end = i + 1 == n;
    const int flush = !end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) zarn::fatal("crdt save", "compression failed");
      if (flush == Z_FINISH ? rc == Z_STREAM_END
                            : zs.avail_in == 0 && (flush == Z_NO_FLUSH || zs.avail_out != 0)) {
        break;
      }
      if (zs.avail_out == 0) grow();
    }
  }
  z.resize(zs.total_out);
  deflateEnd(&zs);
  return z;
}

// Parts past this many bytes are compressed in pieces of about this size
// side by side, each primed with the end of the piece before it: one zlib
// stream still, a little larger than one made in one go.
constexpr std::size_t kDeflatePiece = std::size_t{256} << 10;
constexpr std::size_t kDeflateThreads = 4;
// A text part of this many bytes or more is compressed beside the columns.
constexpr std::size_t kTextBeside = std::size_t{64} << 10;
// A text part past this many bytes is compressed quickly rather than small.
constexpr std::size_t kTextFastFrom = std::size_t{1} << 20;
// On the threads that encode the pieces of a save, how many pieces there
// are (else 0): they run side by side already, and each compresses as fast
// as one segment of all of them would be.
thread_local std::size_t in_piece = 0;

// Compresses parts as one zlib stream, without joining them first. A part
// whose bytes mostly repeat the one before them (a column of small numbers
// that rarely change) is compressed by runs only (Z_RLE): it shrinks about
// as well that way, in a fraction of the time a search for matches takes.
std::vector<std::uint8_t> deflate_at(std::span<const std::span<const std::uint8_t>> parts,
                                     int level) {
  std::size_t raw = 0;
  for (auto p : parts) raw += p.size();
  const auto by_runs = strategies(parts);
  if (in_piece || raw < 2 * kDeflatePiece) {
    return deflate_run(parts, by_runs, level, true, true, {});
  }
  // The pieces: the parts cut where about kDeflatePiece bytes have gone.
  struct Piece {
    std::vector<std::span<const std::uint8_t>> parts;
    std::vector<bool> by_runs;
    std::span<const std::uint8_t> dict;  // up to 32 KB before it
    std::uint32_t adler = 0;
    std::size_t len = 0;
    std::vector<std::uint8_t> z;
  };
  std::vector<Piece> pieces(1);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::span<const std::uint8_t> p = parts[i];
    while (!p.empty()) {
      Piece& cur = pieces.back();
      const std::size_t take = std::min(p.size(), kDeflatePiece - cur.len);
      cur.parts.push_back(p.first(take));
      cur.by_runs.push_back(by_runs[i]);
      cur.len += take;
      p = p.subspan(take);
      if (cur.len == kDeflatePiece) {
        // The next piece is primed with what went before in this part.
        const std::span<const std::uint8_t> before = cur.parts.back();
        pieces.emplace_back().dict = before.last(std::min<std::size_t>(before.size(), 32768));
      }
    }
  }
  if (pieces.back().len == 0) pieces.pop_back();
  const std::size_t nthreads =
      cores_to_spare(kDeflateThreads - 1) ? std::min(kDeflateThreads, pieces.size()) : 1;
  auto work = [&](std::size_t from) {
    for (std::size_t k = from; k < pieces.size(); k += nthreads) {
      Piece& pc = pieces[k];
      pc.z = deflate_run(pc.parts, pc.by_runs, level, false, k + 1 == pieces.size(), pc.dict);
      uLong a = adler32(0L, Z_NULL, 0);
      for (auto part : pc.parts) a = adler32_z(a, part.data(), part.size());
      pc.adler = static_cast<std::uint32_t>(a);
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < nthreads; ++t) threads.emplace_back(work, t);
  work(0);
  for (auto& t : threads) t.join();
  std::size_t total = 6;
  for (const auto& pc : pieces) total += pc.z.size();
  std::vector<std::uint8_t> z;
  z.reserve(total);
  // The zlib header: deflate with a 32 KB window, no dictionary, made fast.
  z.push_back(0x78);
  z.push_back(0x01);
  uLong adler = adler32(0L, Z_NULL, 0);
  for (const auto& pc : pieces) {
    z.insert(z.end(), pc.z.begin(), pc.z.end());
    adler = adler32_combine(adler, pc.adler, static_cast<z_off_t>(pc.len));
  }
  for (int shift = 24; shift >= 0; shift -= 8)
    z.push_back(static_cast<std::uint8_t>(adler >> shift));
  return z;
}
}  // namespace

namespace {
// Compresses one part on a thread of its own as its bytes come, in order:
// the stream is the one deflate_run makes of the part given whole (zlib's
// output does not depend on how its input is handed to it). The level and
// the strategy are set when it starts.
class PartStream {
 public:
  PartStream(int level, bool by_runs) : level_(level), by_runs_(by_runs) {
    thread_ = std::thread([this] { run(); });
  }
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;
  ~PartStream() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      dropped_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  int level() const { return level_; }
  bool by_runs() const { return by_runs_; }
  // The next bytes of the part (copied).
  void feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(bytes.begin(), bytes.end());
    }
    cv_.notify_one();
  }
  // No more bytes come: the stream is ended once those fed are compressed.
  void end() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_one();
  }
  // The stream, after end().
  std::vector<std::uint8_t> take() {
    thread_.join();
    return std::move(out_);
  }

 private:
  void run();

  const int level_;
  const bool by_runs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool ending_ = false;
  bool dropped_ = false;
  std::vector<std::uint8_t> out_;
  std::thread thread_;
};

void PartStream::run() {
  z_stream zs{};
  if (deflateInit2(&zs, level_, Z_DEFLATED, 15, 8, strategy(by_runs_)) != Z_OK) {
    zarn::fatal("crdt save", "compression failed");
  }
  out_.resize(std::size_t{64} << 10);
  zs.next_out = out_.data();
  zs.avail_out = static_cast<uInt>(out_.size());
  auto grow = [&] {
    const std::size_t used = zs.total_out;
    out_.resize(out_.size() * 2);
    zs.next_out = out_.data() + used;
    zs.avail_out = static_cast<uInt>(out_.size() - used);
  };
  std::vector<std::uint8_t> chunk;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty() || ending_ || dropped_; });
      if (dropped_) break;
      chunk.clear();
      if (!queue_.empty()) {
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (chunk.empty()) {  // ended, all fed compressed
      for (;;) {
        const int rc = deflate(&zs, Z_FINISH);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_STREAM_ERROR) zarn::fatal("crdt save", "compression failed");
        grow();
      }
      out_.resize(zs.total_out);
      break;
    }
    // zlib takes const input through a non-const pointer.
    zs.next_in = const_cast<Bytef*>(chunk.data());
    zs.avail_in = static_cast<uInt>(chunk.size());
    while (zs.avail_in > 0) {
      if (deflate(&zs, Z_NO_FLUSH) == Z_STREAM_ERROR) {
        zarn::fatal("crdt save", "compression failed");
      }
      if (zs.avail_out == 0) grow();
    }
  }
  deflateEnd(&zs);
}

// The strategy deflate_at takes for `raw` compressed as one part.
bool part_by_runs(std::span<const std::uint8_t> raw) {
  return strategies(std::span(&raw, 1))[0];
}
}  // namespace

int deflate_level(std::size_t raw, std::size_t fast_from) {
  // A part is compressed once and kept, so small ones are made as small as
  // they go; larger ones trade a little size for a save that stays quick
  // (on columns that repeat a lot, level 9 takes several times as long as
  // level 6 for a few percent less).
  return raw > fast_from ? 1 : raw > (std::size_t{64} << 10) ? 6 : 9;
}

std::vector<std::uint8_t> deflate_bytes(const std::vector<std::uint8_t>& raw,
                                        std::size_t fast_from) {
  const std::span<const std::uint8_t> part(raw);
  return deflate_at(std::span(&part, 1), deflate_level(raw.size(), fast_from));
}

std::vector<std::uint8_t> deflate_parts(std::span<const std::span<const std::uint8_t>> parts,
                                        bool fast) {
  return deflate_at(parts, fast ? 1 : 6);
}

namespace {
// Whether `p` (its offset moved on by `p_shift`) goes on from `last` (by
// `last_shift`): the same actor typing on, ASCII, its bytes right after.
bool types_on(const TextPlace& last, std::uint64_t last_shift, const TextPlace& p,
              std::uint64_t p_shift) {
  return p.ascii() && last.ascii() && last.actor == p.actor &&
         last.counter + last.size == p.counter &&
         last.offset + last_shift + last.size == p.offset + p_shift &&
         std::uint64_t{last.size} + p.size < TextPlace::kWide;
}

bool by_id(const TextPlace& a, const TextPlace& b) {
  return std::pair(a.actor, a.counter) < std::pair(b.actor, b.counter);
}

// More chunks than this are joined into one.
constexpr std::size_t kMaxChunks = 16;
}  // namespace

void TextPlaces::push(const TextPlace& p) {
  if (chunks_.empty()) chunks_.emplace_back();
  Chunk& c = chunks_.back();
  if (!c.v.empty() && types_on(c.v.back(), c.shift, p, 0)) {
    c.v.back().size += p.size;  // typing on: one stretch
    return;
  }
  const bool in_order = c.v.empty() || by_id(c.v.back(), p);
  c.v.push_back(p);
  c.v.back().offset -= c.shift;
  if (in_order && c.sorted + 1 == c.v.size()) ++c.sorted;
}

void TextPlaces::add(std::uint32_t actor, std::uint64_t counter, std::uint64_t offset,
                     std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t j = i;
    const std::size_t most = std::min<std::size_t>(bytes.size(), i + (TextPlace::kWide - 1));
    while (j < most && !(static_cast<unsigned char>(bytes[j]) & 0x80)) ++j;
    std::size_t n = j - i;  // ASCII characters, one byte each
    std::uint32_t size = static_cast<std::uint32_t>(n);
    std::size_t len = n;
    if (n == 0) {  // one character of several bytes
      n = 1;
      while (i + n < bytes.size() && (static_cast<unsigned char>(bytes[i + n]) & 0xc0) == 0x80) {
        ++n;
      }
      len = 1;
      size = TextPlace::kWide | static_cast<std::uint32_t>(n);
    }
    push(TextPlace{counter, offset + i, actor, size});
    counter += len;
    i += n;
  }
}

void TextPlaces::append(TextPlaces&& more, std::uint64_t shift) {
  for (Chunk& c : more.chunks_) {
    if (c.v.empty()) continue;
    c.shift += shift;
    // The first goes on as one added here would: typing that goes on across
    // the join is one stretch.
    if (!chunks_.empty() && !chunks_.back().v.empty() &&
        types_on(chunks_.back().v.back(), chunks_.back().shift, c.v.front(), c.shift)) {
      chunks_.back().v.back().size += c.v.front().size;
      c.v.erase(c.v.begin());
      if (c.sorted > 0) --c.sorted;
      if (c.v.empty()) continue;
    }
    chunks_.push_back(std::move(c));
  }
  more.chunks_.clear();
  if (chunks_.size() <= kMaxChunks) return;
  Chunk one;
  one.v.reserve(size());
  for (const Chunk& c : chunks_) {
    for (TextPlace p : c.v) {
      p.offset += c.shift;
      one.v.push_back(p);
    }
  }
  chunks_.clear();
  chunks_.push_back(std::move(one));
}

void TextPlaces::reserve_more(std::size_t n) {
  if (chunks_.empty()) chunks_.emplace_back();
  auto& v = chunks_.back().v;
  // Grown by half at least: later saves add a few at a time.
  if (v.capacity() - v.size() < n) {
    v.reserve(std::max(v.size() + n, v.capacity() * 3 / 2));
    advise_huge(v);
  }
}

std::size_t TextPlaces::size() const {
  std::size_t n = 0;
  for (const Chunk& c : chunks_) n += c.v.size();
  return n;
}

void TextPlaces::sort() const {
  for (Chunk& c : chunks_) {
    if (c.sorted == c.v.size()) continue;
    auto mid = c.v.begin() + static_cast<std::ptrdiff_t>(c.sorted);
    std::sort(mid, c.v.end(), by_id);
    std::inplace_merge(c.v.begin(), mid, c.v.end(), by_id);
    c.sorted = c.v.size();
  }
}

std::optional<TextPlace> TextPlaces::find(std::uint32_t actor, std::uint64_t counter) const {
  sort();
  // The place after the last one found first, then that one again: a
  // text's characters, and the texts made one after another, are mostly
  // placed in the order they are asked for. Taken when it is the one the
  // search below would find: the last place from the character on.
  const std::pair key(actor, counter);
  if (last_ < chunks_.size()) {
    const Chunk& c = chunks_[last_];
    for (const std::size_t i : {last_at_ + 1, last_at_}) {
      if (i >= c.v.size()) continue;
      const TextPlace& p = c.v[i];
      const bool last_from =
          std::pair(p.actor, p.counter) <= key &&
          (i + 1 == c.v.size() || key < std::pair(c.v[i + 1].actor, c.v[i + 1].counter));
      if (last_from && p.actor == actor && counter < p.counter + p.len()) {
        last_at_ = i;
        TextPlace found = p;
        found.offset += c.shift;
        return found;
      }
    }
  }
  // The chunk that held the last one asked for first: the characters of a
  // text are mostly placed near each other.
  for (std::size_t k = 0; k < chunks_.size(); ++k) {
    const std::size_t at = k == 0 ? std::min(last_, chunks_.size() - 1) : k - (k <= last_);
    const Chunk& c = chunks_[at];
    auto it =
        std::upper_bound(c.v.begin(), c.v.end(), key,
                         [](const std::pair<std::uint32_t, std::uint64_t>& q, const TextPlace& p) {
                           return q < std::pair(p.actor, p.counter);
                         });
    if (it == c.v.begin()) continue;
    --it;
    if (it->actor != actor || counter >= it->counter + it->len()) continue;
    last_ = at;
    last_at_ = static_cast<std::size_t>(it - c.v.begin());
    TextPlace p = *it;
    p.offset += c.shift;
    return p;
  }
  return std::nullopt;
}

namespace {
// The character typed before `id` by the same actor: the anchor of most.
OpId before(OpId id) {
  return id.counter > 1 ? OpId{id.counter - 1, id.actor} : OpId{};
}
}  // namespace

const std::vector<AnchorGuide::Start>* AnchorGuide::starts(ObjId obj) const {
  if (auto it = texts_.find(obj); it != texts_.end()) return &it->second;
  // A change's inserts into one text come one after another.
  if (short_of_ == obj) return &short_;
  const TextSeq* text = text_of_(obj);
  if (!text) return nullptr;
  // The characters on the left that are smaller than every one after them,
  // as stretches of runs (each run's ids grow along it): a character's
  // anchor is the last of them smaller than it.
  struct Held {
    OpId id;
    std::uint32_t len = 0;
  };
  std::vector<Held> held;
  std::vector<Start> out;
  out.swap(short_);  // its room is reused
  short_of_.reset();
  out.clear();
  // Counters decide unless they are equal.
  auto greater = [this](OpId x, OpId y) {
    return x.counter != y.counter ? x.counter > y.counter : greater_(x, y);
  };
  text->for_each_run_only([&](const TextRun& r) {
    if (r.len == 0) return;
    const OpId id{r.counter, r.actor};
    while (!held.empty()) {
      Held& top = held.back();
      const std::uint64_t c = top.id.counter;
      const std::uint32_t a = top.id.actor;
      if (!greater(OpId{c + top.len - 1, a}, id)) break;
      // The first of the stretch greater than `id`: the ones before it stay.
      std::uint32_t lo = 0;
      if (id.counter >= c) {  // then id.counter - c < top.len, as the last is greater
        lo = static_cast<std::uint32_t>(id.counter - c);
        if (greater(id, OpId{id.counter, a})) ++lo;
      }
      if (lo > 0) {
        top.len = lo;
        break;
      }
      held.pop_back();
    }
    OpId anchor;
    if (!held.empty()) {
      anchor = OpId{held.back().id.counter + held.back().len - 1, held.back().id.actor};
    }
    if (anchor != before(id)) out.push_back(Start{id, anchor});
    held.push_back(Held{id, r.len});
  });
  std::sort(out.begin(), out.end(), [](const Start& x, const Start& y) {
    return std::pair(x.id.actor, x.id.counter) < std::pair(y.id.actor, y.id.counter);
  });
  if (out.size() <= 8) {
    short_ = std::move(out);
    short_of_ = obj;
    return &short_;
  }
  return &texts_.emplace(obj, std::move(out)).first->second;
}

std::optional<OpId> AnchorGuide::anchor(ObjId obj, OpId id) const {
  const auto* told = starts(obj);
  if (!told) return std::nullopt;
  auto it = std::lower_bound(told->begin(), told->end(), std::pair(id.actor, id.counter),
                             [](const Start& s, const std::pair<std::uint32_t, std::uint64_t>& k) {
                               return std::pair(s.id.actor, s.id.counter) < k;
                             });
  if (it != told->end() && it->id == id) return it->anchor;
  return before(id);
}

namespace {

bool is_map_op(OpType t) {
  return t == OpType::put || t == OpType::put_obj || t == OpType::del_key;
}

// Writes changes into the history columns. Most values are written as the
// difference from the one before of their kind, which the writer carries:
// so changes must come in order, each op of a change in order.
class SegmentWriter {
 public:
  SegmentWriter(const History& history, TextPlaces* places, std::uint64_t text_base,
                const AnchorGuide* guide, Buffers& buffers)
      : history_(history),
        reader_(history),
        places_(places),
        text_base_(text_base),
        guide_(guide),
        buffers_(buffers) {}

  void reserve(std::uint32_t first, std::uint32_t last);
  void change(std::uint32_t i);
  std::shared_ptr<const Segment> finish(std::uint32_t first, std::uint32_t last);

 private:
  // Where the ops' columns stand between two ops of a change.
  struct OpsAt {
    std::size_t pos = 0;   // in the body
    std::size_t left = 0;  // ops still to come
    std::uint64_t counter = 0;
    std::uint64_t prev_obj = 0;
    std::uint64_t cursor = 0;
  };
  void reserve_room(std::size_t changes, std::size_t record_bytes);
  std::size_t op_pieces(std::span<const std::uint8_t> body) const;
  void ops_in_pieces(const History::Record& r, std::size_t pieces);
  void ops_from(const History::Record& r, OpsAt& at, std::size_t end);
  void feed_text(std::span<const std::uint8_t> bytes);
  template <class F>
  void pack_text(Segment& seg, std::size_t text_from, F&& beside);
  void op(const History::Record& r, std::uint64_t counter, const OpView& op);
  void map_target(std::uint64_t counter, const OpView& op);
  void insert_anchor(const History::Record& r, std::uint64_t counter, const OpView& op);
  void splice(std::uint32_t actor, std::uint64_t counter, const OpView& op);

  const History& history_;
  History::Reader reader_;
  OpViews ops_;
  TextPlaces* places_;
  std::uint64_t text_base_;
  const AnchorGuide* guide_;
  Buffers& buffers_;
  Cols c_;
  std::uint64_t prev_start_ = 0;
  std::int64_t prev_time_ = 0;
  std::uint64_t prev_obj_ = 0;
  std::uint64_t cursor_ = 0;  // the last character a text edit touched
  // The text part compressed as it is written (a large change's), and how
  // many of its bytes it has had.
  std::optional<PartStream> text_stream_;
  std::size_t text_fed_ = 0;
};

// Room for the columns of changes [first, last), taken once: what grows
// is then never copied, and room not written is never touched. The
// largest columns take theirs first.
void SegmentWriter::reserve(std::uint32_t first, std::uint32_t last) {
  reserve_room(last - first, history_.record_bytes(first, last));
}

void SegmentWriter::reserve_room(std::size_t changes, std::size_t record_bytes) {
  std::array<std::size_t, n_cols> want{};
  // The columns of one value a change take about a byte each.
  for (auto i : {c_actor, c_nextra, c_start, c_time, c_ndeps, c_deps, c_nops}) {
    want[i] = changes * 5 / 4;
  }
  // The records bound the bytes of the ops' columns; an op takes at least
  // two bytes of its record.
  want[o_str] = record_bytes;
  want[o_text] = record_bytes;
  for (auto i : {o_type, o_obj, o_key, o_val, o_tlen, o_ref_miss}) want[i] = record_bytes / 2;
  std::array<std::uint8_t, n_cols> order;
  for (std::size_t i = 0; i < n_cols; ++i) order[i] = static_cast<std::uint8_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&want](std::uint8_t a, std::uint8_t b) { return want[a] > want[b]; });
  for (auto i : order) {
    if (i < s_obj || i == o_ref_miss) c_[i] = buffers_.take(want[i]);
  }
  // A place per change that types, more where characters of several bytes
  // break a stretch.
  if (places_) places_->reserve_more(changes + record_bytes / 16);
}

// A change: its author, actors, start, time and dependencies (as distances
// back), then its ops one by one: a change of a great many ops is never
// held decoded whole.
void SegmentWriter::change(std::uint32_t i) {
  const auto r = reader_.record(i);
  const auto& m = r.meta;
  codec::put_uvar(c_[c_actor], m.actor);
  codec::put_uvar(c_[c_nextra], m.nactors);
  for (auto a : r.extra_actors) codec::put_uvar(c_[c_extra], a);
  codec::put_svar(c_[c_start], static_cast<std::int64_t>(m.start_op - prev_start_));
  prev_start_ = m.start_op;
  codec::put_svar(c_[c_time], m.time - prev_time_);
  prev_time_ = m.time;
  codec::put_uvar(c_[c_ndeps], m.ndeps);
  for (auto d : r.deps) codec::put_uvar(c_[c_deps], i - d);
  codec::Reader nops(r.body);
  codec::put_uvar(c_[c_nops], nops.uvar());
  if (const std::size_t pieces = op_pieces(r.body); pieces > 1) {
    ops_in_pieces(r, pieces);
    return;
  }
  std::uint64_t counter = m.start_op;
  auto each = [&](const OpView& o) {
    op(r, counter, o);
    counter += o.width();
  };
  if (!ops_.for_each(r.body, each)) {
    zarn::fatal("crdt save", "a stored change does not decode");
  }
}

// A change whose body is past this many bytes has its ops written in pieces
// of about this size side by side (as many as there are, within a limit),
// each into columns of its own that are joined in order after: the columns
// come out byte for byte as one writer makes them.
constexpr std::size_t kOpPieceBytes = std::size_t{128} << 10;
constexpr std::size_t kMaxOpPieces = 4;

std::size_t SegmentWriter::op_pieces(std::span<const std::uint8_t> body) const {
  const std::size_t pieces = std::min(kMaxOpPieces, body.size() / kOpPieceBytes);
  // Not within a piece of a save that runs on threads already.
  if (pieces < 2 || in_piece) return 1;
  return cores_to_spare(pieces - 1) ? pieces : 1;
}

// Writes the change's ops from `at` until the body reaches `end` (an op
// boundary at or past it), carrying what the next op is written against.
void SegmentWriter::ops_from(const History::Record& r, OpsAt& at, std::size_t end) {
  prev_obj_ = at.prev_obj;
  cursor_ = at.cursor;
  std::uint64_t counter = at.counter;
  auto each = [&](const OpView& o) {
    op(r, counter, o);
    counter += o.width();
  };
  if (!ops_.for_each_at(r.body, at.pos, end, at.left, each)) {
    zarn::fatal("crdt save", "a stored change does not decode");
  }
  at.counter = counter;
  at.prev_obj = prev_obj_;
  at.cursor = cursor_;
}

// Where each of `pieces` pieces of a body starts (and the last ends), its ops
// from `from` on: each piece smaller than the one before by the share that
// reading through it costs beside writing it.
std::vector<std::size_t> piece_bounds(std::size_t from, std::size_t size, std::size_t pieces) {
  constexpr double kShrink = 0.6;
  std::vector<std::size_t> bounds(pieces + 1, size);
  bounds[0] = from;
  double share = 1, whole = 0;
  std::vector<double> shares(pieces);
  for (auto& sh : shares) {
    sh = share;
    whole += share;
    share *= kShrink;
  }
  double upto = 0;
  for (std::size_t k = 1; k < pieces; ++k) {
    upto += shares[k - 1];
    bounds[k] = from + static_cast<std::size_t>(static_cast<double>(size - from) * upto / whole);
  }
  return bounds;
}

// The ops of one large change in `pieces` pieces cut at op boundaries. The
// first piece is written on a thread into this writer's columns at once;
// meanwhile the body is read through here for where each next piece starts
// (its op counter, the last object and where the cursor stands), each piece
// started on a thread of its own, into columns of its own, as soon as that
// is known, and the last written here. Each piece is smaller than the one
// before by the share the reading through costs, so that all end together.
// Their columns and places are then joined to this writer's in order.
void SegmentWriter::ops_in_pieces(const History::Record& r, std::size_t pieces) {
  const std::span<const std::uint8_t> body = r.body;
  OpsAt at;
  {
    codec::Reader head(body);
    at.left = static_cast<std::size_t>(head.uvar());
    at.pos = head.pos();
  }
  at.counter = r.meta.start_op;
  at.prev_obj = prev_obj_;
  at.cursor = cursor_;
  // Piece k ends at the first op boundary at or past bounds[k + 1].
  const std::vector<std::size_t> bounds = piece_bounds(at.pos, body.size(), pieces);
  // The text part is compressed as the pieces are written, when it looks
  // large enough to be worth a thread and small enough to be one stream:
  // what the text holds before the change (copied now, the first piece
  // writes on after it), then each piece's text as this thread reads
  // through it, the last piece's once written.
  bool stream = text_stream_.has_value() || cores_to_spare(1);
  const std::size_t text_before = c_[o_text].size();
  std::vector<std::uint8_t> text(
      stream ? c_[o_text].begin() + static_cast<std::ptrdiff_t>(text_fed_) : c_[o_text].end(),
      c_[o_text].end());
  // The writers of the pieces after the first, each with a guide of its own
  // (copied before any piece starts: a guide learns as it is asked).
  struct Piece {
    std::optional<AnchorGuide> guide;
    Buffers buffers;
    TextPlaces places;
    std::optional<SegmentWriter> writer;
  };
  std::vector<Piece> more(pieces - 1);
  for (std::size_t k = 1; k < pieces; ++k) {
    Piece& pc = more[k - 1];
    if (guide_) pc.guide.emplace(*guide_);
    pc.writer.emplace(history_, places_ ? &pc.places : nullptr, 0, pc.guide ? &*pc.guide : nullptr,
                      pc.buffers);
  }
  std::vector<std::thread> threads;
  threads.reserve(pieces - 1);
  threads.emplace_back(
      [this, &r, end = bounds[1], from = at]() mutable { ops_from(r, from, end); });
  OpViews scan;
  std::size_t k = 1;
  for (; k < pieces && at.left > 0; ++k) {
    // Through piece k - 1: where it ends is where piece k starts.
    auto track = [&at, &text, stream](const OpView& o) {
      if (stream) codec::put_chars(text, o.text);
      if (o.type == OpType::splice) {
        for (const DelRun& d : o.dels) at.cursor = d.start.counter - 1;
        if (o.text_len > 0) at.cursor = at.counter + o.text_len - 1;
      }
      at.prev_obj = o.obj.counter;
      at.counter += o.width();
    };
    if (!scan.for_each_at(body, at.pos, bounds[k], at.left, track)) {
      zarn::fatal("crdt save", "a stored change does not decode");
    }
    if (stream && !text_stream_) {
      // The first piece's share of the body tells about how much text the
      // change holds.
      const double read = static_cast<double>(at.pos - bounds[0]);
      const double whole = static_cast<double>(body.size() - bounds[0]);
      const double first = static_cast<double>(text.size() - (text_before - text_fed_));
      const double expect = static_cast<double>(text_before) + first * whole / std::max(read, 1.0);
      if (expect >= kTextBeside && expect < 2 * kDeflatePiece) {
        text_stream_.emplace(deflate_level(static_cast<std::size_t>(expect), kTextFastFrom), false);
      }
      stream = text_stream_.has_value();
    }
    if (stream) feed_text(text);
    text.clear();
    // Each piece takes the room for its columns on its own thread.
    auto write = [&w = *more[k - 1].writer, &r, end = bounds[k + 1],
                  room = bounds[k + 1] - bounds[k]](OpsAt from) {
      w.reserve_room(0, room);
      w.ops_from(r, from, end);
    };
    if (k + 1 == pieces) {
      write(at);
      if (stream) feed_text(more[k - 1].writer->c_[o_text]);
    } else {
      threads.emplace_back(write, at);
    }
  }
  for (auto& t : threads) t.join();
  // Pieces past the end of the ops (a large op spans several bounds) are
  // left empty.
  for (std::size_t j = 1; j < k; ++j) {
    SegmentWriter& w = *more[j - 1].writer;
    if (places_) places_->append(std::move(more[j - 1].places), text_base_ + c_[o_text].size());
    for (std::size_t i = 0; i < n_cols; ++i) {
      c_[i].insert(c_[i].end(), w.c_[i].begin(), w.c_[i].end());
    }
    prev_obj_ = w.prev_obj_;
    cursor_ = w.cursor_;
  }
  // Every byte of the text so far went to the stream, in order.
  if (text_stream_ && text_fed_ != c_[o_text].size()) zarn::fatal("crdt save", "text part lost");
}

void SegmentWriter::feed_text(std::span<const std::uint8_t> bytes) {
  text_stream_->feed(bytes);
  text_fed_ += bytes.size();
}

// An op: its type and object, what it targets (key, anchor or element),
// then its value.
void SegmentWriter::op(const History::Record& r, std::uint64_t counter, const OpView& op) {
  c_[o_type].push_back(static_cast<std::uint8_t>(op.type));
  codec::put_svar(c_[o_obj], static_cast<std::int64_t>(op.obj.counter - prev_obj_));
  prev_obj_ = op.obj.counter;
  if (op.obj.counter != 0) codec::put_uvar(c_[o_obj_act], op.obj.actor);
  if (is_map_op(op.type)) {
    map_target(counter, op);
  } else if (op.type == OpType::splice) {
    if (!op.text.empty()) insert_anchor(r, counter, op);
  } else {
    codec::put_svar(c_[o_ref], static_cast<std::int64_t>(counter - 1 - op.ref.counter));
    if (op.ref.counter != 0) codec::put_uvar(c_[o_ref_act], op.ref.actor);
  }
  switch (op.type) {
    case OpType::put:
    case OpType::insert:
    case OpType::set_at:
      // A string's bytes go to o_str, its tag and length to o_val.
      codec::put_bytes(c_[o_val], op.value_head);
      codec::put_chars(c_[o_str], op.value_str);
      break;
    case OpType::put_obj:
    case OpType::insert_obj:
      c_[o_kind].push_back(static_cast<std::uint8_t>(op.kind));
      break;
    case OpType::splice:
      splice(r.meta.actor, counter, op);
      break;
    case OpType::del_key:
    case OpType::del_at:
      break;
  }
}

// A map op's key and the values it replaces (as distances back).
void SegmentWriter::map_target(std::uint64_t counter, const OpView& op) {
  codec::put_uvar(c_[o_key], op.key.size());
  codec::put_chars(c_[o_str], op.key);
  codec::put_uvar(c_[o_npred], op.pred.size());
  for (auto p : op.pred) {
    codec::put_svar(c_[o_pred], static_cast<std::int64_t>(counter - p.counter));
    codec::put_uvar(c_[o_pred_act], p.actor);
  }
}

// A text insert's anchor: left out where the text tells it, else written
// from where the last edit left the cursor (typing goes on from there).
void SegmentWriter::insert_anchor(const History::Record& r, std::uint64_t counter,
                                  const OpView& op) {
  const auto& m = r.meta;
  auto global = [&r, &m](OpId id) {
    if (id.counter == 0) return OpId{};
    return OpId{id.counter, id.actor == 0 ? m.actor : r.extra_actors[id.actor - 1]};
  };
  const bool told =
      guide_ && guide_->anchor(global(op.obj), OpId{counter, m.actor}) == global(op.ref);
  c_[o_ref_miss].push_back(told ? 0 : 1);
  if (!told) {
    codec::put_svar(c_[o_ref], static_cast<std::int64_t>(op.ref.counter - cursor_));
    if (op.ref.counter != 0) codec::put_uvar(c_[o_ref_act], op.ref.actor);
  }
}

// A splice's text and deletions; the places of its characters, when kept.
void SegmentWriter::splice(std::uint32_t actor, std::uint64_t counter, const OpView& op) {
  // The text's length and whether it deletes, in one symbol: an edit is
  // nearly always one or the other.
  codec::put_uvar(c_[o_tlen], op.text.size() * 4 + std::min<std::size_t>(op.dels.size(), 3));
  if (op.dels.size() >= 3) codec::put_uvar(c_[o_ndels], op.dels.size());
  if (places_ && !op.text.empty()) {
    places_->add(actor, counter, text_base_ + c_[o_text].size(), op.text);
  }
  codec::put_chars(c_[o_text], op.text);
  for (auto d : op.dels) {
    // A deletion starts near the cursor (backspace: right at it).
    codec::put_svar(c_[o_del], static_cast<std::int64_t>(d.start.counter - cursor_));
    cursor_ = d.start.counter - 1;
    codec::put_uvar(c_[o_del_act], d.start.actor);
    codec::put_uvar(c_[o_del_len], d.len);
  }
  if (!op.text.empty()) cursor_ = counter + op.text_len - 1;
}

// The columns, each after its length, compressed as one part; the inserted
// text compressed on its own.
std::shared_ptr<const Segment> SegmentWriter::finish(std::uint32_t first, std::uint32_t last) {
  const std::vector<std::uint8_t>& text = c_[o_text];
  std::array<std::array<std::uint8_t, 10>, n_cols> lens;
  std::vector<std::span<const std::uint8_t>> parts;
  std::size_t raw_len = 0;
  // The text has a part of its own: its column is left empty.
  auto column = [&](std::size_t i) {
    const std::span<const std::uint8_t> col =
        i == o_text ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(c_[i]);
    std::vector<std::uint8_t> len;
    codec::put_uvar(len, col.size());
    std::copy(len.begin(), len.end(), lens[i].begin());
    parts.emplace_back(lens[i].data(), len.size());
    parts.emplace_back(col);
    raw_len += len.size() + col.size();
  };
  for (std::size_t i = 0; i < s_obj; ++i) column(i);
  column(o_ref_miss);
  auto seg = std::make_shared<Segment>();
  // A segment is compressed once and kept: only a very large one is
  // compressed quickly rather than small.
  const std::size_t share = std::max<std::size_t>(in_piece, 1);
  pack_text(*seg, kTextFastFrom / share, [&] {
    seg->packed = deflate_at(parts, deflate_level(raw_len, (std::size_t{8} << 20) / share));
  });
  seg->raw_len = raw_len;
  seg->first = first;
  seg->count = last - first;
  seg->layout = kSegmentLayout;
  seg->text_len = text.size();
  for (auto& col : c_) buffers_.give(std::move(col));
  return seg;
}

// The text part, compressed while `beside` runs: by the stream that took it
// as it was written when it is the one deflate_bytes makes (the level and
// strategy it started with are those the whole text takes, and the text
// is one stream), else on a thread of its own when large, else here after.
template <class F>
void SegmentWriter::pack_text(Segment& seg, std::size_t text_from, F&& beside) {
  const std::vector<std::uint8_t>& text = c_[o_text];
  if (text_stream_ && text.size() < 2 * kDeflatePiece &&
      text_stream_->level() == deflate_level(text.size(), text_from) &&
      text_stream_->by_runs() == part_by_runs(text)) {
    feed_text(std::span(text).subspan(text_fed_));
    text_stream_->end();
    beside();
    seg.text_packed = text_stream_->take();
  } else if (text_stream_.reset(); !in_piece && text.size() >= kTextBeside && cores_to_spare(1)) {
    std::thread apart([&] { seg.text_packed = deflate_bytes(text, text_from); });
    beside();
    apart.join();
  } else {
    beside();
    seg.text_packed = deflate_bytes(text, text_from);
  }
  text_stream_.reset();
  text_fed_ = 0;
}

}  // namespace

// The history columns of changes [first, last), compressed.
std::shared_ptr<const Segment> encode_segment(const detail::History& history, std::uint32_t first,
                                              std::uint32_t last, TextPlaces* places,
                                              std::uint64_t text_base, const AnchorGuide* guide,
                                              Buffers* buffers) {
  Buffers own;
  SegmentWriter w(history, places, text_base, guide, buffers ? *buffers : own);
  w.reserve(first, last);
  for (std::uint32_t i = first; i < last; ++i) w.change(i);
  return w.finish(first, last);
}

Segments encode_segments(const detail::History& history, std::uint32_t first, std::uint32_t last,
                         std::size_t pieces, TextPlaces* places, std::uint64_t text_base,
                         const std::function<AnchorGuide()>& guide_for, Buffers* buffers) {
  Segments out(pieces);
  // The first piece places its text straight where it goes; the others
  // from 0, moved on once the text before them is known.
  std::vector<TextPlaces> more(pieces > 0 ? pieces - 1 : 0);
  auto bound = [&](std::size_t k) {
    return static_cast<std::uint32_t>(first + (std::uint64_t{last - first} * k) / pieces);
  };
  // A guide and buffers of its own for each thread; pieces made one after
  // another share them (a guide keeps what it learnt of the texts).
  auto piece = [&](std::size_t k, const AnchorGuide* shared_guide, Buffers* shared) {
    const std::size_t was_alone = in_piece;
    in_piece = pieces;
    std::optional<AnchorGuide> own;
    if (!shared_guide) own.emplace(guide_for());
    TextPlaces* at = places && k > 0 ? &more[k - 1] : places;
    out[k] = encode_segment(history, bound(k), bound(k + 1), at, k == 0 ? text_base : 0,
                            shared_guide ? shared_guide : &*own, shared);
    in_piece = was_alone;
  };
  std::vector<std::thread> threads;
  if (cores_to_spare(pieces - 1)) {
    threads.reserve(pieces);
    for (std::size_t k = 1; k < pieces; ++k) threads.emplace_back(piece, k, nullptr, nullptr);
    piece(0, nullptr, buffers);
  } else {
    const AnchorGuide guide = guide_for();
    for (std::size_t k = 0; k < pieces; ++k) piece(k, &guide, buffers);
  }
  for (auto& t : threads) t.join();
  if (places) {
    std::uint64_t shift = text_base + out[0]->text_len;
    for (std::size_t k = 1; k < pieces; ++k) {
      places->append(std::move(more[k - 1]), shift);
      shift += out[k]->text_len;
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> inflate_text(const Segment& seg) {
  std::vector<std::uint8_t> text(seg.text_len);
  uLongf got = static_cast<uLongf>(text.size());
  if (uncompress(text.data(), &got, seg.text_packed.data(),
                 static_cast<uLong>(seg.text_packed.size())) != Z_OK ||
      got != text.size()) {
    return std::nullopt;
  }
  return text;
}

Result<void> history_fail(std::string what) {
  return fail(Errc::corrupt, "saved history: " + std::move(what));
}

namespace {

// Reads the changes of one segment back from its columns, each into its
// canonical bytes and hash. Every value read from the columns is checked
// before it is used: actors against the tables, counts against the data
// there is, kinds and tags against what exists, text as UTF-8.
class SegmentReader {
 public:
  SegmentReader(const Segment& seg, const std::vector<ActorId>& actors, const AnchorGuide& guide)
      : seg_(seg),
        actors_(actors),
        guide_(guide),
        compact_(seg.layout >= kCursorLayout),
        guided_(seg.layout >= kGuidedLayout) {}

  Result<void> open();
  Result<void> change(std::size_t i, std::vector<std::uint64_t>& seq, History& out);
  Result<void> close();

 private:
  Result<void> actors_of(ChangeMeta& m);
  Result<void> deps_of(std::size_t i, const History& out);
  Result<void> op(std::uint64_t counter, Op& op);
  Result<void> target(std::uint64_t counter, Op& op);
  Result<void> anchor(std::uint64_t counter, Op& op);
  Result<void> value(std::uint64_t counter, Op& op);
  Result<void> splice(std::uint64_t counter, Op& op);
  bool anchor_from(std::uint64_t counter, Op& op);

  // A count whose items sit in other columns: bounded by the data there is.
  std::size_t count(codec::Reader& rd) {
    std::uint64_t n = rd.uvar();
    if (n > raw_.size()) {
      rd.fail();
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  static std::string str_of(codec::Reader& rd, std::uint64_t n) {
    auto b = rd.bytes(n > rd.remaining() ? rd.remaining() + 1 : static_cast<std::size_t>(n));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  bool actor_ok(std::uint64_t a) const { return a < table_.size(); }
  // A change-local actor as a document actor index.
  std::uint32_t global(std::uint32_t a) const { return a == 0 ? author_ : extra_[a - 1]; }

  const Segment& seg_;
  const std::vector<ActorId>& actors_;
  const AnchorGuide& guide_;
  const bool compact_;  // layout 2 on: text edits relative to the cursor
  const bool guided_;   // layout 4 on: anchors the texts tell left out
  std::vector<std::uint8_t> raw_, text_;
  std::array<codec::Reader, n_cols> c_;
  std::uint64_t prev_start_ = 0;
  std::int64_t prev_time_ = 0;
  std::uint64_t prev_obj_ = 0;
  std::uint64_t prev_del_ = 0;
  std::uint64_t cursor_ = 0;
  // The change being read.
  std::uint32_t author_ = 0;
  std::vector<std::uint32_t> extra_, deps_;
  std::vector<ActorId> table_;
  std::vector<ChangeHash> dep_hashes_;
  std::vector<Op> ops_;
  std::vector<std::uint8_t> scratch_;
};

// The columns, decompressed: their table must hold exactly the columns of
// the segment's layout, and a layout 3 segment's text comes from its own
// part, not the columns.
Result<void> SegmentReader::open() {
  // Every change takes at least a byte of each change column.
  if (seg_.count > seg_.raw_len) return history_fail("bad change count");
  raw_.resize(seg_.raw_len);
  uLongf got = static_cast<uLongf>(raw_.size());
  if (uncompress(raw_.data(), &got, seg_.packed.data(), static_cast<uLong>(seg_.packed.size())) !=
          Z_OK ||
      got != raw_.size()) {
    return history_fail("does not decompress");
  }
  codec::Reader r(raw_);
  for (std::size_t i = 0; i < s_obj; ++i) c_[i] = codec::Reader(r.bytes(r.count(1)));
  if (guided_) c_[o_ref_miss] = codec::Reader(r.bytes(r.count(1)));
  if (r.failed() || !r.at_end()) return history_fail("bad column table");
  if (seg_.layout >= kTextPartLayout) {
    if (!c_[o_text].at_end()) return history_fail("bad column table");
    auto t = inflate_text(seg_);
    if (!t) return history_fail("text does not decompress");
    text_ = std::move(*t);
    c_[o_text] = codec::Reader(text_);
  }
  return {};
}

// Change i: its author and actors name the document's actors, its
// dependencies come before it; its sequence number follows its author's
// last.
Result<void> SegmentReader::change(std::size_t i, std::vector<std::uint64_t>& seq, History& out) {
  ChangeMeta m;
  ZARN_TRY(actors_of(m));
  m.start_op = prev_start_ + static_cast<std::uint64_t>(c_[c_start].svar());
  prev_start_ = m.start_op;
  m.time = prev_time_ + c_[c_time].svar();
  prev_time_ = m.time;
  m.seq = static_cast<std::uint32_t>(++seq[m.actor]);
  ZARN_TRY(deps_of(i, out));
  std::size_t nops = count(c_[c_nops]);
  ops_.clear();
  std::uint64_t counter = m.start_op;
  for (std::size_t k = 0; k < nops; ++k) {
    Op o;
    ZARN_TRY(op(counter, o));
    counter += o.width();
    ops_.push_back(std::move(o));
  }
  scratch_.clear();
  detail::encode_header(scratch_, table_, m.seq, m.start_op, m.time, dep_hashes_);
  std::size_t body_pos = scratch_.size();
  detail::encode_body(scratch_, ops_);
  out.add(codec::sha256(scratch_), m, deps_, extra_, std::span(scratch_).subspan(body_pos));
  return {};
}

Result<void> SegmentReader::actors_of(ChangeMeta& m) {
  std::uint64_t actor = c_[c_actor].uvar();
  if (actor >= actors_.size()) return history_fail("bad change author");
  m.actor = author_ = static_cast<std::uint32_t>(actor);
  std::size_t next = count(c_[c_nextra]);
  extra_.clear();
  table_.clear();
  table_.push_back(actors_[m.actor]);
  for (std::size_t k = 0; k < next; ++k) {
    std::uint64_t a = c_[c_extra].uvar();
    if (a >= actors_.size()) return history_fail("bad change actor");
    extra_.push_back(static_cast<std::uint32_t>(a));
    table_.push_back(actors_[a]);
  }
  return {};
}

Result<void> SegmentReader::deps_of(std::size_t i, const History& out) {
  std::size_t ndeps = count(c_[c_ndeps]);
  deps_.clear();
  dep_hashes_.clear();
  for (std::size_t k = 0; k < ndeps; ++k) {
    std::uint64_t back = c_[c_deps].uvar();
    if (back == 0 || back > i) return history_fail("bad dependency");
    deps_.push_back(static_cast<std::uint32_t>(i - back));
    dep_hashes_.push_back(out.hash(deps_.back()));
  }
  std::sort(dep_hashes_.begin(), dep_hashes_.end());
  return {};
}

// An op: a known type, an object named by the change's actors, then what
// it targets and its value.
Result<void> SegmentReader::op(std::uint64_t counter, Op& op) {
  std::uint8_t t = c_[o_type].u8();
  if (t < 1 || t > static_cast<std::uint8_t>(OpType::splice)) return history_fail("bad op");
  op.type = static_cast<OpType>(t);
  op.obj.counter = prev_obj_ + static_cast<std::uint64_t>(c_[o_obj].svar());
  prev_obj_ = op.obj.counter;
  if (op.obj.counter != 0) {
    auto a = c_[o_obj_act].uvar();
    if (!actor_ok(a)) return history_fail("bad op");
    op.obj.actor = static_cast<std::uint32_t>(a);
  }
  ZARN_TRY(target(counter, op));
  return value(counter, op);
}

// A map op's key and predecessors, a text insert's anchor, or a list op's
// element; each actor named by the change.
Result<void> SegmentReader::target(std::uint64_t counter, Op& op) {
  if (is_map_op(op.type)) {
    op.key = str_of(c_[o_str], c_[o_key].uvar());
    std::size_t np = count(c_[o_npred]);
    for (std::size_t p = 0; p < np; ++p) {
      OpId id{counter - static_cast<std::uint64_t>(c_[o_pred].svar()), 0};
      auto a = c_[o_pred_act].uvar();
      if (!actor_ok(a)) return history_fail("bad op");
      id.actor = static_cast<std::uint32_t>(a);
      op.pred.push_back(id);
    }
  } else if (op.type == OpType::splice && compact_) {
    return anchor(counter, op);
  } else if (op.type != OpType::splice || c_[o_tlen].peek_uvar() != 0) {
    op.ref.counter = counter - 1 - static_cast<std::uint64_t>(c_[o_ref].svar());
    if (op.ref.counter != 0) {
      auto a = c_[o_ref_act].uvar();
      if (!actor_ok(a)) return history_fail("bad op");
      op.ref.actor = static_cast<std::uint32_t>(a);
    }
  }
  return {};
}

// A text insert's anchor: as the text tells it where the segment left it
// out, else from the cursor. A splice that only deletes has none.
Result<void> SegmentReader::anchor(std::uint64_t counter, Op& op) {
  const bool inserts = c_[o_tlen].peek_uvar() >= 4;
  const std::uint8_t miss = inserts && guided_ ? c_[o_ref_miss].u8() : 1;
  if (miss > 1) return history_fail("bad op");
  if (inserts && miss == 0) {
    if (!anchor_from(counter, op)) return history_fail("bad anchor");
  } else if (inserts) {
    op.ref.counter = cursor_ + static_cast<std::uint64_t>(c_[o_ref].svar());
    if (op.ref.counter != 0) {
      auto a = c_[o_ref_act].uvar();
      if (!actor_ok(a)) return history_fail("bad op");
      op.ref.actor = static_cast<std::uint32_t>(a);
    }
  }
  return {};
}

// The anchor the text tells, named in the change's own actor table: false
// when the object is not a text or the anchor's actor is not in the table.
bool SegmentReader::anchor_from(std::uint64_t counter, Op& op) {
  auto a = guide_.anchor(OpId{op.obj.counter, global(op.obj.actor)}, OpId{counter, author_});
  if (!a) return false;
  op.ref = OpId{};
  if (a->counter == 0) return true;
  op.ref.counter = a->counter;
  for (std::uint32_t k = 0; k < table_.size(); ++k) {
    if (global(k) == a->actor) {
      op.ref.actor = k;
      return true;
    }
  }
  return false;
}

// A value of a known tag (a string as UTF-8), a kind of object there is, or
// a splice's text and deletions.
Result<void> SegmentReader::value(std::uint64_t counter, Op& op) {
  switch (op.type) {
    case OpType::put:
    case OpType::insert:
    case OpType::set_at:
      // A string keeps its length in o_val and its bytes in o_str.
      if (c_[o_val].peek_u8() == kStrTag) {
        c_[o_val].u8();
        auto s = str_of(c_[o_str], c_[o_val].uvar());
        if (!codec::valid_utf8(s)) return history_fail("bad text");
        op.value = Scalar::str(std::move(s));
        break;
      }
      if (!detail::get_scalar(c_[o_val], op.value)) return history_fail("bad value");
      break;
    case OpType::put_obj:
    case OpType::insert_obj: {
      auto kind = c_[o_kind].u8();
      if (kind > 2) return history_fail("bad kind");
      op.kind = static_cast<ObjKind>(kind);
      break;
    }
    case OpType::splice:
      return splice(counter, op);
    case OpType::del_key:
    case OpType::del_at:
      break;
  }
  return {};
}

// A splice's text (UTF-8) and its deletion runs, each named by the
// change's actors.
Result<void> SegmentReader::splice(std::uint64_t counter, Op& op) {
  std::size_t nd = 0;
  if (compact_) {
    std::uint64_t sym = c_[o_tlen].uvar();
    op.text = str_of(c_[o_text], sym / 4);
    nd = sym % 4 == 3 ? count(c_[o_ndels]) : sym % 4;
    if (sym % 4 == 3 && nd < 3) return history_fail("bad op");
  } else {
    op.text = str_of(c_[o_text], c_[o_tlen].uvar());
    nd = count(c_[o_ndels]);
  }
  op.text_len = static_cast<std::uint32_t>(codec::count_code_points(op.text));
  for (std::size_t d = 0; d < nd; ++d) {
    DelRun run;
    if (compact_) {
      run.start.counter = cursor_ + static_cast<std::uint64_t>(c_[o_del].svar());
      cursor_ = run.start.counter - 1;
    } else {
      run.start.counter = prev_del_ + static_cast<std::uint64_t>(c_[o_del].svar());
      prev_del_ = run.start.counter;
    }
    auto a = c_[o_del_act].uvar();
    if (!actor_ok(a)) return history_fail("bad op");
    run.start.actor = static_cast<std::uint32_t>(a);
    run.len = static_cast<std::uint32_t>(c_[o_del_len].uvar());
    op.dels.push_back(run);
  }
  if (!codec::valid_utf8(op.text)) return history_fail("bad text");
  if (compact_ && op.text_len > 0) cursor_ = counter + op.text_len - 1;
  return {};
}

// Every column read whole and no further.
Result<void> SegmentReader::close() {
  for (auto& col : c_) {
    if (col.failed()) return history_fail("truncated");
  }
  for (auto& col : c_) {
    if (!col.at_end()) return history_fail("trailing data");
  }
  return {};
}

}  // namespace

// Rebuilds the changes of one segment from its columns: each change's
// canonical bytes and hash. `seq` carries each actor's last sequence number.
Result<void> decode_segment(const Segment& seg, const std::vector<ActorId>& actors,
                            const AnchorGuide& guide, std::vector<std::uint64_t>& seq,
                            detail::History& out) {
  SegmentReader r(seg, actors, guide);
  ZARN_TRY(r.open());
  for (std::size_t i = seg.first; i < seg.first + seg.count; ++i) ZARN_TRY(r.change(i, seq, out));
  return r.close();
}

Result<void> decode_history(const Segments& segments, const LazyHistory& lazy,
                            const std::vector<ActorId>& actors, const AnchorGuide& guide,
                            detail::History& out) {
  std::vector<std::uint64_t> seq(actors.size(), 0);
  std::size_t next = 0;
  for (const auto& seg : segments) {
    if (next >= lazy.count) break;
    if (seg->first != next) return history_fail("segments out of order");
    ZARN_TRY(decode_segment(*seg, actors, guide, seq, out));
    next += seg->count;
  }
  if (next != lazy.count) return history_fail("segments do not cover the history");
  for (const auto& [idx, hash] : lazy.heads) {
    if (out.hash(idx) != hash) return history_fail("heads do not match the changes");
  }
  return {};
}

}  // namespace zarn::crdt::detail
