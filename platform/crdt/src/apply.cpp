// Applying operations, local and remote alike, and checking a remote
// change before any of it is applied.

#include <algorithm>
#include <unordered_map>

#include "impl.hpp"

namespace zarn::crdt {

void Document::Impl::apply_op(const Op& op, OpId id) {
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
      auto it = o.map.find(key_table, op.key);
      if (it == o.map.end()) {
        if (op.type == OpType::del_key) break;
        it = o.map.emplace(key_table, op.key);
      }
      std::optional<Entry> add;
      if (op.type != OpType::del_key) add = Entry{id, Cell(v)};
      it->entries.update(op.pred, std::move(add), gt);
      if (it->entries.empty()) o.map.erase(it);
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
      find(op.obj)->list.integrate(op.ref, detail::ListElem{id, id, Cell(v), false}, gt);
      break;
    }
    case OpType::set_at: {
      auto& seq = find(op.obj)->list;
      auto* e = seq.find(op.ref);
      if (greater(id, e->val_id)) {
        e->val_id = id;
        e->v = Cell(op.value);
      }
      break;
    }
    case OpType::del_at:
      find(op.obj)->list.remove(op.ref);
      break;
    case OpType::splice:
      apply_splice(op.obj, id, op.ref, op.text, op.text_len, op.dels);
      break;
  }
}

void Document::Impl::apply_splice(ObjId obj, OpId id, OpId ref, std::string_view text,
                                  std::uint32_t len, std::span<const detail::DelRun> dels) {
  auto& seq = *find(obj)->text;
  for (const auto& d : dels) seq.delete_remote(d.start, d.len);
  seq.insert_remote(ref, id, text, len, [this](OpId a, OpId b) { return greater(a, b); });
}

namespace {

// The elements one op of a change refers to, checked against the object it
// works on, the change's earlier ops and the batch's earlier changes.
// `Overlay` is the batch's record (Document::Impl::BatchOverlay).
template <class Overlay>
struct ChangeElements {
  const Obj* here;  // the object as it is in the document, if it is there
  ObjKind kind;
  ObjId obj;
  std::uint32_t author;
  std::uint64_t start_op;  // the author's ids from here on are the change's own
  const std::vector<typename Overlay::Run>& made;  // by the change's earlier ops
  const Overlay& batch;

  // Whether the elements (start.counter + k, start.actor), k < len, are all
  // in this object: made by an earlier op of the change or an earlier change
  // of the batch, or there already.
  bool known(OpId start, std::uint64_t len) const {
    using Made = typename Overlay::Run;
    while (len > 0) {
      if (start.actor == author && start.counter >= start_op) {
        auto it = std::upper_bound(made.begin(), made.end(), start.counter,
                                   [](std::uint64_t c, const Made& m) { return c < m.counter; });
        if (it == made.begin()) return false;
        --it;
        if (it->obj != obj || start.counter - it->counter >= it->len) return false;
        const std::uint64_t take = std::min(len, it->len - (start.counter - it->counter));
        start.counter += take;
        len -= take;
        continue;
      }
      std::uint64_t n = len;
      if (start.actor == author) n = std::min(n, start_op - start.counter);
      const auto in_object = [&](std::uint64_t k) {
        return here && (kind == ObjKind::text ? here->text->contains_run(start, k)
                                              : k == 1 && here->list.contains(start));
      };
      std::uint64_t take = 0;
      if (in_object(n)) {
        take = n;
      } else if (std::uint64_t t = batch.made_run(obj, start, n); t > 0) {
        take = t;
      } else if (n > 1 && in_object(1)) {
        take = 1;
      } else {
        return false;
      }
      start.counter += take;
      len -= take;
    }
    return true;
  }
};

}  // namespace

