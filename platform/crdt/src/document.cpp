#include "crdt/document.hpp"

#include <sys/random.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/fatal.hpp"
#include "change.hpp"
#include "codec.hpp"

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

struct ListVal {
  OpId val_id;
  Value v;
};

// A sequence of elements in document order, tombstones included.
template <class P>
struct Seq {
  struct Elem {
    OpId id;
    bool deleted = false;
    P p;
  };
  std::vector<Elem> e;
  std::size_t visible = 0;

  std::size_t at_visible(std::size_t i) const {
    for (std::size_t k = 0; k < e.size(); ++k) {
      if (e[k].deleted) continue;
      if (i == 0) return k;
      --i;
    }
    return e.size();
  }
  std::optional<std::size_t> find(OpId id) const {
    for (std::size_t k = 0; k < e.size(); ++k) {
      if (e[k].id == id) return k;
    }
    return std::nullopt;
  }
  // Places a new element after `ref`: past every following element with a
  // greater id (those were inserted concurrently after the same anchor and
  // win the place next to it, with everything inserted after them).
  template <class Greater>
  void integrate(OpId ref, OpId id, P p, const Greater& greater) {
    std::size_t k = 0;
    if (ref.counter != 0) k = *find(ref) + 1;
    while (k < e.size() && greater(e[k].id, id)) ++k;
    e.insert(e.begin() + static_cast<std::ptrdiff_t>(k), Elem{id, false, std::move(p)});
    ++visible;
  }
  bool remove(OpId id) {
    auto k = find(id);
    if (!k) return false;
    if (!e[*k].deleted) {
      e[*k].deleted = true;
      --visible;
    }
    return true;
  }
};

struct Obj {
  ObjKind kind = ObjKind::map;
  std::map<std::string, std::vector<Entry>, std::less<>> map;  // entries: greatest id first
  Seq<ListVal> list;
  Seq<char32_t> text;
};

struct ChangeRec {
  ChangeHash hash{};
  std::uint32_t actor = 0;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::uint64_t end_op = 0;  // exclusive
  std::int64_t time = 0;
  std::vector<std::uint32_t> deps;
  std::vector<std::uint8_t> bytes;
};

constexpr std::uint8_t kMagic[4] = {'Z', 'C', 'R', 'D'};
constexpr std::uint8_t kSaveVersion = 1;

}  // namespace

struct Document::Impl {
  std::vector<ActorId> actors;
  std::map<ActorId, std::uint32_t> actor_index;
  std::uint32_t self = 0;
  std::uint64_t max_op = 0;

  std::vector<Obj> objs;
  std::unordered_map<ObjId, std::uint32_t, IdHash> obj_index;

  std::vector<ChangeRec> changes;
  std::unordered_map<ChangeHash, std::uint32_t, ChangeHashHash> change_index;
  std::vector<std::uint32_t> heads;
  std::vector<std::uint64_t> actor_seq;     // last sequence number applied, per actor
  std::vector<std::uint64_t> actor_end_op;  // end of the last change's op ids, per actor

  std::vector<Op> pending;
  std::uint64_t pending_start = 0;
  std::vector<DecodedChange> waiting;
  std::uint64_t op_count = 0;
  WriteFilter filter;

