// Committing, receiving and giving out changes, and the history of a loaded
// document decoded on first use.

#include <algorithm>
#include <array>
#include <ctime>
#include <unordered_set>

#include "base/log.hpp"
#include "impl.hpp"

namespace zarn::crdt {

namespace {
// What the saved history needs to know of the document's texts. Texts are
// asked after in the order the history made them, which is mostly the
// objects' own order: the few objects after the last one found are looked
// at before the index (a lookup there misses the cache on a large document).
template <class Impl>
detail::AnchorGuide anchor_guide(const Impl& im) {
  return detail::AnchorGuide(
      [&im, near = std::size_t{0}](ObjId id) mutable -> const detail::TextSeq* {
        const std::size_t end = std::min(im.objs.size(), near + 8);
        std::optional<std::size_t> at;
        for (std::size_t i = near; i < end && !at; ++i) {
          if (im.objs[i].id() == id) at = i;
        }
        if (!at) at = im.obj_index.find(id, im.objs);
        if (!at) return nullptr;
        near = *at;
        const Obj& o = im.objs[*at];
        return o.kind == ObjKind::text ? &*o.text : nullptr;
      },
      [&im](OpId a, OpId b) { return im.greater(a, b); });
}
}  // namespace

Result<void> Document::Impl::ensure_history() const {
  if (!lazy) return {};
  if (history_fault) return fail(*history_fault);
  detail::History full;
  if (auto ok = decode_history(segments, *lazy, actors, anchor_guide(*this), full); !ok) {
    history_fault = ok.error();
    return ok;
  }
  for (auto j = static_cast<std::uint32_t>(history.base()); j < history.size(); ++j) {
    auto r = history.record(j);
    full.add(history.hash(j), r.meta, r.deps, r.extra_actors, r.body);
  }
  history = std::move(full);
  lazy.reset();
  return {};
}

bool Document::Impl::history_ready() const {
  if (!lazy) return true;
  bool first = !history_fault;
  auto ok = ensure_history();
  if (!ok && first) {
    log::error("the document's saved history does not read (" + ok.error().text() +
               "); only the changes made since it was opened can be given out");
  }
  return ok.has_value();
}

Result<void> Document::Impl::history_for(const std::vector<DecodedChange>& incoming) const {
  if (!lazy) return {};
  auto needs = [this](const DecodedChange& c) {
    auto it = actor_index.find(c.actors[0]);
    if (it != actor_index.end() && it->second < lazy->seq.size() &&
        c.seq <= lazy->seq[it->second]) {
      return true;  // might be a change of the loaded history
    }
    for (const auto& d : c.deps) {
      if (!lazy_head_hash(d) && !history.find(d)) return true;
    }
    return false;
  };
  for (const auto& c : incoming) {
    if (needs(c)) return ensure_history();
  }
  return {};
}

void Document::Impl::extend_segments(detail::Buffers* buffers) {
  if (segmented == history.size()) return;
  if (segmented < history.base()) need_history();
  std::uint64_t text_base = 0;
  for (const auto& seg : segments) text_base += seg->text_len;
  // A long run of changes never saved (a history's first save) is encoded
  // as several segments at once. Their counts are equal, so later saves
  // merge them as the changes after them grow.
  const std::size_t fresh = history.size() - segmented;
  const std::size_t pieces = std::min(kMaxPieces, fresh / kPieceChanges);
  if (pieces > 1) {
    auto made = encode_segments(
        history, static_cast<std::uint32_t>(segmented), static_cast<std::uint32_t>(history.size()),
        pieces, placed ? &text_places : nullptr, text_base, [this] { return anchor_guide(*this); },
        buffers);
    segments.insert(segments.end(), made.begin(), made.end());
    segmented = history.size();
    return;
  }
  const auto guide = anchor_guide(*this);
  segments.push_back(encode_segment(history, static_cast<std::uint32_t>(segmented),
                                    static_cast<std::uint32_t>(history.size()),
                                    placed ? &text_places : nullptr, text_base, &guide, buffers));
  segmented = history.size();
  while (segments.size() >= 2) {
    const Segment& last = *segments.back();
    const Segment& prev = *segments[segments.size() - 2];
    if (prev.first < history.base() || last.count * 2 < prev.count) break;
    // Text of an older layout joins the text part: what follows it moves.
    if (prev.layout < kTextPartLayout) {
      placed = false;
      text_places.clear();
    }
    auto merged =
        encode_segment(history, static_cast<std::uint32_t>(prev.first),
                       static_cast<std::uint32_t>(segmented), nullptr, 0, &guide, buffers);
    segments.pop_back();
    segments.back() = std::move(merged);
  }
}

const ChangeHash& Document::Impl::head_hash(std::uint32_t idx) const {
  if (idx < history.base()) {
    for (const auto& [i, h] : lazy->heads) {
      if (i == idx) return h;
    }
    need_history();
  }
  return history.hash(idx);
}

void Document::Impl::encode_change(std::uint32_t i, std::vector<std::uint8_t>& out) const {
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

std::optional<std::uint32_t> Document::Impl::find_change(const ChangeHash& h) const {
  if (auto i = head_index(h)) return i;
  if (lazy) {
    for (const auto& [i, hh] : lazy->heads) {
      if (hh == h) return i;
    }
    if (auto i = history.find(h)) return i;
    need_history();
  }
  return history.find(h);
}

bool Document::Impl::known(const DecodedChange& c) const {
  // A change here has a sequence number its author reached: one past it is
  // new without a look at the hashes (the usual case for a live change).
  auto it = actor_index.find(c.actors[0]);
  if (it == actor_index.end() || c.seq > actor_seq[it->second]) return false;
  if (lazy && it->second < lazy->seq.size() && c.seq <= lazy->seq[it->second]) need_history();
  return history.find(c.hash).has_value();
}

std::optional<std::uint32_t> Document::Impl::head_index(const ChangeHash& h) const {
  if (heads.size() > 8) return std::nullopt;  // the index is the quicker then
  for (auto i : heads) {
    if (head_hash(i) == h) return i;
  }
  return std::nullopt;
}

std::optional<ChangeHash> Document::Impl::commit(std::int64_t time) {
  if (pending.empty()) return std::nullopt;
  if (time == 0) time = static_cast<std::int64_t>(std::time(nullptr));
  auto local_actors = pending.actors();
  std::vector<ActorId> table;
  for (auto a : local_actors) table.push_back(actors[a]);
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
  pending.body(scratch);
  auto hash = codec::sha256(scratch);
  auto deps_idx = heads;
  record(hash, m, deps_idx, local_actors.subspan(1), std::span(scratch).subspan(body_pos),
         max_op + 1);
  pending.clear(self);
  return hash;
}

void Document::Impl::record(const ChangeHash& hash, const detail::ChangeMeta& m,
                            std::span<const std::uint32_t> deps,
                            std::span<const std::uint32_t> extra_actors,
                            std::span<const std::uint8_t> body, std::uint64_t end_op) {
  auto idx = history.add(hash, m, deps, extra_actors, body);
  for (auto d : deps) std::erase(heads, d);
  heads.push_back(idx);
  actor_seq[m.actor] = m.seq;
  actor_end_op[m.actor] = end_op;
  max_op = std::max(max_op, end_op - 1);
}

std::optional<bool> Document::Impl::present(const ChangeHash& h) const {
  if (head_index(h) || history.find(h)) return true;
  if (!lazy) return false;
  if (lazy_head_hash(h)) return true;
  if (!ensure_history()) return std::nullopt;
  return history.find(h).has_value();
}

void Document::Impl::name_actors(DecodedChange& c, const detail::Ids& table) {
  auto fix = [&](OpId& id) {
    if (id.counter != 0) id.actor = table[id.actor];
  };
  for (auto& op : c.ops) {
    fix(op.obj);
    fix(op.ref);
    for (auto& pr : op.pred) fix(pr);
    for (auto& d : op.dels) fix(d.start);
  }
}

void Document::Impl::forget_actors_from(std::size_t n) {
  if (n < actors.size()) table_actors.clear();
  for (std::size_t k = n; k < actors.size(); ++k) actor_index.erase(actors[k]);
  actors.resize(n);
  actor_seq.resize(n);
  actor_end_op.resize(n);
}

Result<Document::Impl::Prepared> Document::Impl::prepare(DecodedChange& c, BatchOverlay& batch) {
  detail::Ids table;
  for (const auto& a : c.actors) table.push_back(intern(a));
  return prepare(c, table, batch);
}

Result<Document::Impl::Prepared> Document::Impl::prepare(DecodedChange& c, const detail::Ids& table,
                                                         BatchOverlay& batch) {
  Prepared p;
  p.change = &c;
  p.actors = table;
  const std::uint32_t author = p.actors[0];
  const BatchOverlay::Author* in_batch = batch.author(author);
  const bool earlier = in_batch && in_batch->seq != 0;  // a change of the batch went before
  const std::uint64_t last = earlier ? in_batch->seq : actor_seq[author];
  // The author's previous change is an ancestor of this one, so with every
  // dependency here it is here too.
  if (c.seq <= last) {
    return fail(Errc::corrupt, "change: sequence number reused by its actor");
  }
  if (c.seq != last + 1) {
    return fail(Errc::corrupt, "change: sequence number skipped by its actor");
  }
  const std::uint64_t end = earlier ? in_batch->end_op : actor_end_op[author];
  if (c.start_op < end) {
    return fail(Errc::corrupt, "change: op ids reused by their actor");
  }
  name_actors(c, p.actors);
  ZARN_TRY(check_ops(c.ops, c.start_op, author, batch));
  p.end_op = c.end_op();
  if (batch.more) {
    BatchOverlay::Author& a = batch.make_author(author);
    a.seq = c.seq;
    a.end_op = p.end_op;
  }
  return p;
}

void Document::Impl::apply_prepared(const Prepared& p, std::span<const std::uint8_t> bytes) {
  const DecodedChange& c = *p.change;
  if (bytes.empty()) bytes = c.bytes;
  const std::uint32_t author = p.actors[0];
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
  detail::Ids deps;
  for (const auto& d : c.deps) deps.push_back(*find_change(d));
  record(c.hash, m, deps, std::span<const std::uint32_t>(p.actors).subspan(1),
         bytes.subspan(c.body_pos), p.end_op);
}

Result<void> Document::Impl::apply_batch(std::vector<DecodedChange>& batch,
                                         std::size_t* refused_at) {
  const std::size_t actors_before = actors.size();
  BatchOverlay overlay;
  std::vector<Prepared> ready;
  ready.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    overlay.more = i + 1 < batch.size();
    auto p = prepare(batch[i], overlay);
    if (p) {
      ready.push_back(std::move(*p));
      continue;
    }
    // Nothing of the batch stays: the actors it brought go again, and the
    // changes checked so far get back the ids they came with.
    forget_actors_from(actors_before);
    for (std::size_t k = 0; k <= i; ++k) batch[k] = *detail::decode_change(batch[k].bytes);
    if (refused_at) *refused_at = i;
    return fail(p.error());
  }
  for (const auto& p : ready) apply_prepared(p);
  return {};
}

Document::Impl::Undo Document::Impl::undo_point(std::size_t actors_before) {
  Undo u{history.mark(), actors_before, max_op};
  undo_heads.assign(heads.begin(), heads.end());
  undo_seq.assign(actor_seq.begin(), actor_seq.end());
  undo_end_op.assign(actor_end_op.begin(), actor_end_op.end());
  return u;
}

void Document::Impl::undo(const Undo& u) {
  history.truncate(u.history);
  heads.assign(undo_heads.begin(), undo_heads.end());
  actor_seq.assign(undo_seq.begin(), undo_seq.end());
  actor_end_op.assign(undo_end_op.begin(), undo_end_op.end());
  max_op = u.max_op;
  forget_actors_from(u.actors);
}

const detail::Ids& Document::Impl::actor_table(const std::vector<ActorId>& table) {
  if (table != table_actors) {
    table_ids = {};
    for (const auto& a : table) table_ids.push_back(intern(a));
    table_actors.assign(table.begin(), table.end());
  }
  return table_ids;
}

void Document::Impl::apply_ops(const DecodedChange& c, std::uint32_t author) {
  std::uint64_t counter = c.start_op;
  for (const auto& op : c.ops) {
    apply_op(op, OpId{counter, author});
    counter += op.width();
  }
}

void Document::Impl::KeptOps::keep(const DecodedChange& c, std::uint32_t author,
                                   std::size_t index) {
  const bool text_only = std::all_of(c.ops.begin(), c.ops.end(),
                                     [](const Op& op) { return op.type == OpType::splice; });
  if (!text_only) {
    ops.push_back(Splice{.text_end = index});
    return;
  }
  std::uint64_t counter = c.start_op;
  for (const auto& op : c.ops) {
    text += op.text;
    dels.insert(dels.end(), op.dels.begin(), op.dels.end());
    ops.push_back(Splice{counter, op.obj.counter, op.ref.counter, text.size(), dels.size(), author,
                         op.obj.actor, op.ref.actor, op.text_len});
    counter += op.width();
  }
}

bool Document::Impl::in_turn(const DecodedChange& c, const detail::Ids& table,
                             detail::Ids& deps) const {
  if (c.seq != actor_seq[table[0]] + 1) return false;
  deps = {};
  for (const auto& d : c.deps) {
    const auto idx = change_index(d);
    if (!idx) return false;
    deps.push_back(*idx);
  }
  return true;
}

void Document::Impl::record_checked(const DecodedChange& c, const detail::Ids& table,
                                    const detail::Ids& deps, std::span<const std::uint8_t> body,
                                    std::uint64_t end_op) {
  detail::ChangeMeta m;
  m.actor = table[0];
  m.seq = static_cast<std::uint32_t>(c.seq);
  m.start_op = c.start_op;
  m.time = c.time;
  record(c.hash, m, deps, std::span<const std::uint32_t>(table).subspan(1), body, end_op);
}

std::optional<Result<void>> Document::Impl::receive_one(DecodedChange& c,
                                                        std::span<const std::uint8_t> bytes) {
  if (!waiting.empty()) return std::nullopt;
  // What receive_streamed does for a batch, for one change: no other change
  // of the call can depend on it or be refused after it, so it is applied
  // as soon as it checks out, and nothing needs taking back after that.
  // A loaded history stays as it is: a change that follows its author's
  // last one is not one of its changes, and a dependency that is neither
  // a head nor decoded sends the change the general way.
  const std::size_t actors_before = actors.size();
  const detail::Ids& table = actor_table(c.actors);
  detail::Ids deps;
  one_overlay.more = false;
  one_overlay.last_obj.reset();
  if (in_turn(c, table, deps)) {
    auto p = prepare(c, table, one_overlay);
    if (p) {
      record_checked(c, table, deps, bytes.subspan(c.body_pos), p->end_op);
      apply_ops(c, table[0]);
      return Result<void>{};
    }
    // Its ids were named for this document: it is read again (its hash
    // stays).
    (void)detail::read_change(bytes, c, false);
  }
  // The general way tells why, or takes it apart.
  forget_actors_from(actors_before);
  return std::nullopt;
}

std::optional<Result<void>> Document::Impl::receive_in_place(
    std::span<DecodedChange* const> changes) {
  if (!streamable()) return std::nullopt;
  // As receive_streamed, with the changes read already: each is checked
  // where it lies and recorded, then all are applied. The ids of those
  // checked were named for this document; when the batch is given up they
  // are read again from their bytes (their hashes stay).
  const std::size_t actors_before = actors.size();
  Undo before;
  bool recorded = false;
  std::size_t named = 0;
  BatchOverlay overlay;
  detail::Ids deps;
  in_place_authors.clear();
  auto give_up = [&] {
    if (recorded) {
      undo(before);
    } else {
      forget_actors_from(actors_before);
    }
    for (std::size_t k = 0; k < named; ++k) {
      (void)detail::read_change(changes[k]->bytes, *changes[k], false);
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    DecodedChange& c = *changes[i];
    const detail::Ids& table = actor_table(c.actors);
    if (!in_turn(c, table, deps)) return give_up();
    overlay.more = i + 1 < changes.size();
    named = i + 1;
    auto p = prepare(c, table, overlay);
    if (!p) return give_up();  // the general way tells why
    if (!recorded && overlay.more) before = undo_point(actors_before);
    recorded = true;
    record_checked(c, table, deps, std::span(c.bytes).subspan(c.body_pos), p->end_op);
    in_place_authors.push_back(table[0]);
  }
  for (std::size_t i = 0; i < changes.size(); ++i) apply_ops(*changes[i], in_place_authors[i]);
  return Result<void>{};
}

std::optional<Result<void>> Document::Impl::receive_streamed(
    std::span<const EncodedChange> changes) {
  if (!streamable()) return std::nullopt;
  // Each change is read, checked against the document and the changes
  // before it, and recorded in the history; its ops are applied once every
  // change has checked out. A refused change takes the history back to
  // where it was, so that nothing of the batch stays. Recorded as they are
  // checked, the batch's changes are found as dependencies by their hash
  // like any other, and the second pass does not hash them again.
  const std::size_t actors_before = actors.size();
  // What recording alters is kept before the first change is recorded
  // when others follow it (nothing can be refused after a last one).
  Undo before;
  bool recorded = false;
  // A few changes are kept decoded between the passes; of a larger batch
  // the text ops are kept as they were read (KeptOps) and a change with
  // other ops is read again. One change is read into room kept from call
  // to call.
  const bool one = changes.size() == 1;
  const bool keep = changes.size() <= 8;
  std::vector<DecodedChange> kept;
  KeptOps large;
  if (!keep) large.ops.reserve(changes.size());
  DecodedChange& c = read_scratch;
  std::uint32_t last_author = 0;  // of the change read last
  BatchOverlay overlay;
  detail::Ids deps;
  auto take_back = [&] {
    if (recorded) {
      undo(before);
    } else {
      forget_actors_from(actors_before);
    }
  };
  auto give_up = [&] {
    take_back();
    return std::nullopt;
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (auto ok = detail::read_change(changes[i].bytes, c, true); !ok) {
      take_back();
      return fail(ok.error());
    }
    const detail::Ids& table = actor_table(c.actors);
    // What the general way would take apart: a change here already, one
    // whose dependency has not come, an author's changes out of turn. The
    // author's changes so far (here or earlier in the batch) are all
    // recorded: a change here already does not follow the last of them.
    const std::uint32_t author = table[0];
    last_author = author;
    if (!in_turn(c, table, deps)) return give_up();
    overlay.more = i + 1 < changes.size();
    auto p = prepare(c, table, overlay);
    if (!p) return give_up();  // the general way tells why
    if (!recorded && overlay.more) before = undo_point(actors_before);
    recorded = true;
    record_checked(c, table, deps, std::span(changes[i].bytes).subspan(c.body_pos), p->end_op);
    if (keep && !one) kept.push_back(std::move(c));
    if (!keep) large.keep(c, author, i);
  }
  if (keep) {
    // Their ids were named as they were checked.
    if (one) apply_ops(c, last_author);
    for (const auto& k : kept) apply_ops(k, actor_table(k.actors)[0]);
    return Result<void>{};
  }
  std::size_t text_at = 0;
  std::size_t dels_at = 0;
  for (const auto& k : large.ops) {
    if (k.obj == 0) {
      (void)detail::read_change(changes[k.text_end].bytes, c, false);
      const detail::Ids& table = actor_table(c.actors);
      name_actors(c, table);
      apply_ops(c, table[0]);
      continue;
    }
    apply_splice(ObjId{k.obj, k.obj_actor}, OpId{k.id, k.author}, OpId{k.ref, k.ref_actor},
                 std::string_view(large.text).substr(text_at, k.text_end - text_at), k.text_len,
                 std::span(large.dels).subspan(dels_at, k.dels_end - dels_at));
    text_at = k.text_end;
    dels_at = k.dels_end;
  }
  return Result<void>{};
}

std::optional<std::uint32_t> Document::Impl::change_index(const ChangeHash& h) const {
  if (auto i = head_index(h)) return i;
  return history.find(h);
}

Result<void> Document::Impl::apply_change(DecodedChange c) {
  std::vector<DecodedChange> one;
  one.push_back(std::move(c));
  return apply_batch(one, nullptr);
}

void Document::Impl::wait_for_deps(DecodedChange c, std::uint64_t origin) {
  std::vector<ChangeHash> missing;
  for (const auto& d : c.deps) {
    if (std::find(missing.begin(), missing.end(), d) != missing.end()) continue;
    // A dependency whose presence cannot be told (the saved history does
    // not decode) is waited for.
    if (auto p = present(d); !p || !*p) missing.push_back(d);
  }
  waiting.add(std::move(c), origin, missing);
}

bool Document::Impl::in_order(const std::vector<DecodedChange>& incoming) const {
  if (!waiting.empty()) return false;
  // Each author's changes new here and one after the other, so that none is
  // here already or twice in the batch.
  struct Last {
    const ActorId* actor;
    std::uint64_t seq;
  };
  std::array<Last, 16> last_of{};
  std::span<Last> last(last_of.data(), 0);
  // The batch's hashes with their positions, sorted; made only when a
  // dependency is neither here nor the change just before.
  std::vector<std::pair<ChangeHash, std::size_t>> sorted;
  auto earlier = [&](const ChangeHash& d, std::size_t i) {
    if (i == 0) return false;
    if (incoming[i - 1].hash == d) return true;
    if (sorted.empty()) {
      sorted.reserve(incoming.size());
      for (std::size_t k = 0; k < incoming.size(); ++k) sorted.emplace_back(incoming[k].hash, k);
      std::sort(sorted.begin(), sorted.end());
    }
    auto it = std::lower_bound(sorted.begin(), sorted.end(), std::pair{d, std::size_t{0}});
    return it != sorted.end() && it->first == d && it->second < i;
  };
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    const DecodedChange& c = incoming[i];
    auto l = std::find_if(last.begin(), last.end(),
                          [&](const Last& x) { return *x.actor == c.actors[0]; });
    if (l == last.end()) {
      if (last.size() == last_of.size() || known(c)) return false;
      last_of[last.size()] = Last{&c.actors[0], c.seq};
      last = std::span(last_of.data(), last.size() + 1);
    } else {
      if (c.seq != l->seq + 1) return false;
      l->seq = c.seq;
    }
    for (const auto& d : c.deps) {
      if (earlier(d, i)) continue;
      if (auto p = present(d); !p || !*p) return false;
    }
  }
  return true;
}

void Document::Impl::drop_known(std::vector<DecodedChange>& incoming) const {
  std::unordered_set<ChangeHash, ChangeHashHash> seen;
  std::erase_if(incoming, [&](const DecodedChange& c) {
    return !seen.insert(c.hash).second || waiting.contains(c.hash) || known(c);
  });
}

Result<void> Document::Impl::receive(std::vector<DecodedChange> incoming, std::uint64_t origin) {
  ZARN_TRY(history_for(incoming));
  // The usual case, a copy's changes in the order it made them and each
  // one's dependencies here or before it: applied as they are.
  if (in_order(incoming)) return apply_batch(incoming, nullptr);
  drop_known(incoming);
  for (;;) {
    // The order to apply in: each change once its dependencies are here or
    // earlier in it, the waiting changes it completes right after. Waiting
    // changes are found through the dependency they wait for.
    struct Planned {
      bool from_frame = false;
      std::size_t index = 0;  // in `incoming`
      std::uint64_t key = 0;  // in `waiting`
    };
    std::vector<Planned> order;
    std::unordered_set<ChangeHash, ChangeHashHash> planned;
    std::vector<std::size_t> lacking(incoming.size(), 0);
    std::unordered_map<ChangeHash, std::vector<std::size_t>, ChangeHashHash> frame_waiters;
    std::unordered_map<std::uint64_t, std::size_t> completed;  // deps arrived, per waiting key
    std::vector<ChangeHash> released;
    auto plan = [&](Planned p, const ChangeHash& h) {
      order.push_back(p);
      planned.insert(h);
      released.push_back(h);
    };
    for (auto key : waiting.ready()) plan({false, 0, key}, waiting.find(key)->change.hash);
    auto drain = [&] {
      while (!released.empty()) {
        const ChangeHash h = released.back();
        released.pop_back();
        if (auto it = frame_waiters.find(h); it != frame_waiters.end()) {
          for (auto i : it->second) {
            if (--lacking[i] == 0) plan({true, i, 0}, incoming[i].hash);
          }
        }
        waiting.waiters(h, [&](std::uint64_t key, const WaitingChanges::Entry& e) {
          if (++completed[key] == e.missing) plan({false, 0, key}, e.change.hash);
        });
      }
    };
    drain();
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      std::vector<ChangeHash> deps = incoming[i].deps;
      std::sort(deps.begin(), deps.end());
      deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
      for (const auto& d : deps) {
        if (planned.contains(d)) continue;
        if (auto p = present(d); p && *p) continue;
        ++lacking[i];
        frame_waiters[d].push_back(i);
      }
      if (lacking[i] == 0) {
        plan({true, i, 0}, incoming[i].hash);
        drain();
      }
    }

    std::vector<DecodedChange> batch;
    std::vector<std::uint64_t> origins;  // of the waiting changes taken, by batch position
    batch.reserve(order.size());
    for (const auto& p : order) {
      if (p.from_frame) {
        batch.push_back(std::move(incoming[p.index]));
        origins.push_back(origin);
      } else {
        origins.push_back(waiting.find(p.key)->origin);
        batch.push_back(waiting.take(p.key));
      }
    }
    std::size_t refused = 0;
    auto applied = apply_batch(batch, &refused);
    if (applied) {
      for (const auto& c : batch) waiting.arrived(c.hash);
      for (std::size_t i = 0; i < incoming.size(); ++i) {
        if (lacking[i] != 0) wait_for_deps(std::move(incoming[i]), origin);
      }
      return {};
    }
    // Put back what was taken: the waiting changes wait again, the frame's
    // are ready for another try.
    const bool frame_refused = order[refused].from_frame;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (order[k].from_frame) {
        incoming[order[k].index] = std::move(batch[k]);
      } else if (k != refused || frame_refused) {
        wait_for_deps(std::move(batch[k]), origins[k]);
      }
    }
    if (frame_refused) return applied;
    // A waiting change that does not apply now never will: it goes, and the
    // rest is tried again without it.
    log::warn("a change that waited for its dependencies was refused and dropped: " +
              applied.error().text());
  }
}

std::vector<EncodedChange> Document::Impl::encoded(const std::vector<bool>* skip) const {
  std::vector<EncodedChange> out;
  const std::size_t from = history_ready() ? 0 : history.base();
  for (std::size_t i = from; i < history.size(); ++i) {
    if (skip && (*skip)[i]) continue;
    EncodedChange c;
    encode_change(static_cast<std::uint32_t>(i), c.bytes);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zarn::crdt
