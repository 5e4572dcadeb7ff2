#pragma once

// The committed changes of a document in a compact form: per change its hash
// and a record of varints followed by its body bytes, records packed into
// blocks. A full block is compressed (zstd at its fastest level: a block is
// sealed every few hundred changes, and a save reads them all back; a change
// too large for a block is sealed in a block of its own as it is added); the two
// blocks read last are kept whole (the block just sealed among them: the
// newest changes are read most). A change's canonical bytes are rebuilt on demand (header from the
// record, then the stored body).

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/fatal.hpp"
#include "change.hpp"

namespace zarn::crdt::detail {

struct ChangeMeta {
  std::uint64_t start_op = 0;
  std::int64_t time = 0;
  std::uint32_t actor = 0;  // author (document actor index)
  std::uint32_t seq = 0;
  std::uint32_t ndeps = 0;
  std::uint32_t nactors = 0;  // other actors (document indices)
};

// A change's dependencies (change indices) or other actors (document actor
// indices), read from its record; a few are held inline.
class Ids {
 public:
  void push_back(std::uint32_t v) {
    if (n_ < kInline && more_.empty()) {
      in_[n_++] = v;
      return;
    }
    if (more_.empty()) more_.assign(in_, in_ + n_);
    more_.push_back(v);
    ++n_;
  }
  const std::uint32_t* data() const { return more_.empty() ? in_ : more_.data(); }
  const std::uint32_t* begin() const { return data(); }
  const std::uint32_t* end() const { return data() + n_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::uint32_t operator[](std::size_t i) const { return data()[i]; }
  operator std::span<const std::uint32_t>() const { return {data(), n_}; }

 private:
  static constexpr std::size_t kInline = 4;
  std::uint32_t in_[kInline] = {};
  std::size_t n_ = 0;
  std::vector<std::uint32_t> more_;
};

template <class T, std::size_t kChunk>
class ChunkedVector {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  void push_back(const T& v) {
    if (n_ % kChunk == 0) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(v);
    ++n_;
  }
  // Keeps the first `n` elements.
  void truncate(std::size_t n) {
    if (n >= n_) return;
    chunks_.resize((n + kChunk - 1) / kChunk);
    if (n % kChunk != 0) chunks_.back().resize(n % kChunk);
    n_ = n;
  }

 private:
  std::vector<std::vector<T>> chunks_;
  std::size_t n_ = 0;
};

// Change indices are global. A history may start at `base()`: the changes
// before it are kept elsewhere (a loaded document decodes them on first use)
// and must not be asked for here.
class History {
 public:
  explicit History(std::size_t base = 0) : base_(base) {}

  std::size_t base() const { return base_; }
  std::size_t size() const { return base_ + offsets_.size(); }
  const ChangeHash& hash(std::uint32_t i) const { return hashes_[i - base_]; }
  ChangeMeta meta(std::uint32_t i) const {
    ChangeMeta m;
    read(i, m, nullptr, nullptr);
    return m;
  }
  Ids deps(std::uint32_t i) const {
    ChangeMeta m;
    Ids d;
    read(i, m, &d, nullptr);
    return d;
  }
  Ids extra_actors(std::uint32_t i) const {
    ChangeMeta m;
    Ids a;
    read(i, m, nullptr, &a);
    return a;
  }
  // Everything a change's record holds, read at once.
  struct Record {
    ChangeMeta meta;
    Ids deps;
    Ids extra_actors;
    std::span<const std::uint8_t> body;  // as body()
  };
  Record record(std::uint32_t i) const {
    Record r;
    r.body = read(i, r.meta, &r.deps, &r.extra_actors);
    return r;
  }
  // Bytes of the records of changes [first, last), counted by whole blocks
  // (an upper bound): what encoding them takes room for.
  std::size_t record_bytes(std::uint32_t first, std::uint32_t last) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < blocks_.size() && blocks_[i].first < last; ++i) {
      const std::size_t end = i + 1 < blocks_.size() ? blocks_[i + 1].first : size();
      if (end <= first) continue;
      n += blocks_[i].packed.empty() ? blocks_[i].bytes.size() : blocks_[i].raw_size;
    }
    return n;
  }
  // Reads records with a block of its own at hand rather than the history's:
  // readers on several threads may share a history that nothing grows or
  // reads otherwise meanwhile. A body stays valid until this reader's next
  // read.
  class Reader {
   public:
    explicit Reader(const History& h) : h_(h) {}
    Record record(std::uint32_t i) {
      Record r;
      // Records are read in order: most are in the block of the one before.
      const auto& blocks = h_.blocks_;
      if (at_ >= blocks.size() || i < blocks[at_].first ||
          (at_ + 1 < blocks.size() && i >= blocks[at_ + 1].first)) {
        at_ = h_.block_of(i);
      }
      const std::size_t bi = at_;
      const Block& b = h_.blocks_[bi];
      const std::uint8_t* p = b.bytes.data();
      // A block the history holds inflated (the last sealed or read) is
      // read there: nothing changes it while readers share the history.
      if (!b.packed.empty()) p = h_.inflated(bi);
      if (!b.packed.empty() && !p) {
        if (bi != block_) {
          raw_.resize(b.raw_size);
          if (!unpack_block(b.packed, raw_)) {
            zarn::fatal("crdt", "a block of the history does not decompress");
          }
          block_ = bi;
        }
        p = raw_.data();
      }
      r.body = parse(i, b, p + h_.offsets_[i - h_.base_], r.meta, &r.deps, &r.extra_actors);
      return r;
    }

