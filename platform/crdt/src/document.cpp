#include "crdt/document.hpp"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/fatal.hpp"
#include "change.hpp"
#include "codec.hpp"
#include "history.hpp"
#include "listseq.hpp"
#include "textseq.hpp"

namespace zarn::crdt {

using detail::DecodedChange;
using detail::DelRun;
using detail::Op;
using detail::OpId;
using detail::OpType;

std::string DocError::to_string() const {
  std::string s;
  switch (code) {
    case DocErrorCode::unknown_object:
      s = "unknown object";
      break;
    case DocErrorCode::wrong_kind:
      s = "wrong object kind";
      break;
    case DocErrorCode::index_out_of_range:
      s = "index out of range";
      break;
    case DocErrorCode::invalid_utf8:
      s = "invalid UTF-8";
      break;
    case DocErrorCode::refused:
      s = "write refused";
      break;
    case DocErrorCode::corrupt:
      s = "corrupt document data";
      break;
    case DocErrorCode::io:
      s = "input/output error";
      break;
    case DocErrorCode::unsupported_version:
      s = "unsupported version";
      break;
  }
  if (!detail.empty()) s += ": " + detail;
  return s;
}

namespace {

struct IdHash {
  std::size_t operator()(ObjId id) const {
    return static_cast<std::size_t>((id.counter * 0x9E3779B97F4A7C15ull) ^
                                    (id.actor * 0xC2B2AE3Dull));
  }
};
struct ChangeHashHash {
  std::size_t operator()(const ChangeHash& h) const {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

ActorId random_actor() {
  ActorId a{};
  std::size_t got = 0;
  while (got < a.size()) {
    ssize_t n = getrandom(a.data() + got, a.size() - got, 0);
    if (n <= 0) zarn::fatal("crdt", "no random bytes for an actor id");
    got += static_cast<std::size_t>(n);
  }
  return a;
}

DocError err(DocErrorCode code, std::string detail = {}) {
  return DocError{code, std::move(detail)};
}

const char* kind_name(ObjKind k) {
  switch (k) {
    case ObjKind::map:
      return "map";
    case ObjKind::list:
      return "list";
    case ObjKind::text:
      return "text";
  }
  return "?";
}

bool scalar_utf8_ok(const Scalar& s) {
  const auto* str = s.get_if<std::string>();
  return !str || codec::valid_utf8(*str);
}

struct Entry {
  OpId id;
  Value v;
};

// A map's keys in ascending byte order, each with its current values
// (concurrent writes kept; greatest id first).
class FlatMap {
 public:
  using Slot = std::pair<std::string, std::vector<Entry>>;
  using iterator = std::vector<Slot>::iterator;
  using const_iterator = std::vector<Slot>::const_iterator;

  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  std::size_t size() const { return v_.size(); }

  iterator find(std::string_view key) {
    auto it = lower(key);
    return it != v_.end() && it->first == key ? it : v_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = std::lower_bound(v_.begin(), v_.end(), key,
                               [](const Slot& a, std::string_view k) { return a.first < k; });
    return it != v_.end() && it->first == key ? it : v_.end();
  }
  std::pair<iterator, bool> emplace(std::string_view key, std::vector<Entry> entries) {
    auto it = lower(key);
    if (it != v_.end() && it->first == key) return {it, false};
    return {v_.emplace(it, std::string(key), std::move(entries)), true};
  }
  // Appends a key greater than every key present (building from a snapshot).
  bool append(std::string key, std::vector<Entry> entries) {
    if (!v_.empty() && !(v_.back().first < key)) return false;
    v_.emplace_back(std::move(key), std::move(entries));
    return true;
  }
  void erase(iterator it) { v_.erase(it); }

 private:
  iterator lower(std::string_view key) {
    return std::lower_bound(v_.begin(), v_.end(), key,
                            [](const Slot& a, std::string_view k) { return a.first < k; });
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
      if (sl.id == id) return sl.idx;
    }
  }
  void insert(ObjId id, std::uint32_t idx) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(id, idx);
    ++count_;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  struct Slot {
    ObjId id;
    std::uint32_t idx = kEmpty;
  };
  static std::size_t hash(ObjId id) {
    std::uint64_t h = id.counter * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{id.actor} << 32);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  void place(ObjId id, std::uint32_t idx) {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(id) & mask;
    while (slots_[s].idx != kEmpty) s = (s + 1) & mask;
    slots_[s] = Slot{id, idx};
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    for (const auto& sl : old) {
      if (sl.idx != kEmpty) place(sl.id, sl.idx);
    }
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

constexpr std::uint8_t kMagic[4] = {'Z', 'C', 'R', 'D'};
constexpr std::uint8_t kSaveVersion = 2;

}  // namespace

namespace {

// Columns of the saved form. Each holds varints (or raw bytes) of one kind of
// field, so that similar values sit together and compress well.
enum Col : std::uint8_t {
  c_actor,     // change author
  c_nextra,    // number of the change's other actors
  c_extra,     // those actors
  c_start,     // first op counter, as a delta from the previous change's
  c_time,      // time, as a delta
  c_ndeps,     // number of dependencies
  c_deps,      // dependency, as (this change's index - its index)
  c_nops,      // number of ops
  o_type,      // op type
  o_obj,       // object counter delta
  o_obj_act,   // object actor (change-local), when not the root
  o_key,       // key length (bytes in o_str)
  o_npred,     // number of predecessors
  o_pred,      // predecessor counter, as (op counter - it)
  o_pred_act,  // predecessor actor
  o_ref,       // anchor / element counter, as (op counter - it)
  o_ref_act,   // anchor actor, when not the start
  o_val,       // scalar tags and numbers
  o_str,       // key and string bytes
  o_kind,      // kind of a new object
  o_tlen,      // spliced text length in bytes
  o_text,      // spliced text
  o_ndels,     // deletion runs per splice
  o_del,       // run start counter, as (op counter - it)
  o_del_act,   // run start actor
  o_del_len,   // run length
  s_obj,       // objects: ids and kinds
  s_body,      // map entries and list elements
  s_run,       // text runs
  s_text,      // visible text
  w_changes,   // changes waiting for their dependencies
  m_meta,      // heads, per-actor sequence and op counters, for a lazy history
  n_cols,
};

constexpr std::uint8_t kStrTag = 8;  // the scalar tag of a string (see change.cpp)
constexpr std::uint8_t kObjRefTag = 9;
constexpr std::uint64_t kMaxRaw = std::uint64_t{1} << 32;

using Cols = std::array<std::vector<std::uint8_t>, n_cols>;

void put_value(std::vector<std::uint8_t>& out, const Value& v) {
  if (const auto* r = std::get_if<ObjRef>(&v)) {
    out.push_back(kObjRefTag);
    out.push_back(static_cast<std::uint8_t>(r->kind));
    codec::put_uvar(out, r->id.counter);
    codec::put_uvar(out, r->id.actor);
  } else {
    detail::put_scalar(out, std::get<Scalar>(v));
  }
}

void put_scalar_cols(Cols& c, const Scalar& s) {
  if (const auto* str = s.get_if<std::string>()) {
    c[o_val].push_back(kStrTag);
    codec::put_uvar(c[o_val], str->size());
    c[o_str].insert(c[o_str].end(), str->begin(), str->end());
  } else {
    detail::put_scalar(c[o_val], s);
  }
}

struct LazyHistory {
  std::vector<std::uint8_t> packed;  // the history columns, compressed
  std::size_t raw_len = 0;
  std::size_t count = 0;
  std::vector<std::pair<std::uint32_t, ChangeHash>> heads;
  std::vector<std::uint64_t> seq;  // per actor, at load
};

}  // namespace

namespace {
// Rebuilds the history of a saved document from its columns: each change's
// canonical bytes and hash.
Result<void> decode_history(const LazyHistory& lazy, const std::vector<ActorId>& actors,
                            detail::History& out) {
  auto fail = [](std::string what) {
    return std::unexpected(err(DocErrorCode::corrupt, "saved history: " + std::move(what)));
  };
  std::vector<std::uint8_t> raw(lazy.raw_len);
  {
    uLongf got = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &got, lazy.packed.data(), static_cast<uLong>(lazy.packed.size())) !=
            Z_OK ||
        got != raw.size()) {
      return fail("does not decompress");
    }
  }
  std::array<codec::Reader, s_obj> c;
  {
    codec::Reader r(raw);
    for (auto& col : c) col = codec::Reader(r.bytes(r.count(1)));
    if (r.failed() || !r.at_end()) return fail("bad column table");
  }
  const std::size_t nchanges = lazy.count;
  std::vector<std::uint64_t> seq(actors.size(), 0);
  auto cnt = [&raw](codec::Reader& rd) {
    std::uint64_t n = rd.uvar();
    if (n > raw.size()) {
      rd.fail();
      return std::size_t{0};
    }
    return static_cast<std::size_t>(n);
  };
  auto str_of = [](codec::Reader& rd, std::uint64_t n) {
    auto b = rd.bytes(n > rd.remaining() ? rd.remaining() + 1 : static_cast<std::size_t>(n));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  {
    std::uint64_t prev_start = 0;
    std::int64_t prev_time = 0;
    std::uint64_t prev_obj = 0;
    std::uint64_t prev_del = 0;
    std::vector<Op> ops;
    std::vector<std::uint32_t> extra, deps;
    std::vector<ActorId> table;
    std::vector<ChangeHash> dep_hashes;
    std::vector<std::uint8_t> scratch;
    for (std::size_t i = 0; i < nchanges; ++i) {
      detail::ChangeMeta m;
      std::uint64_t actor = c[c_actor].uvar();
      if (actor >= actors.size()) return fail("bad change author");
      m.actor = static_cast<std::uint32_t>(actor);
      std::size_t next = cnt(c[c_nextra]);
      extra.clear();
      table.clear();
      table.push_back(actors[m.actor]);
      for (std::size_t k = 0; k < next; ++k) {
        std::uint64_t a = c[c_extra].uvar();
        if (a >= actors.size()) return fail("bad change actor");
        extra.push_back(static_cast<std::uint32_t>(a));
        table.push_back(actors[a]);
      }
      m.start_op = prev_start + static_cast<std::uint64_t>(c[c_start].svar());
      prev_start = m.start_op;
      m.time = prev_time + c[c_time].svar();
      prev_time = m.time;
      m.seq = static_cast<std::uint32_t>(++seq[m.actor]);
      std::size_t ndeps = cnt(c[c_ndeps]);
      deps.clear();
      dep_hashes.clear();
      for (std::size_t k = 0; k < ndeps; ++k) {
        std::uint64_t back = c[c_deps].uvar();
        if (back == 0 || back > i) return fail("bad dependency");
        deps.push_back(static_cast<std::uint32_t>(i - back));
        dep_hashes.push_back(out.hash(deps.back()));
      }
      std::sort(dep_hashes.begin(), dep_hashes.end());
      std::size_t nops = cnt(c[c_nops]);
      ops.clear();
      std::uint64_t counter = m.start_op;
      std::size_t table_size = table.size();
      auto actor_ok = [&](std::uint64_t a) { return a < table_size; };
      for (std::size_t k = 0; k < nops; ++k) {
        Op op;
        std::uint8_t t = c[o_type].u8();
        if (t < 1 || t > static_cast<std::uint8_t>(OpType::splice)) return fail("bad op");
        op.type = static_cast<OpType>(t);
        op.obj.counter = prev_obj + static_cast<std::uint64_t>(c[o_obj].svar());
        prev_obj = op.obj.counter;
        if (op.obj.counter != 0) {
          auto a = c[o_obj_act].uvar();
          if (!actor_ok(a)) return fail("bad op");
          op.obj.actor = static_cast<std::uint32_t>(a);
        }
        bool map_op =
            op.type == OpType::put || op.type == OpType::put_obj || op.type == OpType::del_key;
        if (map_op) {
          op.key = str_of(c[o_str], c[o_key].uvar());
          std::size_t np = cnt(c[o_npred]);
          for (std::size_t p = 0; p < np; ++p) {
            OpId id{counter - static_cast<std::uint64_t>(c[o_pred].svar()), 0};
            auto a = c[o_pred_act].uvar();
            if (!actor_ok(a)) return fail("bad op");
            id.actor = static_cast<std::uint32_t>(a);
            op.pred.push_back(id);
          }
        } else if (op.type != OpType::splice || c[o_tlen].peek_uvar() != 0) {
          op.ref.counter = counter - 1 - static_cast<std::uint64_t>(c[o_ref].svar());
          if (op.ref.counter != 0) {
            auto a = c[o_ref_act].uvar();
            if (!actor_ok(a)) return fail("bad op");
            op.ref.actor = static_cast<std::uint32_t>(a);
          }
        }
        switch (op.type) {
          case OpType::put:
          case OpType::insert:
          case OpType::set_at:
            // A string keeps its length in o_val and its bytes in o_str.
            if (c[o_val].peek_u8() == kStrTag) {
              c[o_val].u8();
              auto s = str_of(c[o_str], c[o_val].uvar());
              if (!codec::valid_utf8(s)) return fail("bad text");
              op.value = Scalar::str(std::move(s));
              break;
            }
            if (!detail::get_scalar(c[o_val], op.value)) return fail("bad value");
            break;
          case OpType::put_obj:
          case OpType::insert_obj: {
            auto kind = c[o_kind].u8();
            if (kind > 2) return fail("bad kind");
            op.kind = static_cast<ObjKind>(kind);
            break;
          }
          case OpType::splice: {
            op.text = str_of(c[o_text], c[o_tlen].uvar());
            op.text_len = static_cast<std::uint32_t>(codec::count_code_points(op.text));
            std::size_t nd = cnt(c[o_ndels]);
            for (std::size_t d = 0; d < nd; ++d) {
              DelRun run;
              run.start.counter = prev_del + static_cast<std::uint64_t>(c[o_del].svar());
              prev_del = run.start.counter;
              auto a = c[o_del_act].uvar();
              if (!actor_ok(a)) return fail("bad op");
              run.start.actor = static_cast<std::uint32_t>(a);
              run.len = static_cast<std::uint32_t>(c[o_del_len].uvar());
              op.dels.push_back(run);
            }
            break;
          }
          case OpType::del_key:
          case OpType::del_at:
            break;
        }
        counter += op.width();
        ops.push_back(std::move(op));
      }
      scratch.clear();
      detail::encode_header(scratch, table, m.seq, m.start_op, m.time, dep_hashes);
      std::size_t body_pos = scratch.size();
      detail::encode_body(scratch, ops);
      out.add(codec::sha256(scratch), m, deps, extra, std::span(scratch).subspan(body_pos));
    }
    for (auto& col : c) {
      if (col.failed()) return fail("truncated");
    }
  }

  for (auto& col : c) {
    if (!col.at_end()) return fail("trailing data");
  }
  for (const auto& [idx, hash] : lazy.heads) {
    if (out.hash(idx) != hash) return fail("heads do not match the changes");
  }
  return {};
}

}  // namespace

struct Document::Impl {
  std::vector<ActorId> actors;
  std::map<ActorId, std::uint32_t> actor_index;
  std::uint32_t self = 0;
  std::uint64_t max_op = 0;

