// Applying operations, local and remote alike, and checking a remote
// change before any of it is applied.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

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
    case OpType::splice: {
      auto& seq = *find(op.obj)->text;
      for (const auto& d : op.dels) {
        for (std::uint32_t k = 0; k < d.len; ++k) {
          seq.delete_remote(OpId{d.start.counter + k, d.start.actor});
        }
      }
      seq.insert_remote(op.ref, id, op.text, gt);
      break;
    }
  }
}

Result<void> Document::Impl::check_ops(const std::vector<Op>& ops, std::uint64_t start_op,
                                       std::uint32_t author, BatchOverlay& batch) const {
  auto bad = [](std::string what) {
    return std::unexpected(err(Errc::corrupt, "change: " + std::move(what)));
  };
  // What this change adds joins the batch only once all of it checks out.
  std::unordered_map<ObjId, ObjKind, IdHash> created;
  std::unordered_set<ElemKey, ElemKeyHash> mine;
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
    const Obj* here = find(op.obj);
    if (here) {
      kind = here->kind;
    } else if (auto k = created_kind(op.obj)) {
      kind = *k;
    } else {
      return bad("operation on an unknown object");
    }
    // An element is known in the object that holds it, never in another.
    auto elem_known = [&](OpId e) {
      const ElemKey key{op.obj, e};
      if (mine.contains(key) || batch.new_elems.contains(key)) return true;
      if (!here) return false;
      return kind == ObjKind::text ? here->text->contains(e) : here->list.contains(e);
    };
    auto add_elem = [&](OpId e) { mine.insert(ElemKey{op.obj, e}); };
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
          if (op.ref.counter != 0 && !elem_known(op.ref)) return bad("unknown anchor element");
          add_elem(id);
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
        for (std::uint32_t k = 0; k < op.text_len; ++k) add_elem(OpId{id.counter + k, id.actor});
        break;
    }
    if (op.type == OpType::put_obj || op.type == OpType::insert_obj) {
      if (find(id) || created_kind(id)) return bad("object created twice");
      created.emplace(id, op.kind);
    }
  }
  batch.created.insert(created.begin(), created.end());
  batch.new_elems.insert(mine.begin(), mine.end());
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