   private:
    const History& h_;
    std::size_t at_ = static_cast<std::size_t>(-1);     // the block of the last record read
    std::size_t block_ = static_cast<std::size_t>(-1);  // the block unpacked in raw_
    std::vector<std::uint8_t> raw_;
  };

  // A body stays valid until the history is next read or grown.
  std::span<const std::uint8_t> body(std::uint32_t i) const {
    ChangeMeta m;
    return read(i, m, nullptr, nullptr);
  }

  // The hash index is built on the first lookup: making and loading
  // changes never needs it.
  std::optional<std::uint32_t> find(const ChangeHash& h) const {
    if (slots_.empty()) {
      if (offsets_.empty()) return std::nullopt;
      rehash(64);
    }
    std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = tag_of(h);
    for (std::size_t s = slot_of(h) & mask;; s = (s + 1) & mask) {
      const std::uint64_t v = slots_[s];
      if (v == kEmptySlot) return std::nullopt;
      // The tag tells most other changes apart without reading their hash.
      const auto idx = static_cast<std::uint32_t>(v);
      if ((v & ~std::uint64_t{0xffffffffu}) == tag && hashes_[idx] == h) {
        return static_cast<std::uint32_t>(idx + base_);
      }
    }
  }
  bool contains(const ChangeHash& h) const { return find(h).has_value(); }