  std::deque<Obj> objs;
  ObjIndex obj_index;

  // The history; after a load its changes are decoded on first use, until
  // then `lazy` holds them (and the hashes of the heads).
  mutable detail::History history;
  mutable std::shared_ptr<const LazyHistory> lazy;
  std::vector<std::uint32_t> heads;
  std::vector<std::uint64_t> actor_seq;     // last sequence number applied, per actor
  std::vector<std::uint64_t> actor_end_op;  // end of the last change's op ids, per actor

  std::vector<Op> pending;
  std::uint64_t pending_start = 0;
  std::vector<std::uint8_t> scratch;
  std::vector<DecodedChange> waiting;
  std::uint64_t op_count = 0;
  WriteFilter filter;
  std::uint64_t serial = next_serial();

  explicit Impl(const ActorId& actor) {
    self = intern(actor);
    objs.push_back(Obj{});
    obj_index.insert(ObjId::root(), 0);
  }

  std::uint32_t intern(const ActorId& a) {
    auto [it, fresh] = actor_index.try_emplace(a, static_cast<std::uint32_t>(actors.size()));
    if (fresh) {
      actors.push_back(a);
      actor_seq.push_back(0);
      actor_end_op.push_back(0);
    }
    return it->second;
  }

  bool greater(OpId a, OpId b) const {
    if (a.counter != b.counter) return a.counter > b.counter;
    return actors[a.actor] > actors[b.actor];
  }

  Obj* find(ObjId id) {
    auto i = obj_index.find(id);
    return i ? &objs[*i] : nullptr;
  }
  const Obj* find(ObjId id) const {
    auto i = obj_index.find(id);
    return i ? &objs[*i] : nullptr;
  }

  Result<const Obj*> get_obj(ObjId id, std::initializer_list<ObjKind> kinds) const {
    const Obj* o = find(id);
    if (!o) return std::unexpected(err(DocErrorCode::unknown_object));
    for (auto k : kinds) {
      if (o->kind == k) return o;
    }
    return std::unexpected(
        err(DocErrorCode::wrong_kind, std::string("object is a ") + kind_name(o->kind)));
  }