Result<void> Document::Impl::check_ops(const std::vector<Op>& ops, std::uint64_t start_op,
                                       std::uint32_t author, BatchOverlay& batch) const {
  // What this change makes joins the batch only once all of it checks out.
  std::unordered_map<ObjId, ObjKind, IdHash> created;
  // The elements the change's earlier ops made, each stretch with the object
  // it went into. A change's op ids go up op by op, so a stretch is found by
  // its counter, and a text's inserted characters are one stretch.
  using Made = BatchOverlay::Run;
  std::vector<Made>& made = made_scratch;
  made.clear();
  auto bad = [](std::string what) { return fail(Errc::corrupt, "change: " + std::move(what)); };
  auto created_kind = [&](ObjId id) -> std::optional<ObjKind> {
    if (auto it = created.find(id); it != created.end()) return it->second;
    if (auto it = batch.created.find(id); it != batch.created.end()) return it->second;
    return std::nullopt;
  };
  std::uint64_t counter = start_op;
  for (const auto& op : ops) {
    OpId id{counter, author};
    counter += op.width();
    ObjKind kind;
    const Obj* here = nullptr;
    if (batch.last_obj && batch.last_obj->id == op.obj) {
      here = batch.last_obj->here;
      kind = batch.last_obj->kind;
    } else if ((here = find(op.obj))) {
      kind = here->kind;
      batch.last_obj = BatchOverlay::Known{op.obj, here, kind};
    } else if (auto it = batch.created.find(op.obj); it != batch.created.end()) {
      kind = it->second;
      batch.last_obj = BatchOverlay::Known{op.obj, nullptr, kind};
    } else if (auto k = created_kind(op.obj)) {
      kind = *k;
    } else {
      return bad("operation on an unknown object");
    }
    const ChangeElements<BatchOverlay> elements{here, kind, op.obj, author, start_op, made, batch};
    auto known = [&](OpId start, std::uint64_t len) { return elements.known(start, len); };
    switch (op.type) {
      case OpType::put:
      case OpType::put_obj:
      case OpType::del_key:
        if (kind != ObjKind::map) return bad("map operation on a " + std::string(kind_name(kind)));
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
          if (op.ref.counter != 0 && !known(op.ref, 1)) return bad("unknown anchor element");
          made.push_back(Made{id.counter, 1, op.obj});
        } else if (op.ref.counter == 0 || !known(op.ref, 1)) {
          return bad("unknown element");
        }
        break;
      case OpType::splice:
        if (kind != ObjKind::text)
          return bad("text operation on a " + std::string(kind_name(kind)));
        if (op.ref.counter >= id.counter) return bad("text inserted before its anchor");
        if (op.ref.counter != 0 && !known(op.ref, 1)) return bad("unknown anchor character");
        for (const auto& d : op.dels) {
          if (!known(d.start, d.len)) return bad("unknown character");
        }
        if (op.text_len > 0) made.push_back(Made{id.counter, op.text_len, op.obj});
        break;
    }
    if (op.type == OpType::put_obj || op.type == OpType::insert_obj) {
      if (find(id) || created_kind(id)) return bad("object created twice");
      created.emplace(id, op.kind);
    }
  }
  if (!batch.more) return {};
  batch.created.insert(created.begin(), created.end());
  if (!made.empty()) {
    auto& runs = batch.make_author(author).made;
    for (const auto& m : made) {
      // A stretch that goes on from the last one in the same object joins
      // it: typing, a character a change, keeps one stretch.
      if (!runs.empty() && runs.back().obj == m.obj &&
          runs.back().counter + runs.back().len == m.counter) {
        runs.back().len += m.len;
      } else {
        runs.push_back(BatchOverlay::Run{m.counter, m.len, m.obj});
      }
    }
  }
  return {};
}

OpId Document::Impl::local(Op op, bool applied) {
  if (pending.empty()) {
    pending_start = max_op + 1;
    pending.clear(self);  // the author is whoever this copy is now
  }
  OpId id{max_op + 1, self};
  max_op += op.width();
  if (!applied) apply_op(op, id);
  pending.add(op);
  ++op_count;
  return id;
}

}  // namespace zarn::crdt