  // `m`'s ndeps and nactors are taken from the spans.
  std::uint32_t add(const ChangeHash& h, const ChangeMeta& m, std::span<const std::uint32_t> deps,
                    std::span<const std::uint32_t> extra_actors,
                    std::span<const std::uint8_t> body) {
    auto local = static_cast<std::uint32_t>(offsets_.size());
    auto idx = static_cast<std::uint32_t>(local + base_);
    std::vector<std::uint8_t>& rec = scratch_;
    rec.clear();
    bool fresh = blocks_.empty();
    const Block* last = fresh ? nullptr : &blocks_.back();
    std::uint64_t seq0 = fresh ? m.seq : last->seq;
    std::uint64_t start0 = fresh ? m.start_op : last->start_op;
    std::int64_t time0 = fresh ? m.time : last->time;
    // Written through a pointer into room for the longest record.
    auto encode = [&] {
      rec.resize(10 * (7 + deps.size() + extra_actors.size()));
      std::uint8_t* p = rec.data();
      auto svar = [&p](std::int64_t v) { p = codec::put_uvar(p, codec::zigzag(v)); };
      p = codec::put_uvar(p, m.actor);
      svar(static_cast<std::int64_t>(m.seq - seq0));
      svar(static_cast<std::int64_t>(m.start_op - start0));
      svar(static_cast<std::int64_t>(static_cast<std::uint64_t>(m.time) -
                                     static_cast<std::uint64_t>(time0)));
      p = codec::put_uvar(p, deps.size());
      for (auto d : deps) p = codec::put_uvar(p, idx - d);
      p = codec::put_uvar(p, extra_actors.size());
      for (auto a : extra_actors) p = codec::put_uvar(p, a);
      p = codec::put_uvar(p, body.size());
      rec.resize(static_cast<std::size_t>(p - rec.data()));
    };
    encode();
    if (fresh || last->bytes.size() > 0xffff ||
        last->bytes.capacity() - last->bytes.size() < rec.size() + body.size()) {
      // A new block, its bases this change's values; a block's bytes are
      // reserved once, so what it holds never moves while it is open.
      if (!fresh && !last->sealed) seal(blocks_.size() - 1);
      Block& b = blocks_.emplace_back();
      b.first = idx;
      b.seq = seq0 = m.seq;
      b.start_op = start0 = m.start_op;
      b.time = time0 = m.time;
      encode();
      b.bytes.reserve(std::max(kBlockBytes, rec.size() + body.size()));
    }
    Block& b = blocks_.back();
    offsets_.push_back(static_cast<std::uint16_t>(b.bytes.size()));
    b.bytes.insert(b.bytes.end(), rec.begin(), rec.end());
    b.bytes.insert(b.bytes.end(), body.begin(), body.end());
    // A record larger than a block has one of its own, which takes no more:
    // it is sealed now, with the change that made it, so that the next
    // change (a small one, as a rule) does not pay for compressing it.
    if (b.bytes.size() > kBlockBytes) seal(blocks_.size() - 1);
    hashes_.push_back(h);
    if (!slots_.empty()) {
      if ((offsets_.size() + 1) * 2 > slots_.size()) {
        rehash(slots_.size() * 2);
      } else {
        place(local);
      }
    }
    return idx;
  }

  // Where the history ends now, to go back to with truncate(): a batch of
  // received changes is recorded as it is checked and taken back when one
  // of them is refused.
  struct Mark {
    std::size_t changes = 0;
    std::size_t blocks = 0;
    std::size_t last_bytes = 0;  // of the last block's records
    bool last_sealed = true;
  };
  Mark mark() const {
    Mark m{offsets_.size(), blocks_.size(), 0, true};
    if (!blocks_.empty()) {
      m.last_sealed = blocks_.back().sealed;
      if (!m.last_sealed) m.last_bytes = blocks_.back().bytes.size();
    }
    return m;
  }
  // Drops the changes added since `m` was taken: the history is then as it
  // was, its last block open again if it was.
  void truncate(const Mark& m) {
    if (offsets_.size() == m.changes) return;
    blocks_.resize(m.blocks);
    for (auto& c : cache_) {
      if (c.block != static_cast<std::size_t>(-1) && c.block + 1 >= m.blocks) {
        c.block = static_cast<std::size_t>(-1);
      }
    }
    if (!blocks_.empty() && !m.last_sealed) {
      Block& b = blocks_.back();
      if (!b.packed.empty()) {
        std::vector<std::uint8_t> raw(b.raw_size);
        if (!unpack_block(b.packed, raw)) {
          zarn::fatal("crdt", "a block of the history does not decompress");
        }
        b.bytes = std::move(raw);
        b.packed = {};
        b.raw_size = 0;
      }
      b.bytes.resize(m.last_bytes);
      b.bytes.reserve(kBlockBytes);
      b.sealed = false;
    }
    // A few changes leave the hash index one by one; after many it is
    // built again when next asked.
    const std::size_t gone = offsets_.size() - m.changes;
    if (gone * 4 < offsets_.size()) {
      for (std::size_t i = offsets_.size(); i-- > m.changes;)
        unplace(static_cast<std::uint32_t>(i));
    } else {
      slots_.clear();
    }
    offsets_.truncate(m.changes);
    hashes_.truncate(m.changes);
  }

  // The change's canonical bytes; `dep_hash` gives the hash of a change by
  // index (dependencies may lie before base()).
  template <class DepHash>
  void encode(std::uint32_t i, const std::vector<ActorId>& actors, const DepHash& dep_hash,
              std::vector<std::uint8_t>& out) const {
    auto [m, deps, extra, b] = record(i);
    std::vector<ActorId> table;
    table.reserve(1 + m.nactors);
    table.push_back(actors[m.actor]);
    for (auto a : extra) table.push_back(actors[a]);
    std::vector<ChangeHash> dh;
    dh.reserve(m.ndeps);
    for (auto d : deps) dh.push_back(dep_hash(d));
    std::sort(dh.begin(), dh.end());
    encode_header(out, table, m.seq, m.start_op, m.time, dh);
    out.insert(out.end(), b.begin(), b.end());
  }