  std::size_t length_of(const Obj& o) const {
    switch (o.kind) {
      case ObjKind::map:
        return o.map.size();
      case ObjKind::list:
        return o.list.size();
      case ObjKind::text:
        return o.text->size();
    }
    return 0;
  }

  void create_obj(ObjId id, ObjKind kind) {
    obj_index.insert(id, static_cast<std::uint32_t>(objs.size()));
    Obj& o = objs.emplace_back();
    o.id = id;
    o.kind = kind;
    if (kind == ObjKind::text) o.text = Box<detail::TextSeq>(std::make_unique<detail::TextSeq>());
  }

  // --- applying operations (local and remote alike) ----------------------

  void apply_op(const Op& op, OpId id) {
    auto gt = [this](OpId a, OpId b) { return greater(a, b); };
    switch (op.type) {
      case OpType::put:
      case OpType::put_obj:
      case OpType::del_key: {
        Value v;
        if (op.type == OpType::put_obj) {
          create_obj(id, op.kind);
          v = ObjRef{op.kind, id};
        } else {
          v = op.value;
        }
        Obj& o = *find(op.obj);  // create_obj may move objects: look up after it
        auto it = o.map.find(op.key);
        if (it == o.map.end()) {
          if (op.type == OpType::del_key) break;
          it = o.map.emplace(op.key, std::vector<Entry>{}).first;
        }
        auto& entries = it->second;
        std::erase_if(entries, [&](const Entry& e) {
          return std::find(op.pred.begin(), op.pred.end(), e.id) != op.pred.end();
        });
        if (op.type != OpType::del_key) {
          auto pos = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& e) { return greater(id, e.id); });
          entries.insert(pos, Entry{id, std::move(v)});
        }
        if (entries.empty()) o.map.erase(it);
        break;
      }
      case OpType::insert:
      case OpType::insert_obj: {
        Value v;
        if (op.type == OpType::insert_obj) {
          create_obj(id, op.kind);
          v = ObjRef{op.kind, id};
        } else {
          v = op.value;
        }
        find(op.obj)->list.integrate(op.ref, detail::ListElem{id, id, false, std::move(v)}, gt);
        break;
      }
      case OpType::set_at: {
        auto& seq = find(op.obj)->list;
        auto* e = seq.find(op.ref);
        if (greater(id, e->val_id)) {
          e->val_id = id;
          e->v = op.value;
        }
        break;
      }
      case OpType::del_at:
        find(op.obj)->list.remove(op.ref);
        break;
      case OpType::splice: {
        auto& seq = *find(op.obj)->text;
        for (const auto& d : op.dels) {
          for (std::uint32_t k = 0; k < d.len; ++k) {
            seq.delete_remote(OpId{d.start.counter + k, d.start.actor});
          }
        }
        std::u32string cps;
        codec::decode_utf8(op.text, cps);
        seq.insert_remote(op.ref, id, cps, gt);
        break;
      }
    }
  }

  // Checks that a remote change's ops make sense against this document, so
  // that applying them cannot fail half-way.
  Result<void> check_ops(const std::vector<Op>& ops, std::uint64_t start_op,
                         std::uint32_t author) const {
    std::unordered_map<ObjId, ObjKind, IdHash> created;
    std::unordered_set<OpId, IdHash> new_elems;
    auto bad = [](std::string what) {
      return std::unexpected(err(DocErrorCode::corrupt, "change: " + std::move(what)));
    };
    std::uint64_t counter = start_op;
    for (const auto& op : ops) {
      OpId id{counter, author};
      counter += op.width();
      ObjKind kind;
      if (const Obj* o = find(op.obj)) {
        kind = o->kind;
      } else if (auto it = created.find(op.obj); it != created.end()) {
        kind = it->second;
      } else {
        return bad("operation on an unknown object");
      }
      auto elem_known = [&](OpId e) {
        if (new_elems.contains(e)) return true;
        const Obj* o = find(op.obj);
        if (!o) return false;
        return kind == ObjKind::text ? o->text->contains(e) : o->list.contains(e);
      };
      switch (op.type) {
        case OpType::put:
        case OpType::put_obj:
        case OpType::del_key:
          if (kind != ObjKind::map)
            return bad("map operation on a " + std::string(kind_name(kind)));
          for (auto p : op.pred) {
            if (p.counter >= id.counter) return bad("predecessor after its operation");
          }
          break;
        case OpType::insert:
        case OpType::insert_obj:
        case OpType::set_at:
        case OpType::del_at:
          if (kind != ObjKind::list)
            return bad("list operation on a " + std::string(kind_name(kind)));
          if (op.type == OpType::insert || op.type == OpType::insert_obj) {
            if (op.ref.counter >= id.counter) return bad("element inserted before its anchor");
            if (op.ref.counter != 0 && !elem_known(op.ref)) return bad("unknown anchor element");
            new_elems.insert(id);
          } else if (op.ref.counter == 0 || !elem_known(op.ref)) {
            return bad("unknown element");
          }
          break;
        case OpType::splice:
          if (kind != ObjKind::text)
            return bad("text operation on a " + std::string(kind_name(kind)));
          if (op.ref.counter >= id.counter) return bad("text inserted before its anchor");
          if (op.ref.counter != 0 && !elem_known(op.ref)) return bad("unknown anchor character");
          for (const auto& d : op.dels) {
            for (std::uint32_t k = 0; k < d.len; ++k) {
              if (!elem_known(OpId{d.start.counter + k, d.start.actor}))
                return bad("unknown character");
            }
          }
          for (std::uint32_t k = 0; k < op.text_len; ++k)
            new_elems.insert(OpId{id.counter + k, id.actor});
          break;
      }
      if (op.type == OpType::put_obj || op.type == OpType::insert_obj) {
        if (find(id) || created.contains(id)) return bad("object created twice");
        created.emplace(id, op.kind);
      }
    }
    return {};
  }

  // --- local writes --------------------------------------------------------

  Result<void> offer(WriteInfo::Op kind, ObjId target, std::string_view key, std::size_t index) {
    if (filter && !filter(WriteInfo{kind, target, key, index})) {
      return std::unexpected(err(DocErrorCode::refused));
    }
    return {};
  }

  OpId next_id() const { return OpId{max_op + 1, self}; }

  // Records a local op; `applied` when the caller has already made it.
  OpId local(Op op, bool applied = false) {
    if (pending.empty()) pending_start = max_op + 1;
    OpId id{max_op + 1, self};
    max_op += op.width();
    if (!applied) apply_op(op, id);
    pending.push_back(std::move(op));
    ++op_count;
    return id;
  }

  std::vector<OpId> preds(const Obj& o, std::string_view key) const {
    std::vector<OpId> out;
    if (auto it = o.map.find(key); it != o.map.end()) {
      for (const auto& e : it->second) out.push_back(e.id);
    }
    return out;
  }

  // Decodes the history of a loaded document, once.
  Result<void> ensure_history() const {
    if (!lazy) return {};
    detail::History full;
    if (auto ok = decode_history(*lazy, actors, full); !ok) return ok;
    for (auto j = static_cast<std::uint32_t>(history.base()); j < history.size(); ++j) {
      full.add(history.hash(j), history.meta(j), history.deps(j), history.extra_actors(j),
               history.body(j));
    }
    history = std::move(full);
    lazy.reset();
    return {};
  }
  void need_history() const {
    if (auto ok = ensure_history(); !ok) zarn::fatal("crdt", ok.error().to_string());
  }

  const ChangeHash& head_hash(std::uint32_t idx) const {
    if (idx < history.base()) {
      for (const auto& [i, h] : lazy->heads) {
        if (i == idx) return h;
      }
      need_history();
    }
    return history.hash(idx);
  }

  bool lazy_head(std::uint32_t idx) const {
    for (const auto& [i, h] : lazy->heads) {
      if (i == idx) return true;
    }
    return false;
  }

  void encode_change(std::uint32_t i, std::vector<std::uint8_t>& out) const {
    if (lazy && i >= history.base()) {
      // Dependencies before the decoded part must be heads of the loaded
      // history; anything else needs the whole history first.
      for (auto d : history.deps(i)) {
        if (d < history.base() && !lazy_head(d)) {
          need_history();
          break;
        }
      }
    }
    history.encode(
        i, actors, [this](std::uint32_t d) -> const ChangeHash& { return head_hash(d); }, out);
  }

