// Committing, receiving and giving out changes, and the history of a loaded
// document decoded on first use.

#include <algorithm>
#include <ctime>
#include <unordered_set>

#include "base/log.hpp"
#include "impl.hpp"

namespace zarn::crdt {

namespace {
// What the saved history needs to know of the document's texts.
template <class Impl>
detail::AnchorGuide anchor_guide(const Impl& im) {
  return detail::AnchorGuide(
      [&im](ObjId id) -> const detail::TextSeq* {
        const Obj* o = im.find(id);
        return o && o->kind == ObjKind::text ? &*o->text : nullptr;
      },
      [&im](OpId a, OpId b) { return im.greater(a, b); });
}
}  // namespace

Result<void> Document::Impl::ensure_history() const {
  if (!lazy) return {};
  if (history_fault) return std::unexpected(*history_fault);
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
  for (const auto* list : {&incoming, &waiting}) {
    for (const auto& c : *list) {
      if (needs(c)) return ensure_history();
    }
  }
  return {};
}

void Document::Impl::extend_segments() {
  if (segmented == history.size()) return;
  if (segmented < history.base()) need_history();
  std::uint64_t text_base = 0;
  for (const auto& seg : segments) text_base += seg->text_len;
  const auto guide = anchor_guide(*this);
  segments.push_back(encode_segment(history, static_cast<std::uint32_t>(segmented),
                                    static_cast<std::uint32_t>(history.size()),
                                    placed ? &text_places : nullptr, text_base, &guide));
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
    auto merged = encode_segment(history, static_cast<std::uint32_t>(prev.first),
                                 static_cast<std::uint32_t>(segmented), nullptr, 0, &guide);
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
  if (lazy) {
    auto it = actor_index.find(c.actors[0]);
    if (it != actor_index.end() && it->second < lazy->seq.size() &&
        c.seq <= lazy->seq[it->second]) {
      need_history();
    }
  }
  return history.find(c.hash).has_value();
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

Document::Impl::Readiness Document::Impl::readiness(const DecodedChange& c) const {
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

Result<void> Document::Impl::apply_change(DecodedChange c) {
  std::vector<std::uint32_t> map_actor;
  for (const auto& a : c.actors) map_actor.push_back(intern(a));
  std::uint32_t author = map_actor[0];
  if (c.start_op < actor_end_op[author]) {
    return std::unexpected(err(Errc::corrupt, "change: op ids reused by their actor"));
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
  ZARN_TRY(check_ops(c.ops, c.start_op, author));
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

Result<void> Document::Impl::receive(std::vector<DecodedChange> incoming) {
  ZARN_TRY(history_for(incoming));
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
          result =
              std::unexpected(err(Errc::corrupt, "change: sequence number reused by its actor"));
        }
        continue;
      }
      if (auto ok = apply_change(std::move(c)); !ok && result) result = ok;
    }
    waiting = std::move(still);
  }
  return result;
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
