// What changed between two versions of the document, and a copy as of a
// version.

#include <algorithm>
#include <unordered_map>

#include "impl.hpp"

namespace zarn::crdt {

// Maps each hash to its change index, in the order given. In a lazily loaded document a hash that
// is neither a lazily known head nor already in the loaded history triggers a full history load
// before the lookup. A hash still unknown after that fails the whole call as corrupt, and no
// partial list is returned.
Result<std::vector<std::uint32_t>> Document::Impl::resolve(
    std::span<const ChangeHash> hashes) const {
  std::vector<std::uint32_t> out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) {
    if (lazy && !lazy_head_hash(h) && !history.find(h)) {
      ZARN_TRY(ensure_history());
    }
    auto i = find_change(h);
    if (!i) return fail(Errc::corrupt, "unknown change");
    out.push_back(*i);
  }
  return out;
}

// Returns the changes that are ancestors of exactly one of `a` and `b`. `side` is a bitmask: 1
// means reached from `a`, 2 from `b`, 3 from both. Pops highest index first, so a change's side is
// final when it is popped only if every dependency has a lower index than the change naming it.
// Example: a={5}, b={7}, 7 depends on 5. Pop 7 (side 2) and output it. Then 5 becomes 3 and
// `single` drops to 0, so the result is {7}.
Result<std::vector<std::uint32_t>> Document::Impl::one_sided(
    std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) const {
  std::unordered_map<std::uint32_t, std::uint8_t> side;
  std::vector<std::uint32_t> queue;  // a max-heap of indices
  std::size_t single = 0;            // queued changes not known to both sides
  // A first sighting queues the change and counts it as one-sided unless it is already 3. A repeat
  // sighting only merges bits, uncounting the change when it turns into 3.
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
  // Once every queued change is known to both sides, all of their ancestors are too, so the walk
  // stops without draining the queue.
  while (single > 0) {
    std::pop_heap(queue.begin(), queue.end());
    std::uint32_t i = queue.back();
    queue.pop_back();
    std::uint8_t s = side[i];
    if (s != 3) {
      --single;
      out.push_back(i);
    }
    // Ancestors inherit the popped change's bits. Changes already at 3 still pass them on, so
    // shared history is marked 3 and never reported.
    for (auto d : ZARN_TRY(deps_of(i))) reach(d, s);
  }
  return out;
}

// Records each op's target object, and for object-creating ops the new object with its parent.
// `counter` starts at `start_op` and advances by each op's width, giving each op its id counter.
// `table` maps change-local actor numbers to document actors, with entry 0 as the author. With
// `nops` the ops are scanned as a counted run, otherwise as a change body. Returns false when
// scanning fails.
bool Document::Impl::note_ops(std::span<const std::uint8_t> ops, std::optional<std::size_t> nops,
                              std::span<const std::uint32_t> table, std::uint64_t start_op,
                              ChangedObjects& out) {
  std::uint64_t counter = start_op;
  auto note = [&](const detail::OpTarget& t) {
    ObjId target = t.obj;
    // Ids with counter zero are kept as they are, with no actor to translate.
    if (target.counter != 0) {
      if (target.actor >= table.size()) zarn::fatal("crdt", "a stored change names no such actor");
      target.actor = table[target.actor];
    }
    out.objects.push_back(target);
    if (t.type == OpType::put_obj || t.type == OpType::insert_obj) {
      ObjId made{counter, table[0]};
      out.objects.push_back(made);
      out.created.push_back(ChangedObjects::Created{made, target});
    }
    counter += t.width;
  };
  return nops ? detail::scan_ops(ops, *nops, note) : detail::scan_body(ops, note);
}

// `table` is rebuilt per change as author first, then the change's extra actors, reusing one
// vector across the loop.
void Document::Impl::note_changes(std::span<const std::uint32_t> changes,
                                  ChangedObjects& out) const {
  std::vector<std::uint32_t> table;
  for (auto i : changes) {
    auto r = history.record(i);
    table.assign(1, r.meta.actor);
    table.insert(table.end(), r.extra_actors.begin(), r.extra_actors.end());
    if (!note_ops(r.body, std::nullopt, table, r.meta.start_op, out)) {
      zarn::fatal("crdt", "a stored change does not decode");
    }
  }
}

// Objects are sorted and deduplicated so `contains` can binary-search. Created entries are ordered
// by object, and `unique` drops adjacent equal entries.
void Document::Impl::finish(ChangedObjects& out) {
  std::sort(out.objects.begin(), out.objects.end());
  out.objects.erase(std::unique(out.objects.begin(), out.objects.end()), out.objects.end());
  auto by_object = [](const auto& a, const auto& b) { return a.object < b.object; };
  std::sort(out.created.begin(), out.created.end(), by_object);
  out.created.erase(std::unique(out.created.begin(), out.created.end()), out.created.end());
}

// Finds the one-sided changes first. If any lies below `history.base()`, the full history is
// loaded once before records are read. With `with_pending`, uncommitted ops are scanned too,
// counted from `pending_start`.
Result<ChangedObjects> Document::Impl::changed(std::span<const std::uint32_t> a,
                                               std::span<const std::uint32_t> b,
                                               bool with_pending) const {
  const std::vector<std::uint32_t> changes = ZARN_TRY(one_sided(a, b));
  for (auto i : changes) {
    if (i < history.base()) {
      ZARN_TRY(ensure_history());
      break;
    }
  }
  ChangedObjects out;
  note_changes(changes, out);
  if (with_pending && !pending.empty() &&
      !note_ops(pending.ops(), pending.size(), pending.actors(), pending_start, out)) {
    zarn::fatal("crdt", "uncommitted operations do not read back");
  }
  finish(out);
  return out;
}

// Correct only after `finish` has sorted `objects`.
bool ChangedObjects::contains(ObjId id) const {
  return std::binary_search(objects.begin(), objects.end(), id);
}

// Compares two committed states; uncommitted ops are left out.
Result<ChangedObjects> Document::changed_objects(std::span<const ChangeHash> before,
                                                 std::span<const ChangeHash> after) const {
  const auto a = ZARN_TRY(impl_->resolve(before));
  const auto b = ZARN_TRY(impl_->resolve(after));
  return impl_->changed(a, b, false);
}

// Compares against the current heads and includes uncommitted ops.
Result<ChangedObjects> Document::changed_since(std::span<const ChangeHash> before) const {
  const auto a = ZARN_TRY(impl_->resolve(before));
  return impl_->changed(a, impl_->heads, true);
}

// Marks the ancestry of `heads` by a depth-first walk over dependencies, needing the whole history
// loaded. The kept changes are then re-encoded and replayed into a fresh copy in ascending index
// order.
Result<Document> Document::fork_at(std::span<const ChangeHash> heads) const {
  std::vector<std::uint32_t> stack = ZARN_TRY(impl_->resolve(heads));
  ZARN_TRY(impl_->ensure_history());
  const auto& hist = impl_->history;
  std::vector<bool> keep(hist.size(), false);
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
    ZARN_TRY(copy->apply_change(ZARN_TRY(detail::decode_change(bytes))));
  }
  // Interned after the copied actors, so their indices stay as they were and the copy writes under
  // a new random actor.
  copy->self = copy->intern(random_actor());
  return Document(std::move(copy));
}

}  // namespace zarn::crdt