  std::optional<std::uint32_t> find_change(const ChangeHash& h) const {
    if (lazy) {
      for (const auto& [i, hh] : lazy->heads) {
        if (hh == h) return i;
      }
      if (auto i = history.find(h)) return i;
      need_history();
    }
    return history.find(h);
  }

  // Whether a received change is already here; a lazy history is decoded
  // only when the change could be one of its changes.
  bool known(const DecodedChange& c) const {
    if (lazy) {
      auto it = actor_index.find(c.actors[0]);
      if (it != actor_index.end() && it->second < lazy->seq.size() &&
          c.seq <= lazy->seq[it->second]) {
        need_history();
      }
    }
    return history.find(c.hash).has_value();
  }

  // --- history -------------------------------------------------------------

  std::optional<ChangeHash> commit(std::int64_t time) {
    if (pending.empty()) return std::nullopt;
    if (time == 0) time = static_cast<std::int64_t>(std::time(nullptr));
    auto local_ops = detail::localize(self, pending);
    std::vector<ActorId> table;
    for (auto a : local_ops.actors) table.push_back(actors[a]);
    std::vector<ChangeHash> deps;
    for (auto h : heads) deps.push_back(head_hash(h));
    std::sort(deps.begin(), deps.end());
    detail::ChangeMeta m;
    m.actor = self;
    m.seq = static_cast<std::uint32_t>(actor_seq[self] + 1);
    m.start_op = pending_start;
    m.time = time;
    scratch.clear();
    detail::encode_header(scratch, table, m.seq, m.start_op, m.time, deps);
    std::size_t body_pos = scratch.size();
    detail::encode_body(scratch, local_ops.ops);
    auto hash = codec::sha256(scratch);
    auto deps_idx = heads;
    record(hash, m, deps_idx, std::span(local_ops.actors).subspan(1),
           std::span(scratch).subspan(body_pos), max_op + 1);
    pending.clear();
    return hash;
  }

  void record(const ChangeHash& hash, const detail::ChangeMeta& m,
              std::span<const std::uint32_t> deps, std::span<const std::uint32_t> extra_actors,
              std::span<const std::uint8_t> body, std::uint64_t end_op) {
    auto idx = history.add(hash, m, deps, extra_actors, body);
    for (auto d : deps) std::erase(heads, d);
    heads.push_back(idx);
    actor_seq[m.actor] = m.seq;
    actor_end_op[m.actor] = end_op;
    max_op = std::max(max_op, end_op - 1);
  }

  enum class Readiness { ready, wait, stale };

  Readiness readiness(const DecodedChange& c) const {
    for (const auto& d : c.deps) {
      if (!find_change(d)) return Readiness::wait;
    }
    std::uint64_t last = 0;
    if (auto it = actor_index.find(c.actors[0]); it != actor_index.end())
      last = actor_seq[it->second];
    if (c.seq <= last) return Readiness::stale;
    if (c.seq != last + 1) return Readiness::wait;
    return Readiness::ready;
  }

  // Applies a change whose dependencies are all present.
  Result<void> apply_change(DecodedChange c) {
    std::vector<std::uint32_t> map_actor;
    for (const auto& a : c.actors) map_actor.push_back(intern(a));
    std::uint32_t author = map_actor[0];
    if (c.start_op < actor_end_op[author]) {
      return std::unexpected(err(DocErrorCode::corrupt, "change: op ids reused by their actor"));
    }
    auto fix = [&](OpId& id) {
      if (id.counter != 0) id.actor = map_actor[id.actor];
    };
    for (auto& op : c.ops) {
      fix(op.obj);
      fix(op.ref);
      for (auto& p : op.pred) fix(p);
      for (auto& d : op.dels) fix(d.start);
    }
    if (auto ok = check_ops(c.ops, c.start_op, author); !ok) return ok;
    std::uint64_t counter = c.start_op;
    for (const auto& op : c.ops) {
      apply_op(op, OpId{counter, author});
      counter += op.width();
    }
    detail::ChangeMeta m;
    m.actor = author;
    m.seq = static_cast<std::uint32_t>(c.seq);
    m.start_op = c.start_op;
    m.time = c.time;
    std::vector<std::uint32_t> deps;
    for (const auto& d : c.deps) deps.push_back(*find_change(d));
    record(c.hash, m, deps, std::span(map_actor).subspan(1), std::span(c.bytes).subspan(c.body_pos),
           counter);
    return {};
  }

  Result<void> receive(std::vector<DecodedChange> incoming) {
    std::unordered_set<ChangeHash, ChangeHashHash> queued;
    for (const auto& w : waiting) queued.insert(w.hash);
    for (auto& c : incoming) {
      if (queued.contains(c.hash) || known(c)) continue;
      queued.insert(c.hash);
      waiting.push_back(std::move(c));
    }
    Result<void> result;
    bool progress = true;
    while (progress && !waiting.empty()) {
      progress = false;
      std::vector<DecodedChange> still;
      for (auto& c : waiting) {
        auto r = readiness(c);
        if (r == Readiness::wait) {
          still.push_back(std::move(c));
          continue;
        }
        progress = true;
        if (r == Readiness::stale) {
          if (result) {
            result = std::unexpected(
                err(DocErrorCode::corrupt, "change: sequence number reused by its actor"));
          }
          continue;
        }
        if (auto ok = apply_change(std::move(c)); !ok && result) result = ok;
      }
      waiting = std::move(still);
    }
    return result;
  }

  // --- comparing two versions ----------------------------------------------

  Result<std::vector<std::uint32_t>> resolve(std::span<const ChangeHash> hashes) const {
    std::vector<std::uint32_t> out;
    out.reserve(hashes.size());
    for (const auto& h : hashes) {
      auto i = find_change(h);
      if (!i) return std::unexpected(err(DocErrorCode::corrupt, "unknown change"));
      out.push_back(*i);
    }
    return out;
  }

  std::span<const std::uint32_t> deps_of(std::uint32_t i) const {
    if (i < history.base()) need_history();
    return history.deps(i);
  }

  // The changes reachable from exactly one of `a` and `b`. A change's
  // dependencies have smaller indices, so walking from the largest index down
  // sees every path into a change before the change itself: when it is taken
  // its sides are known. The walk stops once everything still queued is
  // reachable from both sides, so shared history beyond that frontier is
  // never visited.
  std::vector<std::uint32_t> one_sided(std::span<const std::uint32_t> a,
                                       std::span<const std::uint32_t> b) const {
    std::unordered_map<std::uint32_t, std::uint8_t> side;
    std::vector<std::uint32_t> queue;  // a max-heap of indices
    std::size_t single = 0;            // queued changes not known to both sides
    auto reach = [&](std::uint32_t i, std::uint8_t s) {
      auto [it, fresh] = side.try_emplace(i, s);
      if (fresh) {
        queue.push_back(i);
        std::push_heap(queue.begin(), queue.end());
        if (s != 3) ++single;
        return;
      }
      std::uint8_t old = it->second;
      it->second |= s;
      if (old != 3 && it->second == 3) --single;
    };
    for (auto i : a) reach(i, 1);
    for (auto i : b) reach(i, 2);
    std::vector<std::uint32_t> out;
    while (single > 0) {
      std::pop_heap(queue.begin(), queue.end());
      std::uint32_t i = queue.back();
      queue.pop_back();
      std::uint8_t s = side[i];
      if (s != 3) {
        --single;
        out.push_back(i);
      }
      for (auto d : deps_of(i)) reach(d, s);
    }
    return out;
  }

  // Adds the objects `ops` write to or create; ids in the ops are already
  // document ids (`table` maps change-local actors, empty: none to map).
  static void note_ops(const std::vector<Op>& ops, std::span<const std::uint32_t> table,
                       std::uint64_t start_op, std::uint32_t author, ChangedObjects& out) {
    std::uint64_t counter = start_op;
    for (const auto& op : ops) {
      ObjId target = op.obj;
      if (target.counter != 0 && !table.empty()) target.actor = table[target.actor];
      out.objects.push_back(target);
      if (op.type == OpType::put_obj || op.type == OpType::insert_obj) {
        ObjId made{counter, author};
        out.objects.push_back(made);
        out.created.push_back(ChangedObjects::Created{made, target});
      }
      counter += op.width();
    }
  }

  void note_changes(std::span<const std::uint32_t> changes, ChangedObjects& out) const {
    std::vector<Op> ops;
    std::vector<std::uint32_t> table;
    for (auto i : changes) {
      const auto& m = history.meta(i);
      table.assign(1, m.actor);
      auto extra = history.extra_actors(i);
      table.insert(table.end(), extra.begin(), extra.end());
      if (!detail::decode_body_into(history.body(i), table.size(), ops)) {
        zarn::fatal("crdt", "a stored change does not decode");
      }
      note_ops(ops, table, m.start_op, m.actor, out);
    }
  }