  explicit Impl(const ActorId& actor) {
    self = intern(actor);
    objs.push_back(Obj{});
    obj_index.emplace(ObjId::root(), 0);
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
    auto it = obj_index.find(id);
    return it == obj_index.end() ? nullptr : &objs[it->second];
  }
  const Obj* find(ObjId id) const {
    auto it = obj_index.find(id);
    return it == obj_index.end() ? nullptr : &objs[it->second];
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
        return o.list.visible;
      case ObjKind::text:
        return o.text.visible;
    }
    return 0;
  }

  void create_obj(ObjId id, ObjKind kind) {
    obj_index.emplace(id, static_cast<std::uint32_t>(objs.size()));
    Obj o;
    o.kind = kind;
    objs.push_back(std::move(o));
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
        find(op.obj)->list.integrate(op.ref, id, ListVal{id, std::move(v)}, gt);
        break;
      }
      case OpType::set_at: {
        auto& seq = find(op.obj)->list;
        auto k = *seq.find(op.ref);
        if (greater(id, seq.e[k].p.val_id)) seq.e[k].p = ListVal{id, op.value};
        break;
      }
      case OpType::del_at:
        find(op.obj)->list.remove(op.ref);
        break;
      case OpType::splice: {
        auto& seq = find(op.obj)->text;
        for (const auto& d : op.dels) {
          for (std::uint32_t k = 0; k < d.len; ++k)
            seq.remove(OpId{d.start.counter + k, d.start.actor});
        }
        std::u32string cps;
        codec::decode_utf8(op.text, cps);
        OpId ref = op.ref;
        for (std::size_t k = 0; k < cps.size(); ++k) {
          OpId eid{id.counter + k, id.actor};
          seq.integrate(ref, eid, cps[k], gt);
          ref = eid;
        }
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
        return kind == ObjKind::text ? o->text.find(e).has_value() : o->list.find(e).has_value();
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

  OpId local(Op op) {
    if (pending.empty()) pending_start = max_op + 1;
    OpId id{max_op + 1, self};
    max_op += op.width();
    apply_op(op, id);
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

  // --- history -------------------------------------------------------------

  std::optional<ChangeHash> commit(std::int64_t time) {
    if (pending.empty()) return std::nullopt;
    if (time == 0) time = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<ChangeHash> deps;
    for (auto h : heads) deps.push_back(changes[h].hash);
    ChangeRec rec;
    rec.actor = self;
    rec.seq = actor_seq[self] + 1;
    rec.start_op = pending_start;
    rec.end_op = max_op + 1;
    rec.time = time;
    rec.deps = heads;
    rec.bytes =
        detail::encode_change(actors, self, rec.seq, rec.start_op, time, std::move(deps), pending);
    rec.hash = codec::sha256(rec.bytes);
    pending.clear();
    record(std::move(rec));
    return changes.back().hash;
  }

  void record(ChangeRec rec) {
    auto idx = static_cast<std::uint32_t>(changes.size());
    for (auto d : rec.deps) std::erase(heads, d);
    heads.push_back(idx);
    actor_seq[rec.actor] = rec.seq;
    actor_end_op[rec.actor] = rec.end_op;
    max_op = std::max(max_op, rec.end_op - 1);
    change_index.emplace(rec.hash, idx);
    changes.push_back(std::move(rec));
  }

  enum class Readiness { ready, wait, stale };

  Readiness readiness(const DecodedChange& c) const {
    for (const auto& d : c.deps) {
      if (!change_index.contains(d)) return Readiness::wait;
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
    ChangeRec rec;
    rec.hash = c.hash;
    rec.actor = author;
    rec.seq = c.seq;
    rec.start_op = c.start_op;
    rec.end_op = counter;
    rec.time = c.time;
    for (const auto& d : c.deps) rec.deps.push_back(change_index.at(d));
    rec.bytes = std::move(c.bytes);
    record(std::move(rec));
    return {};
  }

  Result<void> receive(std::vector<DecodedChange> incoming) {
    for (auto& c : incoming) {
      if (change_index.contains(c.hash)) continue;
      bool queued = std::any_of(waiting.begin(), waiting.end(),
                                [&](const DecodedChange& w) { return w.hash == c.hash; });
      if (!queued) waiting.push_back(std::move(c));
    }
    Result<void> result;
    bool progress = true;
    while (progress) {
      progress = false;
      for (std::size_t i = 0; i < waiting.size();) {
        auto r = readiness(waiting[i]);
        if (r == Readiness::wait) {
          ++i;
          continue;
        }
        DecodedChange c = std::move(waiting[i]);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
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
    }
    return result;
  }

  std::vector<EncodedChange> encoded(const std::vector<bool>* skip) const {
    std::vector<EncodedChange> out;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (skip && (*skip)[i]) continue;
      out.push_back(EncodedChange{changes[i].bytes});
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
    for (const auto& rec : impl_->changes) {
      auto c = detail::decode_change(rec.bytes);
      if (!c || !copy->apply_change(std::move(*c)))
        zarn::fatal("crdt fork", "history does not replay");
    }
    copy->waiting = impl_->waiting;
  }
  copy->self = copy->intern(actor);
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
  if (index >= seq.visible) return std::optional<Value>{};
  return std::optional<Value>{seq.e[seq.at_visible(index)].p.v};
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

Result<std::string> Document::text(ObjId text) const {
  auto o = impl_->get_obj(text, {ObjKind::text});
  if (!o) return std::unexpected(o.error());
  std::string out;
  for (const auto& e : (*o)->text.e) {
    if (!e.deleted) codec::append_utf8(out, e.p);
  }
  return out;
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
  return seq.e[seq.at_visible(index - 1)].id;
}
}  // namespace

Result<void> Document::insert(ObjId list, std::size_t index, Scalar value) {
  auto o = impl_->get_obj(list, {ObjKind::list});
  if (!o) return std::unexpected(o.error());
  if (index > (*o)->list.visible) return std::unexpected(err(DocErrorCode::index_out_of_range));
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
  if (index > (*o)->list.visible) return std::unexpected(err(DocErrorCode::index_out_of_range));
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
  if (index >= seq.visible) return std::unexpected(err(DocErrorCode::index_out_of_range));
  if (!scalar_utf8_ok(value)) return std::unexpected(err(DocErrorCode::invalid_utf8, "value"));
  if (auto ok = impl_->offer(WriteInfo::Op::put, list, {}, index); !ok) return ok;
  Op op;
  op.type = OpType::set_at;
  op.obj = list;
  op.ref = seq.e[seq.at_visible(index)].id;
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
  if (index >= seq.visible) return std::unexpected(err(DocErrorCode::index_out_of_range));
  if (auto ok = impl_->offer(WriteInfo::Op::delete_at, list, {}, index); !ok) return ok;
  Op op;
  op.type = OpType::del_at;
  op.obj = list;
  op.ref = seq.e[seq.at_visible(index)].id;
  impl_->local(std::move(op));
  return {};
}

Result<void> Document::splice_text(ObjId text, std::size_t pos, std::size_t del,
                                   std::string_view insert) {
  auto o = impl_->get_obj(text, {ObjKind::text});
  if (!o) return std::unexpected(o.error());
  const auto& seq = (*o)->text;
  if (pos > seq.visible || del > seq.visible - pos) {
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
  op.ref = anchor_before(seq, pos);
  op.text = std::string(insert);
  op.text_len = static_cast<std::uint32_t>(n);
  if (del > 0) {
    std::size_t k = seq.at_visible(pos);
    std::size_t left = del;
    for (; left > 0; ++k) {
      const auto& e = seq.e[k];
      if (e.deleted) continue;
      --left;
      if (!op.dels.empty()) {
        auto& last = op.dels.back();
        if (last.start.actor == e.id.actor && last.start.counter + last.len == e.id.counter) {
          ++last.len;
          continue;
        }
      }
      op.dels.push_back(DelRun{e.id, 1});
    }
  }
  impl_->local(std::move(op));
  return {};
}

std::optional<ChangeHash> Document::commit(std::int64_t time) {
  return impl_->commit(time);
}

std::vector<ChangeHash> Document::heads() {
  impl_->commit(0);
  std::vector<ChangeHash> out;
  for (auto h : impl_->heads) out.push_back(impl_->changes[h].hash);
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
  return impl_->changes.size();
}

std::vector<EncodedChange> Document::changes_from(std::size_t index) const {
  std::vector<EncodedChange> out;
  for (std::size_t i = index; i < impl_->changes.size(); ++i) {
    out.push_back(EncodedChange{impl_->changes[i].bytes});
  }
  return out;
}

std::vector<EncodedChange> Document::changes_since(std::span<const ChangeHash> heads) const {
  std::vector<bool> seen(impl_->changes.size(), false);
  std::vector<std::uint32_t> stack;
  for (const auto& h : heads) {
    if (auto it = impl_->change_index.find(h); it != impl_->change_index.end())
      stack.push_back(it->second);
  }
  while (!stack.empty()) {
    auto i = stack.back();
    stack.pop_back();
    if (seen[i]) continue;
    seen[i] = true;
    for (auto d : impl_->changes[i].deps) stack.push_back(d);
  }
  return impl_->encoded(&seen);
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
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.push_back(kSaveVersion);
  // Actors keep their table positions (object ids name them by index);
  // trailing actors that never wrote are left out.
  std::size_t nactors = impl_->actors.size();
  while (nactors > 0 && impl_->actor_seq[nactors - 1] == 0) --nactors;
  codec::put_uvar(out, nactors);
  for (std::size_t i = 0; i < nactors; ++i) codec::put_bytes(out, impl_->actors[i]);
  codec::put_uvar(out, impl_->changes.size());
  for (const auto& c : impl_->changes)
    codec::put_str(out, {reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()});
  auto sum = codec::sha256(out);
  codec::put_bytes(out, sum);
  return out;
}

Result<Document> Document::load(std::span<const std::uint8_t> bytes) {
  auto corrupt = [](std::string what) {
    return std::unexpected(err(DocErrorCode::corrupt, std::move(what)));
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
  codec::Reader r(body.subspan(sizeof kMagic + 1));
  auto impl = std::make_unique<Impl>(ActorId{});
  impl->actors.clear();
  impl->actor_index.clear();
  impl->actor_seq.clear();
  impl->actor_end_op.clear();
  std::size_t nactors = r.count(16);
  for (std::size_t i = 0; i < nactors; ++i) {
    auto b = r.bytes(16);
    ActorId a{};
    std::copy(b.begin(), b.end(), a.begin());
    if (r.failed() || impl->intern(a) != i) return corrupt("bad actor table");
  }
  std::size_t nchanges = r.count(2);
  for (std::size_t i = 0; i < nchanges; ++i) {
    auto s = r.str();
    if (r.failed()) return corrupt("truncated history");
    auto c = detail::decode_change(std::vector<std::uint8_t>(s.begin(), s.end()));
    if (!c) return std::unexpected(c.error());
    if (impl->change_index.contains(c->hash) || impl->readiness(*c) != Impl::Readiness::ready) {
      return corrupt("history out of order");
    }
    if (auto ok = impl->apply_change(std::move(*c)); !ok) return std::unexpected(ok.error());
  }
  if (!r.at_end()) return corrupt("trailing bytes");
  impl->self = impl->intern(random_actor());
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