 private:
  static constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};
  // Offsets within a block fit 16 bits; a larger record gets a block of its own.
  static constexpr std::size_t kBlockBytes = 32 * 1024;

  struct Block {
    std::vector<std::uint8_t> bytes;   // the records, unless compressed
    std::vector<std::uint8_t> packed;  // the records compressed, once sealed
    std::uint32_t raw_size = 0;        // of the records, once compressed
    bool sealed = false;               // takes no more records (compressed or not)
    std::uint32_t first = 0;           // the first change's index
    // The first change's values; records hold differences from them.
    std::uint64_t seq = 0;
    std::uint64_t start_op = 0;
    std::int64_t time = 0;
  };

  // Reads change i's record: its meta, dependencies and actors (when asked
  // for); returns its body.
  std::span<const std::uint8_t> read(std::uint32_t i, ChangeMeta& m, Ids* deps, Ids* extra) const {
    const std::size_t bi = block_of(i);
    return parse(i, blocks_[bi], records(bi) + offsets_[i - base_], m, deps, extra);
  }
  std::size_t block_of(std::uint32_t i) const {
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), i,
                               [](std::uint32_t v, const Block& b) { return v < b.first; });
    return static_cast<std::size_t>(it - 1 - blocks_.begin());
  }
  // Reads change i's record at `p` in block `b`.
  static std::span<const std::uint8_t> parse(std::uint32_t i, const Block& b, const std::uint8_t* p,
                                             ChangeMeta& m, Ids* deps, Ids* extra) {
    auto uvar = [&p] {
      std::uint64_t v = 0;
      for (int shift = 0;; shift += 7) {
        std::uint8_t byte = *p++;
        v |= std::uint64_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) return v;
      }
    };
    auto svar = [&uvar] { return codec::unzigzag(uvar()); };
    m.actor = static_cast<std::uint32_t>(uvar());
    m.seq = static_cast<std::uint32_t>(b.seq + static_cast<std::uint64_t>(svar()));
    m.start_op = b.start_op + static_cast<std::uint64_t>(svar());
    m.time = static_cast<std::int64_t>(static_cast<std::uint64_t>(b.time) +
                                       static_cast<std::uint64_t>(svar()));
    m.ndeps = static_cast<std::uint32_t>(uvar());
    for (std::uint32_t k = 0; k < m.ndeps; ++k) {
      auto d = static_cast<std::uint32_t>(i - uvar());
      if (deps) deps->push_back(d);
    }
    m.nactors = static_cast<std::uint32_t>(uvar());
    for (std::uint32_t k = 0; k < m.nactors; ++k) {
      auto a = static_cast<std::uint32_t>(uvar());
      if (extra) extra->push_back(a);
    }
    auto len = static_cast<std::size_t>(uvar());
    return {p, len};
  }

  // Compresses a full block when that saves room; its records stay at hand.
  void seal(std::size_t bi) {
    Block& b = blocks_[bi];
    b.sealed = true;
    std::span<const std::uint8_t> packed;
    if (!pack_block(b.bytes, packed) || packed.size() + packed.size() / 8 >= b.bytes.size()) {
      b.bytes.shrink_to_fit();
      return;
    }
    b.packed.assign(packed.begin(), packed.end());
    b.raw_size = static_cast<std::uint32_t>(b.bytes.size());
    Inflated& c = cache_[victim_];
    victim_ ^= 1;
    c.block = bi;
    c.raw = std::move(b.bytes);
    b.bytes = {};
  }
  // Compresses `in` into a buffer kept by the thread, with a context kept by
  // the thread too: a block sealed every few hundred changes then costs its
  // compression only, not setting up and clearing a fresh context.
  static bool pack_block(std::span<const std::uint8_t> in, std::span<const std::uint8_t>& out) {
    // The buffer is left uninitialized: of a large block's room only what
    // the compressed bytes take is ever touched.
    struct Packer {
      ZSTD_CCtx* z = ZSTD_createCCtx();
      std::unique_ptr<std::uint8_t[]> buf;
      std::size_t size = 0;
      ~Packer() { ZSTD_freeCCtx(z); }
    };
    thread_local Packer p;
    if (!p.z) return false;
    const std::size_t bound = ZSTD_compressBound(in.size());
    if (p.size < bound) {
      p.buf = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
      p.size = bound;
    }
    const std::size_t n = ZSTD_compressCCtx(p.z, p.buf.get(), bound, in.data(), in.size(), 1);
    if (ZSTD_isError(n)) return false;
    out = std::span<const std::uint8_t>(p.buf.get(), n);
    return true;
  }
  // Decompresses a sealed block into `out` (its records' size).
  static bool unpack_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    struct Unpacker {
      ZSTD_DCtx* z = ZSTD_createDCtx();
      ~Unpacker() { ZSTD_freeDCtx(z); }
    };
    thread_local Unpacker u;
    if (!u.z) return false;
    const std::size_t n = ZSTD_decompressDCtx(u.z, out.data(), out.size(), in.data(), in.size());
    return !ZSTD_isError(n) && n == out.size();
  }
  // A sealed block's records where they are kept inflated, or null.
  const std::uint8_t* inflated(std::size_t bi) const {
    for (const auto& c : cache_) {
      if (c.block == bi) return c.raw.data();
    }
    return nullptr;
  }
  const std::uint8_t* records(std::size_t bi) const {
    const Block& b = blocks_[bi];
    if (b.packed.empty()) return b.bytes.data();
    for (const auto& c : cache_) {
      if (c.block == bi) return c.raw.data();
    }
    Inflated& c = cache_[victim_];
    victim_ ^= 1;
    c.block = bi;
    c.raw.resize(b.raw_size);
    if (!unpack_block(b.packed, c.raw)) {
      zarn::fatal("crdt", "a block of the history does not decompress");
    }
    return c.raw.data();
  }

  static std::size_t slot_of(const ChangeHash& h) {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
  // A slot holds a change's index in its low half and 32 more bits of its
  // hash in its high half.
  static std::uint64_t tag_of(const ChangeHash& h) {
    std::uint32_t v;
    std::memcpy(&v, h.data() + 8, sizeof v);
    return std::uint64_t{v} << 32;
  }
  void place(std::uint32_t idx) const {
    std::size_t mask = slots_.size() - 1;
    const ChangeHash& h = hashes_[idx];
    std::size_t s = slot_of(h) & mask;
    while (slots_[s] != kEmptySlot) s = (s + 1) & mask;
    slots_[s] = tag_of(h) | idx;
  }
  // Takes a change out of the index, moving back the entries after it that
  // may then sit nearer their slot.
  void unplace(std::uint32_t idx) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t v = tag_of(hashes_[idx]) | idx;
    std::size_t hole = slot_of(hashes_[idx]) & mask;
    while (slots_[hole] != v) {
      if (slots_[hole] == kEmptySlot) return;
      hole = (hole + 1) & mask;
    }
    for (std::size_t j = (hole + 1) & mask; slots_[j] != kEmptySlot; j = (j + 1) & mask) {
      const std::size_t home = slot_of(hashes_[static_cast<std::uint32_t>(slots_[j])]) & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = kEmptySlot;
  }
  void rehash(std::size_t n) const {
    while (n < (offsets_.size() + 1) * 2) n *= 2;
    slots_.assign(n, kEmptySlot);
    for (std::uint32_t i = 0; i < offsets_.size(); ++i) place(i);
  }

  struct Inflated {
    std::size_t block = static_cast<std::size_t>(-1);
    std::vector<std::uint8_t> raw;
  };

  std::vector<Block> blocks_;
  mutable std::array<Inflated, 2> cache_;
  mutable std::size_t victim_ = 0;
  ChunkedVector<std::uint16_t, 16384> offsets_;  // each change's record in its block
  ChunkedVector<ChangeHash, 4096> hashes_;
  std::vector<std::uint8_t> scratch_;
  std::size_t base_ = 0;
  mutable std::vector<std::uint64_t> slots_;
};

}  // namespace zarn::crdt::detail