  static void finish(ChangedObjects& out) {
    std::sort(out.objects.begin(), out.objects.end());
    out.objects.erase(std::unique(out.objects.begin(), out.objects.end()), out.objects.end());
    auto by_object = [](const auto& a, const auto& b) { return a.object < b.object; };
    std::sort(out.created.begin(), out.created.end(), by_object);
    out.created.erase(std::unique(out.created.begin(), out.created.end()), out.created.end());
  }

  Result<ChangedObjects> changed(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                                 bool with_pending) const {
    auto changes = one_sided(a, b);
    for (auto i : changes) {
      if (i < history.base()) {
        need_history();
        break;
      }
    }
    ChangedObjects out;
    note_changes(changes, out);
    if (with_pending) note_ops(pending, {}, pending_start, self, out);
    finish(out);
    return out;
  }

  std::vector<EncodedChange> encoded(const std::vector<bool>* skip) const {
    need_history();
    std::vector<EncodedChange> out;
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (skip && (*skip)[i]) continue;
      EncodedChange c;
      encode_change(static_cast<std::uint32_t>(i), c.bytes);
      out.push_back(std::move(c));
    }
    return out;
  }
};

// --- Document ----------------------------------------------------------------

Document::Document() : Document(random_actor()) {}
Document::Document(const ActorId& actor) : impl_(std::make_unique<Impl>(actor)) {}
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Document Document::fork() const {
  return fork(random_actor());
}

Document Document::fork(const ActorId& actor) const {
  std::unique_ptr<Impl> copy;
  if (impl_->pending.empty()) {
    copy = std::make_unique<Impl>(*impl_);
  } else {
    // Uncommitted operations belong to this copy only: rebuild from history.
    copy = std::make_unique<Impl>(impl_->actors[0]);
    for (const auto& a : impl_->actors) copy->intern(a);
    for (const auto& bytes : impl_->encoded(nullptr)) {
      auto c = detail::decode_change(bytes.bytes);
      if (!c || !copy->apply_change(std::move(*c)))
        zarn::fatal("crdt fork", "history does not replay");
    }
    copy->waiting = impl_->waiting;
  }
  copy->self = copy->intern(actor);
  copy->serial = next_serial();
  copy->pending.clear();
  copy->op_count = 0;
  copy->filter = nullptr;
  return Document(std::move(copy));
}

Result<std::optional<Value>> Document::get(ObjId map, std::string_view key) const {
  auto o = impl_->get_obj(map, {ObjKind::map});
  if (!o) return std::unexpected(o.error());
  auto it = (*o)->map.find(key);
  if (it == (*o)->map.end()) return std::optional<Value>{};
  return std::optional<Value>{it->second.front().v};
}

Result<std::optional<Value>> Document::get_at(ObjId list, std::size_t index) const {
  auto o = impl_->get_obj(list, {ObjKind::list});
  if (!o) return std::unexpected(o.error());
  const auto& seq = (*o)->list;
  if (index >= seq.size()) return std::optional<Value>{};
  return std::optional<Value>{seq.at(index).v};
}

Result<std::vector<Value>> Document::get_all(ObjId map, std::string_view key) const {
  auto o = impl_->get_obj(map, {ObjKind::map});
  if (!o) return std::unexpected(o.error());
  std::vector<Value> out;
  if (auto it = (*o)->map.find(key); it != (*o)->map.end()) {
    for (const auto& e : it->second) out.push_back(e.v);
  }
  return out;
}

Result<std::size_t> Document::length(ObjId obj) const {
  const Obj* o = impl_->find(obj);
  if (!o) return std::unexpected(err(DocErrorCode::unknown_object));
  return impl_->length_of(*o);
}

Result<std::vector<std::string>> Document::keys(ObjId map) const {
  auto o = impl_->get_obj(map, {ObjKind::map});
  if (!o) return std::unexpected(o.error());
  std::vector<std::string> out;
  out.reserve((*o)->map.size());
  for (const auto& [k, v] : (*o)->map) out.push_back(k);
  return out;
}

Result<std::optional<std::size_t>> Document::index_of(ObjId list, ObjId child) const {
  auto o = impl_->get_obj(list, {ObjKind::list});
  if (!o) return std::unexpected(o.error());
  // An object made in a list sits in the element its insert made: the
  // element's id is the object's id.
  const auto* e = (*o)->list.find(child);
  if (!e || e->deleted) return std::optional<std::size_t>{};
  const auto* r = std::get_if<ObjRef>(&e->v);
  if (!r || r->id != child) return std::optional<std::size_t>{};
  return (*o)->list.position_of(child);
}

Result<std::string> Document::text(ObjId text) const {
  auto o = impl_->get_obj(text, {ObjKind::text});
  if (!o) return std::unexpected(o.error());
  return (*o)->text->text();
}

Result<ObjKind> Document::kind(ObjId obj) const {
  const Obj* o = impl_->find(obj);
  if (!o) return std::unexpected(err(DocErrorCode::unknown_object));
  return o->kind;
}

Result<void> Document::put(ObjId map, std::string_view key, Scalar value) {
  auto o = impl_->get_obj(map, {ObjKind::map});
  if (!o) return std::unexpected(o.error());
  if (!codec::valid_utf8(key)) return std::unexpected(err(DocErrorCode::invalid_utf8, "key"));
  if (!scalar_utf8_ok(value)) return std::unexpected(err(DocErrorCode::invalid_utf8, "value"));
  if (auto ok = impl_->offer(WriteInfo::Op::put, map, key, 0); !ok) return ok;
  Op op;
  op.type = OpType::put;
  op.obj = map;
  op.key = std::string(key);
  op.pred = impl_->preds(**o, key);
  op.value = std::move(value);
  impl_->local(std::move(op));
  return {};
}

Result<ObjId> Document::put_object(ObjId map, std::string_view key, ObjKind kind) {
  auto o = impl_->get_obj(map, {ObjKind::map});
  if (!o) return std::unexpected(o.error());
  if (!codec::valid_utf8(key)) return std::unexpected(err(DocErrorCode::invalid_utf8, "key"));
  if (auto ok = impl_->offer(WriteInfo::Op::put_object, map, key, 0); !ok) {
    return std::unexpected(ok.error());
  }
  Op op;
  op.type = OpType::put_obj;
  op.obj = map;
  op.key = std::string(key);
  op.pred = impl_->preds(**o, key);
  op.kind = kind;
  return impl_->local(std::move(op));
}

namespace {
template <class S>
OpId anchor_before(const S& seq, std::size_t index) {
  if (index == 0) return OpId{};
  return seq.at(index - 1).id;
}
}  // namespace

Result<void> Document::insert(ObjId list, std::size_t index, Scalar value) {
  auto o = impl_->get_obj(list, {ObjKind::list});
  if (!o) return std::unexpected(o.error());
  if (index > (*o)->list.size()) return std::unexpected(err(DocErrorCode::index_out_of_range));
  if (!scalar_utf8_ok(value)) return std::unexpected(err(DocErrorCode::invalid_utf8, "value"));
  if (auto ok = impl_->offer(WriteInfo::Op::insert, list, {}, index); !ok) return ok;
  Op op;
  op.type = OpType::insert;
  op.obj = list;
  op.ref = anchor_before((*o)->list, index);
  op.value = std::move(value);
  impl_->local(std::move(op));
  return {};
}

Result<ObjId> Document::insert_object(ObjId list, std::size_t index, ObjKind kind) {
  auto o = impl_->get_obj(list, {ObjKind::list});
  if (!o) return std::unexpected(o.error());
  if (index > (*o)->list.size()) return std::unexpected(err(DocErrorCode::index_out_of_range));
  if (auto ok = impl_->offer(WriteInfo::Op::insert_object, list, {}, index); !ok) {
    return std::unexpected(ok.error());
  }
  Op op;
  op.type = OpType::insert_obj;
  op.obj = list;
  op.ref = anchor_before((*o)->list, index);
  op.kind = kind;
  return impl_->local(std::move(op));
}

Result<void> Document::set_at(ObjId list, std::size_t index, Scalar value) {
  auto o = impl_->get_obj(list, {ObjKind::list});
  if (!o) return std::unexpected(o.error());
  const auto& seq = (*o)->list;
  if (index >= seq.size()) return std::unexpected(err(DocErrorCode::index_out_of_range));
  if (!scalar_utf8_ok(value)) return std::unexpected(err(DocErrorCode::invalid_utf8, "value"));
  if (auto ok = impl_->offer(WriteInfo::Op::set_at, list, {}, index); !ok) return ok;
  Op op;
  op.type = OpType::set_at;
  op.obj = list;
  op.ref = seq.at(index).id;
  op.value = std::move(value);
  impl_->local(std::move(op));
  return {};
}

Result<void> Document::delete_key(ObjId map, std::string_view key) {
  auto o = impl_->get_obj(map, {ObjKind::map});
  if (!o) return std::unexpected(o.error());
  if (!codec::valid_utf8(key)) return std::unexpected(err(DocErrorCode::invalid_utf8, "key"));
  if (auto ok = impl_->offer(WriteInfo::Op::delete_key, map, key, 0); !ok) return ok;
  Op op;
  op.type = OpType::del_key;
  op.obj = map;
  op.key = std::string(key);
  op.pred = impl_->preds(**o, key);
  impl_->local(std::move(op));
  return {};
}

Result<void> Document::delete_at(ObjId list, std::size_t index) {
  auto o = impl_->get_obj(list, {ObjKind::list});
  if (!o) return std::unexpected(o.error());
  const auto& seq = (*o)->list;
  if (index >= seq.size()) return std::unexpected(err(DocErrorCode::index_out_of_range));
  if (auto ok = impl_->offer(WriteInfo::Op::delete_at, list, {}, index); !ok) return ok;
  Op op;
  op.type = OpType::del_at;
  op.obj = list;
  op.ref = seq.at(index).id;
  impl_->local(std::move(op));
  return {};
}

Result<void> Document::splice_text(ObjId text, std::size_t pos, std::size_t del,
                                   std::string_view insert) {
  auto o = impl_->get_obj(text, {ObjKind::text});
  if (!o) return std::unexpected(o.error());
  auto& seq = *impl_->find(text)->text;
  if (pos > seq.size() || del > seq.size() - pos) {
    return std::unexpected(err(DocErrorCode::index_out_of_range));
  }
  if (!codec::valid_utf8(insert)) return std::unexpected(err(DocErrorCode::invalid_utf8, "text"));
  std::size_t n = codec::count_code_points(insert);
  if (n > 0xffffffffu)
    return std::unexpected(err(DocErrorCode::index_out_of_range, "text too long"));
  if (auto ok = impl_->offer(WriteInfo::Op::splice, text, {}, pos); !ok) return ok;
  Op op;
  op.type = OpType::splice;
  op.obj = text;
  // A splice that only deletes has no anchor.
  op.ref = pos == 0 || n == 0 ? OpId{} : seq.id_at(pos - 1);
  op.text = std::string(insert);
  op.text_len = static_cast<std::uint32_t>(n);
  if (del > 0) seq.delete_local(pos, del, op.dels);
  if (n > 0) {
    std::u32string cps;
    cps.reserve(n);
    codec::decode_utf8(insert, cps);
    seq.insert_local(pos, impl_->next_id(), cps);
  }
  impl_->local(std::move(op), true);
  return {};
}

std::optional<ChangeHash> Document::commit(std::int64_t time) {
  return impl_->commit(time);
}

std::vector<ChangeHash> Document::heads() {
  impl_->commit(0);
  std::vector<ChangeHash> out;
  for (auto h : impl_->heads) out.push_back(impl_->head_hash(h));
  std::sort(out.begin(), out.end());
  return out;
}

const ActorId& Document::actor_id() const {
  return impl_->actors[impl_->self];
}
std::uint64_t Document::op_count() const {
  return impl_->op_count;
}
std::size_t Document::pending_ops() const {
  return impl_->pending.size();
}

std::vector<EncodedChange> Document::changes() const {
  return impl_->encoded(nullptr);
}

std::size_t Document::change_count() const {
  return impl_->history.size();
}

std::vector<EncodedChange> Document::changes_from(std::size_t index) const {
  std::vector<EncodedChange> out;
  if (index < impl_->history.base()) impl_->need_history();
  for (std::size_t i = index; i < impl_->history.size(); ++i) {
    EncodedChange c;
    impl_->encode_change(static_cast<std::uint32_t>(i), c.bytes);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<EncodedChange> Document::changes_since(std::span<const ChangeHash> heads) const {
  impl_->need_history();
  std::vector<bool> seen(impl_->history.size(), false);
  std::vector<std::uint32_t> stack;
  for (const auto& h : heads) {
    if (auto i = impl_->history.find(h)) stack.push_back(*i);
  }
  while (!stack.empty()) {
    auto i = stack.back();
    stack.pop_back();
    if (seen[i]) continue;
    seen[i] = true;
    for (auto d : impl_->history.deps(i)) stack.push_back(d);
  }
  return impl_->encoded(&seen);
}

bool ChangedObjects::contains(ObjId id) const {
  return std::binary_search(objects.begin(), objects.end(), id);
}

Result<ChangedObjects> Document::changed_objects(std::span<const ChangeHash> before,
                                                 std::span<const ChangeHash> after) const {
  auto a = impl_->resolve(before);
  if (!a) return std::unexpected(a.error());
  auto b = impl_->resolve(after);
  if (!b) return std::unexpected(b.error());
  return impl_->changed(*a, *b, false);
}

Result<ChangedObjects> Document::changed_since(std::span<const ChangeHash> before) const {
  auto a = impl_->resolve(before);
  if (!a) return std::unexpected(a.error());
  return impl_->changed(*a, impl_->heads, true);
}

std::vector<ChangeHash> Document::committed_heads() const {
  std::vector<ChangeHash> out;
  for (auto h : impl_->heads) out.push_back(impl_->head_hash(h));
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t Document::serial() const {
  return impl_->serial;
}

Result<Document> Document::fork_at(std::span<const ChangeHash> heads) const {
  auto idx = impl_->resolve(heads);
  if (!idx) return std::unexpected(idx.error());
  impl_->need_history();
  const auto& hist = impl_->history;
  std::vector<bool> keep(hist.size(), false);
  std::vector<std::uint32_t> stack = *idx;
  while (!stack.empty()) {
    auto i = stack.back();
    stack.pop_back();
    if (keep[i]) continue;
    keep[i] = true;
    for (auto d : hist.deps(i)) stack.push_back(d);
  }
  // The same actor table, in the same order, so that object ids agree.
  auto copy = std::make_unique<Impl>(impl_->actors[0]);
  for (const auto& a : impl_->actors) copy->intern(a);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < hist.size(); ++i) {
    if (!keep[i]) continue;
    bytes.clear();
    impl_->encode_change(i, bytes);
    auto c = detail::decode_change(bytes);
    if (!c) return std::unexpected(c.error());
    if (auto ok = copy->apply_change(std::move(*c)); !ok) return std::unexpected(ok.error());
  }
  copy->self = copy->intern(random_actor());
  return Document(std::move(copy));
}

Result<void> Document::apply_changes(std::span<const EncodedChange> changes) {
  impl_->commit(0);
  std::vector<DecodedChange> decoded;
  decoded.reserve(changes.size());
  for (const auto& c : changes) {
    auto d = detail::decode_change(c.bytes);
    if (!d) return std::unexpected(d.error());
    decoded.push_back(std::move(*d));
  }
  return impl_->receive(std::move(decoded));
}

std::size_t Document::waiting_changes() const {
  return impl_->waiting.size();
}

Result<void> Document::merge(const Document& other) {
  auto c = other.changes();
  return apply_changes(c);
}

std::vector<std::uint8_t> Document::save() {
  impl_->commit(0);
  impl_->need_history();
  const Impl& im = *impl_;
  Cols c;
  // --- history
  std::uint64_t prev_start = 0;
  std::int64_t prev_time = 0;
  std::uint64_t prev_obj = 0;
  std::uint64_t prev_del = 0;
  std::vector<Op> op_buf;
  for (std::uint32_t i = 0; i < im.history.size(); ++i) {
    const auto& m = im.history.meta(i);
    codec::put_uvar(c[c_actor], m.actor);
    codec::put_uvar(c[c_nextra], m.nactors);
    for (auto a : im.history.extra_actors(i)) codec::put_uvar(c[c_extra], a);
    codec::put_svar(c[c_start], static_cast<std::int64_t>(m.start_op - prev_start));
    prev_start = m.start_op;
    codec::put_svar(c[c_time], m.time - prev_time);
    prev_time = m.time;
    codec::put_uvar(c[c_ndeps], m.ndeps);
    for (auto d : im.history.deps(i)) codec::put_uvar(c[c_deps], i - d);
    if (!detail::decode_body_into(im.history.body(i), 1 + m.nactors, op_buf)) {
      zarn::fatal("crdt save", "a stored change does not decode");
    }
    const auto* ops = &op_buf;
    codec::put_uvar(c[c_nops], ops->size());
    std::uint64_t counter = m.start_op;
    for (const auto& op : *ops) {
      c[o_type].push_back(static_cast<std::uint8_t>(op.type));
      codec::put_svar(c[o_obj], static_cast<std::int64_t>(op.obj.counter - prev_obj));
      prev_obj = op.obj.counter;
      if (op.obj.counter != 0) codec::put_uvar(c[o_obj_act], op.obj.actor);
      bool map_op =
          op.type == OpType::put || op.type == OpType::put_obj || op.type == OpType::del_key;
      if (map_op) {
        codec::put_uvar(c[o_key], op.key.size());
        c[o_str].insert(c[o_str].end(), op.key.begin(), op.key.end());
        codec::put_uvar(c[o_npred], op.pred.size());
        for (auto p : op.pred) {
          codec::put_svar(c[o_pred], static_cast<std::int64_t>(counter - p.counter));
          codec::put_uvar(c[o_pred_act], p.actor);
        }
      } else if (op.type != OpType::splice || !op.text.empty()) {
        codec::put_svar(c[o_ref], static_cast<std::int64_t>(counter - 1 - op.ref.counter));
        if (op.ref.counter != 0) codec::put_uvar(c[o_ref_act], op.ref.actor);
      }
      switch (op.type) {
        case OpType::put:
        case OpType::insert:
        case OpType::set_at:
          put_scalar_cols(c, op.value);
          break;
        case OpType::put_obj:
        case OpType::insert_obj:
          c[o_kind].push_back(static_cast<std::uint8_t>(op.kind));
          break;
        case OpType::splice:
          codec::put_uvar(c[o_tlen], op.text.size());
          c[o_text].insert(c[o_text].end(), op.text.begin(), op.text.end());
          codec::put_uvar(c[o_ndels], op.dels.size());
          for (auto d : op.dels) {
            codec::put_svar(c[o_del], static_cast<std::int64_t>(d.start.counter - prev_del));
            prev_del = d.start.counter;
            codec::put_uvar(c[o_del_act], d.start.actor);
            codec::put_uvar(c[o_del_len], d.len);
          }
          break;
        case OpType::del_key:
        case OpType::del_at:
          break;
      }
      counter += op.width();
    }
  }
  // --- state
  codec::put_uvar(c[s_obj], im.objs.size());
  std::vector<ObjId> ids(im.objs.size());
  for (std::size_t i = 0; i < im.objs.size(); ++i) ids[i] = im.objs[i].id;
  for (std::size_t i = 1; i < im.objs.size(); ++i) {
    codec::put_uvar(c[s_obj], ids[i].counter);
    codec::put_uvar(c[s_obj], ids[i].actor);
    c[s_obj].push_back(static_cast<std::uint8_t>(im.objs[i].kind));
  }
  for (const auto& o : im.objs) {
    auto& b = c[s_body];
    switch (o.kind) {
      case ObjKind::map:
        codec::put_uvar(b, o.map.size());
        for (const auto& [k, entries] : o.map) {
          codec::put_str(b, k);
          codec::put_uvar(b, entries.size());
          for (const auto& e : entries) {
            codec::put_uvar(b, e.id.counter);
            codec::put_uvar(b, e.id.actor);
            put_value(b, e.v);
          }
        }
        break;
      case ObjKind::list: {
        std::size_t n = 0;
        o.list.for_each([&n](const detail::ListElem&) { ++n; });
        codec::put_uvar(b, n);
        o.list.for_each([&b](const detail::ListElem& e) {
          codec::put_uvar(b, e.id.counter);
          codec::put_uvar(b, e.id.actor);
          b.push_back(e.deleted ? 1 : 0);
          codec::put_uvar(b, e.val_id.counter);
          codec::put_uvar(b, e.val_id.actor);
          put_value(b, e.v);
        });
        break;
      }
      case ObjKind::text: {
        std::size_t nruns = 0;
        o.text->for_each_run([&](const detail::TextRun&, std::u32string_view) { ++nruns; });
        codec::put_uvar(c[s_run], nruns);
        std::uint64_t prev = 0;
        std::string utf8;
        o.text->for_each_run([&](const detail::TextRun& r, std::u32string_view chars) {
          codec::put_svar(c[s_run], static_cast<std::int64_t>(r.counter - prev));
          prev = r.counter + r.len;
          codec::put_uvar(c[s_run], r.actor);
          codec::put_uvar(c[s_run], std::uint64_t{r.len} * 2 + (r.deleted ? 1 : 0));
          for (char32_t ch : chars) codec::append_utf8(utf8, ch);
        });
        c[s_text].insert(c[s_text].end(), utf8.begin(), utf8.end());
        break;
      }
    }
  }
  codec::put_uvar(c[w_changes], im.waiting.size());
  for (const auto& w : im.waiting) {
    codec::put_uvar(c[w_changes], w.bytes.size());
    codec::put_bytes(c[w_changes], w.bytes);
  }

  // Enough to use the document before its history is decoded.
  std::size_t nactors = im.actors.size();
  while (nactors > 0 && im.actor_seq[nactors - 1] == 0) --nactors;
  codec::put_uvar(c[m_meta], im.heads.size());
  for (auto h : im.heads) {
    codec::put_uvar(c[m_meta], h);
    codec::put_bytes(c[m_meta], im.history.hash(h));
  }
  for (std::size_t i = 0; i < nactors; ++i) {
    codec::put_uvar(c[m_meta], im.actor_seq[i]);
    codec::put_uvar(c[m_meta], im.actor_end_op[i]);
  }
  codec::put_uvar(c[m_meta], im.max_op);

  // Two compressed parts: the state (what loading needs) and the history
  // columns (decoded on first use).
  std::vector<std::uint8_t> state, hist;
  std::size_t state_total = 64 + nactors * 16, hist_total = 16;
  for (std::size_t i = 0; i < c.size(); ++i)
    (i < s_obj ? hist_total : state_total) += c[i].size() + 10;
  state.reserve(state_total);
  hist.reserve(hist_total);
  // Actors keep their table positions (object ids name them by index);
  // trailing actors that never wrote are left out.
  codec::put_uvar(state, nactors);
  for (std::size_t i = 0; i < nactors; ++i) codec::put_bytes(state, im.actors[i]);
  codec::put_uvar(state, im.history.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    auto& part = i < s_obj ? hist : state;
    codec::put_uvar(part, c[i].size());
    codec::put_bytes(part, c[i]);
    std::vector<std::uint8_t>().swap(c[i]);
  }

  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.push_back(kSaveVersion);
  auto pack = [&out](const std::vector<std::uint8_t>& raw, bool with_length) {
    codec::put_uvar(out, raw.size());
    uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> z(zlen);
    // Large documents trade a little size for a save that stays quick.
    int level = raw.size() > (std::size_t{8} << 20) ? 1 : 6;
    if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) {
      zarn::fatal("crdt save", "compression failed");
    }
    if (with_length) codec::put_uvar(out, zlen);
    out.insert(out.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(zlen));
  };
  pack(state, true);
  pack(hist, false);
  auto sum = codec::sha256(out);
  codec::put_bytes(out, sum);
  return out;
}

Result<Document> Document::load(std::span<const std::uint8_t> bytes) {
  auto corrupt = [](std::string what) {
    return std::unexpected(err(DocErrorCode::corrupt, "saved document: " + std::move(what)));
  };
  if (bytes.size() < sizeof kMagic + 1 ||
      !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return corrupt("not a saved document");
  }
  if (bytes[sizeof kMagic] != kSaveVersion) {
    return std::unexpected(err(DocErrorCode::unsupported_version,
                               "saved form version " + std::to_string(bytes[sizeof kMagic])));
  }
  if (bytes.size() < sizeof kMagic + 1 + 32) return corrupt("truncated");
  auto body = bytes.first(bytes.size() - 32);
  auto sum = codec::sha256(body);
  if (!std::equal(sum.begin(), sum.end(), bytes.end() - 32)) return corrupt("checksum mismatch");

  std::vector<std::uint8_t> raw;
  std::span<const std::uint8_t> packed_history;
  std::uint64_t history_len = 0;
  {
    codec::Reader r(body.subspan(sizeof kMagic + 1));
    std::uint64_t raw_len = r.uvar();
    auto z = r.bytes(r.count(1));
    history_len = r.uvar();
    packed_history = r.bytes(r.remaining());
    if (r.failed() || raw_len > kMaxRaw || raw_len / 1100 > z.size() || history_len > kMaxRaw ||
        history_len / 1100 > packed_history.size()) {
      return corrupt("bad length");
    }
    raw.resize(raw_len);
    uLongf got = static_cast<uLongf>(raw_len);
    if (uncompress(raw.data(), &got, z.data(), static_cast<uLong>(z.size())) != Z_OK ||
        got != raw_len) {
      return corrupt("does not decompress");
    }
  }
  codec::Reader r(raw);
  auto impl = std::make_unique<Impl>(ActorId{});
  Impl& im = *impl;
  im.actors.clear();
  im.actor_index.clear();
  im.actor_seq.clear();
  im.actor_end_op.clear();
  std::size_t nactors = r.count(16);
  for (std::size_t i = 0; i < nactors; ++i) {
    auto b = r.bytes(16);
    ActorId a{};
    std::copy(b.begin(), b.end(), a.begin());
    if (r.failed() || im.intern(a) != i) return corrupt("bad actor table");
  }
  std::uint64_t nchanges_raw = r.uvar();
  if (nchanges_raw > raw.size()) return corrupt("bad change count");
  auto nchanges = static_cast<std::size_t>(nchanges_raw);
  std::array<codec::Reader, n_cols> c;
  for (std::size_t i = s_obj; i < n_cols; ++i) c[i] = codec::Reader(r.bytes(r.count(1)));
  if (r.failed() || !r.at_end()) return corrupt("bad column table");
  // A count whose items sit in other columns: bounded by the data there is.
  auto cnt = [&raw](codec::Reader& rd) {
    std::uint64_t n = rd.uvar();
    if (n > raw.size()) {
      rd.fail();
      return std::size_t{0};
    }
    return static_cast<std::size_t>(n);
  };

  // --- history: decoded on first use (see ensure_history)
  if (nchanges > 0) {
    auto lazy = std::make_shared<LazyHistory>();
    lazy->count = nchanges;
    auto& mm = c[m_meta];
    std::size_t nheads = mm.count(33);
    for (std::size_t i = 0; i < nheads; ++i) {
      std::uint64_t idx = mm.uvar();
      auto h = mm.bytes(32);
      ChangeHash hash{};
      if (mm.failed() || idx >= nchanges) return corrupt("bad heads");
      std::copy(h.begin(), h.end(), hash.begin());
      lazy->heads.emplace_back(static_cast<std::uint32_t>(idx), hash);
      im.heads.push_back(static_cast<std::uint32_t>(idx));
    }
    for (std::size_t i = 0; i < im.actors.size(); ++i) {
      im.actor_seq[i] = mm.uvar();
      im.actor_end_op[i] = mm.uvar();
      if (im.actor_seq[i] >= (std::uint64_t{1} << 32)) mm.fail();
    }
    im.max_op = mm.uvar();
    if (mm.failed() || !mm.at_end() || nheads == 0) return corrupt("bad history summary");
    lazy->seq = im.actor_seq;
    lazy->packed.assign(packed_history.begin(), packed_history.end());
    lazy->raw_len = static_cast<std::size_t>(history_len);
    im.history = detail::History(nchanges);
    im.lazy = std::move(lazy);
  }

  // --- state
  {
    auto& so = c[s_obj];
    std::size_t nobjs = cnt(so);
    if (nobjs == 0) return corrupt("no root");
    for (std::size_t i = 1; i < nobjs; ++i) {
      ObjId id;
      id.counter = so.uvar();
      auto a = so.uvar();
      auto kind = so.u8();
      id.actor = static_cast<std::uint32_t>(a);
      if (so.failed() || a >= im.actors.size() || kind > 2 || id.counter == 0 || im.find(id)) {
        return corrupt("bad object table");
      }
      im.create_obj(id, static_cast<ObjKind>(kind));
    }
    auto& sb = c[s_body];
    auto get_id = [&](codec::Reader& rd) {
      ObjId id;
      id.counter = rd.uvar();
      auto a = rd.uvar();
      if (a >= im.actors.size()) rd.fail();
      id.actor = static_cast<std::uint32_t>(a);
      return id;
    };
    auto get_value = [&](codec::Reader& rd, Value& v) {
      codec::Reader peek = rd;
      if (peek.u8() == kObjRefTag) {
        rd.u8();
        auto kind = rd.u8();
        ObjId id = get_id(rd);
        const Obj* o = im.find(id);
        if (kind > 2 || !o || o->kind != static_cast<ObjKind>(kind)) return false;
        v = ObjRef{static_cast<ObjKind>(kind), id};
        return true;
      }
      Scalar s;
      if (!detail::get_scalar(rd, s)) return false;
      v = std::move(s);
      return true;
    };
    std::u32string all_text;
    {
      auto t = c[s_text].bytes(c[s_text].remaining());
      std::string_view sv(reinterpret_cast<const char*>(t.data()), t.size());
      if (!codec::valid_utf8(sv)) return corrupt("bad text");
      codec::decode_utf8(sv, all_text);
    }
    std::size_t text_at = 0;
    for (auto& o : im.objs) {
      switch (o.kind) {
        case ObjKind::map: {
          std::size_t nkeys = sb.count(2);
          for (std::size_t k = 0; k < nkeys; ++k) {
            std::string key(sb.str());
            std::size_t n = sb.count(3);
            std::vector<Entry> entries(n);
            for (auto& e : entries) {
              e.id = get_id(sb);
              if (!get_value(sb, e.v)) return corrupt("bad map entry");
            }
            if (n == 0) return corrupt("empty map key");
            if (!o.map.append(std::move(key), std::move(entries)))
              return corrupt("keys out of order");
          }
          break;
        }
        case ObjKind::list: {
          std::size_t n = sb.count(5);
          for (std::size_t k = 0; k < n; ++k) {
            detail::ListElem e;
            e.id = get_id(sb);
            e.deleted = sb.u8() != 0;
            e.val_id = get_id(sb);
            if (!get_value(sb, e.v)) return corrupt("bad list element");
            o.list.append(std::move(e));
          }
          o.list.seal();
          break;
        }
        case ObjKind::text: {
          auto& sr = c[s_run];
          std::size_t n = sr.count(3);
          std::uint64_t prev = 0;
          for (std::size_t k = 0; k < n; ++k) {
            detail::TextRun run;
            run.counter = prev + static_cast<std::uint64_t>(sr.svar());
            auto a = sr.uvar();
            auto ld = sr.uvar();
            if (sr.failed() || a >= im.actors.size() || ld < 2 || ld / 2 > 0xffffffffu) {
              return corrupt("bad text run");
            }
            run.actor = static_cast<std::uint32_t>(a);
            run.len = static_cast<std::uint32_t>(ld / 2);
            run.deleted = (ld & 1) != 0;
            prev = run.counter + run.len;
            std::u32string_view chars;
            if (!run.deleted) {
              if (all_text.size() - text_at < run.len) return corrupt("text too short");
              chars = std::u32string_view(all_text).substr(text_at, run.len);
              text_at += run.len;
            }
            o.text->append_run(run, chars);
          }
          o.text->seal();
          break;
        }
      }
    }
    if (text_at != all_text.size()) return corrupt("text too long");
    for (std::size_t i = s_obj; i < w_changes; ++i) {
      if (c[i].failed() || !c[i].at_end()) return corrupt("bad document state");
    }
  }
  // --- waiting changes
  {
    auto& w = c[w_changes];
    std::size_t n = w.count(1);
    for (std::size_t i = 0; i < n; ++i) {
      auto b = w.bytes(w.count(1));
      auto d = detail::decode_change(std::vector<std::uint8_t>(b.begin(), b.end()));
      if (!d) return corrupt("bad waiting change");
      im.waiting.push_back(std::move(*d));
    }
    if (w.failed()) return corrupt("bad waiting changes");
  }
  im.self = im.intern(random_actor());
  return Document(std::move(impl));
}

void Document::set_write_filter(WriteFilter filter) {
  impl_->filter = std::move(filter);
}

Result<void> splice_text_diffed(Document& doc, ObjId text, std::string_view target) {
  auto cur = doc.text(text);
  if (!cur) return std::unexpected(cur.error());
  if (!codec::valid_utf8(target)) return std::unexpected(err(DocErrorCode::invalid_utf8, "text"));
  std::u32string a, b;
  codec::decode_utf8(*cur, a);
  codec::decode_utf8(target, b);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  if (prefix == a.size() && prefix == b.size()) return {};
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::string ins;
  for (std::size_t i = prefix; i < b.size() - suffix; ++i) codec::append_utf8(ins, b[i]);
  return doc.splice_text(text, prefix, a.size() - prefix - suffix, ins);
}

}  // namespace zarn::crdt
