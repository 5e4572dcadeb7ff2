#pragma once

// The document's inside, shared by its parts: document.cpp (the API),
// apply.cpp (operations), history_ops.cpp (changes, merges), changed.cpp
// (comparing versions) and snapshot.cpp with segments.cpp (the saved form).

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fatal.hpp"
#include "base/random.hpp"
#include "change.hpp"
#include "codec.hpp"
#include "crdt/document.hpp"
#include "history.hpp"
#include "objects.hpp"
#include "saved_form.hpp"
#include "waiting.hpp"

namespace zarn::crdt {

namespace detail {

struct IdHash {
  std::size_t operator()(ObjId id) const {
    return static_cast<std::size_t>((id.counter * 0x9E3779B97F4A7C15ull) ^
                                    (id.actor * 0xC2B2AE3Dull));
  }
};

// An element (list element or character) of one object.
struct ElemKey {
  ObjId obj;
  OpId elem;
  friend constexpr bool operator==(ElemKey, ElemKey) = default;
};
struct ElemKeyHash {
  std::size_t operator()(ElemKey k) const {
    return IdHash{}(k.obj) * 31 ^ IdHash {}(k.elem);
  }
};

inline std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

inline ActorId random_actor() {
  return zarn::random_array<std::tuple_size_v<ActorId>>();
}

inline const char* kind_name(ObjKind k) {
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

inline bool scalar_utf8_ok(const Scalar& s) {
  const auto* str = s.get_if<std::string>();
  return !str || codec::valid_utf8(*str);
}

}  // namespace detail

using namespace detail;

struct Document::Impl {
  std::vector<ActorId> actors;
  std::map<ActorId, std::uint32_t> actor_index;
  std::uint32_t self = 0;
  std::uint64_t max_op = 0;

  // Holds what loading built (declared before the objects, which it outlives).
  Arena arena;
  std::deque<Obj> objs;
  ObjIndex obj_index;
  KeyTable key_table;

  // The history; after a load its changes are decoded on first use, until
  // then `lazy` holds them (and the hashes of the heads).
  mutable detail::History history;
  mutable std::shared_ptr<const LazyHistory> lazy;
  // Set when a loaded history does not decode: the document's state stays
  // usable, every call that needs the older changes reports this.
  mutable std::optional<Error> history_fault;
  // The saved form of changes [0, segmented), as loaded or last saved.
  Segments segments;
  std::size_t segmented = 0;
  // A save with more changes than this to encode splits them into pieces
  // encoded side by side, as many as there are such counts (within a limit).
  static constexpr std::size_t kPieceChanges = 4096;
  static constexpr std::size_t kMaxPieces = 4;
  // Changes of more bytes than this to encode are written in pieces too
  // (the ops of a large change).
  static constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
  // Where the visible characters sit in the segments' text; `placed` while
  // every visible character is there (a document loaded from a state that
  // held its text itself, or whose older segments were rewritten, is not).
  TextPlaces text_places;
  bool placed = true;
  // Column sizes of the last save, to reserve room for the next.
  mutable std::array<std::size_t, n_cols> save_hint{};
  std::vector<std::uint32_t> heads;
  std::vector<std::uint64_t> actor_seq;     // last sequence number applied, per actor
  std::vector<std::uint64_t> actor_end_op;  // end of the last change's op ids, per actor

  detail::PendingOps pending;
  std::uint64_t pending_start = 0;
  std::vector<std::uint8_t> scratch;
  detail::WaitingChanges waiting;
  std::uint64_t op_count = 0;
  WriteFilter filter;
  std::uint64_t serial = next_serial();

  OpId next_id() const { return OpId{max_op + 1, self}; }

  explicit Impl(const ActorId& actor) {
    self = intern(actor);
    objs.push_back(Obj{});
    obj_index.insert(0, objs);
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
    auto i = obj_index.find(id, objs);
    return i ? &objs[*i] : nullptr;
  }

  const Obj* find(ObjId id) const {
    auto i = obj_index.find(id, objs);
    return i ? &objs[*i] : nullptr;
  }

  Result<const Obj*> get_obj(ObjId id, std::initializer_list<ObjKind> kinds) const {
    const Obj* o = find(id);
    if (!o) return fail(Errc::unknown_object);
    for (auto k : kinds) {
      if (o->kind == k) return o;
    }
    return fail(Errc::wrong_kind, std::string("object is a ") + kind_name(o->kind));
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
    objs.emplace_back(id, kind);
    obj_index.insert(static_cast<std::uint32_t>(objs.size() - 1), objs);
  }
  // An object of a saved state, made in the arena; index_loaded() makes it
  // known.
  void load_obj(ObjId id, ObjKind kind) { objs.emplace_back(id, kind, &arena); }
  // Indexes the objects a load made, in one pass; false when two have the
  // same id. `increasing` says their ids come in ascending order (as one
  // writer's do), so that no two can be the same.
  bool index_loaded(bool increasing) {
    if (increasing) {
      obj_index.rebuild(objs);
      return true;
    }
    obj_index.reserve(objs.size(), objs);
    for (std::size_t i = 1; i < objs.size(); ++i) {
      if (!obj_index.insert_new(static_cast<std::uint32_t>(i), objs)) return false;
    }
    return true;
  }

  void apply_op(const Op& op, OpId id);
  // A text op: deletes `dels`, then inserts `text` (`len` code points)
  // after `ref` with ids from `id` on.
  void apply_splice(ObjId obj, OpId id, OpId ref, std::string_view text, std::uint32_t len,
                    std::span<const detail::DelRun> dels);

  // What the changes of a batch checked so far make, for checking the next
  // ones against before any of them is applied.
  struct BatchOverlay {
    std::unordered_map<ObjId, ObjKind, IdHash> created;
    // A stretch of elements made: consecutive ids of one actor.
    struct Run {
      std::uint64_t counter = 0;  // the first
      std::uint64_t len = 0;
      ObjId obj;
    };
    // What the batch's changes so far did, per author (document actor
    // index): an author's changes come in order and their op ids go up, so
    // its stretches are appended in counter order and found by bisection.
    struct Author {
      std::uint64_t seq = 0;  // of its last change in the batch; 0: none yet
      std::uint64_t end_op = 0;
      std::vector<Run> made;
    };
    std::vector<Author> authors;
    // Whether changes follow the one being checked: what the last one makes
    // is not kept.
    bool more = true;
    // The object the last op checked worked on (here already, or made by
    // an earlier change of the batch): a batch's ops mostly work on one.
    struct Known {
      ObjId id;
      const Obj* here = nullptr;
      ObjKind kind = ObjKind::map;
    };
    std::optional<Known> last_obj;
    Author* author(std::uint32_t a) { return a < authors.size() ? &authors[a] : nullptr; }
    const Author* author(std::uint32_t a) const {
      return a < authors.size() ? &authors[a] : nullptr;
    }
    Author& make_author(std::uint32_t a) {
      if (a >= authors.size()) authors.resize(a + 1);
      return authors[a];
    }
    // How many of the elements (start.counter + k, start.actor), k < n, the
    // batch made in `obj`, from the first on.
    std::uint64_t made_run(ObjId obj, OpId start, std::uint64_t n) const {
      const Author* a = author(start.actor);
      if (!a) return 0;
      auto it = std::upper_bound(a->made.begin(), a->made.end(), start.counter,
                                 [](std::uint64_t c, const Run& r) { return c < r.counter; });
      if (it == a->made.begin()) return 0;
      --it;
      if (it->obj != obj || start.counter - it->counter >= it->len) return 0;
      return std::min(n, it->len - (start.counter - it->counter));
    }
  };

  // Checks that a remote change's ops make sense against this document and
  // the batch before it, so that applying them cannot fail half-way; what
  // they make joins `batch`.
  Result<void> check_ops(const std::vector<Op>& ops, std::uint64_t start_op, std::uint32_t author,
                         BatchOverlay& batch) const;
  // check_ops' list of what a change makes, kept from change to change.
  mutable std::vector<BatchOverlay::Run> made_scratch;

  Result<void> offer(WriteInfo::Op kind, ObjId target, std::string_view key, std::size_t index) {
    if (filter && !filter(WriteInfo{kind, target, key, index})) {
      return fail(Errc::refused);
    }
    return {};
  }

  // Records a local op; `applied` when the caller has already made it.
  OpId local(Op op, bool applied = false);

  std::vector<OpId> preds(const Obj& o, std::string_view key) const {
    std::vector<OpId> out;
    if (auto it = o.map.find(key_table, key); it != o.map.end()) {
      for (const auto& e : it->entries.view()) out.push_back(e.id);
    }
    return out;
  }

  // Decodes the history of a loaded document, once; a history that does not
  // decode is reported (and remembered), never half taken.
  Result<void> ensure_history() const;
  // Whether the changes before history.base() can be had; logs a damaged
  // history once. Calls that cannot return an error give what they can.
  bool history_ready() const;
  // Decodes what a batch of received changes (and those already waiting)
  // needs of a loaded history: the history is decoded when a change might
  // be one of its changes or names a dependency that is not a loaded head.
  Result<void> history_for(const std::vector<DecodedChange>& incoming) const;

  // Brings the saved segments up to every committed change: the new changes
  // go into a segment of their own, and a segment at least half the size of
  // the one before it is merged into it (while both hold changes this copy
  // has decoded), so a document keeps few segments and a change is encoded
  // again only a logarithmic number of times.
  // `buffers`, when given, lends the columns their room and takes it back.
  void extend_segments(detail::Buffers* buffers = nullptr);

  // For paths that run only once the history was decoded (a change that
  // links to older ones got in only through history_for).
  void need_history() const {
    if (auto ok = ensure_history(); !ok) zarn::fatal("crdt", ok.error().text());
  }

  const ChangeHash& head_hash(std::uint32_t idx) const;

  bool lazy_head_hash(const ChangeHash& h) const {
    for (const auto& [i, hh] : lazy->heads) {
      if (hh == h) return true;
    }
    return false;
  }

  bool lazy_head(std::uint32_t idx) const {
    for (const auto& [i, h] : lazy->heads) {
      if (i == idx) return true;
    }
    return false;
  }

  void encode_change(std::uint32_t i, std::vector<std::uint8_t>& out) const;

  std::optional<std::uint32_t> find_change(const ChangeHash& h) const;
  // The head with hash `h`: a live change mostly depends on the heads, found
  // here without the hash index.
  std::optional<std::uint32_t> head_index(const ChangeHash& h) const;

  // Whether a received change is already here; a lazy history is decoded
  // only when the change could be one of its changes.
  bool known(const DecodedChange& c) const;

  std::optional<ChangeHash> commit(std::int64_t time);

  void record(const ChangeHash& hash, const detail::ChangeMeta& m,
              std::span<const std::uint32_t> deps, std::span<const std::uint32_t> extra_actors,
              std::span<const std::uint8_t> body, std::uint64_t end_op);
  // Whether a change read for this document (`table` its actors here) is
  // next in turn: it follows its author's last change, and each of its
  // dependencies is here (their indices into `deps`).
  bool in_turn(const DecodedChange& c, const detail::Ids& table, detail::Ids& deps) const;
  // Records a change that checked out (`body` its ops' bytes).
  void record_checked(const DecodedChange& c, const detail::Ids& table, const detail::Ids& deps,
                      std::span<const std::uint8_t> body, std::uint64_t end_op);

  // Whether the change is in the history. A loaded history is decoded when
  // that is the only way to tell; none when it does not decode.
  std::optional<bool> present(const ChangeHash& h) const;

  // A remote change made ready to apply: its ops name this document's actors.
  struct Prepared {
    const DecodedChange* change = nullptr;
    detail::Ids actors;  // the change's actor table, interned (author first)
    std::uint64_t end_op = 0;
  };
  // Interns the change's actors and checks it against the document and the
  // batch before it (whose sequence numbers and op ids it joins).
  Result<Prepared> prepare(DecodedChange& c, BatchOverlay& batch);
  // The same with the change's actor table interned already.
  Result<Prepared> prepare(DecodedChange& c, const detail::Ids& table, BatchOverlay& batch);
  // Makes the ids of a change's ops name this document's actors (`table`:
  // the change's actor table, interned).
  static void name_actors(DecodedChange& c, const detail::Ids& table);
  // Drops the actors from index `n` on (a batch refused brought them).
  void forget_actors_from(std::size_t n);
  // Applies a prepared change; it cannot fail. `bytes`: the change's, when
  // the decoded change does not hold them.
  void apply_prepared(const Prepared& p, std::span<const std::uint8_t> bytes = {});
  // Applies changes in order (each one's dependencies present or earlier in
  // the list): all of them or, when one is refused, none (the error names
  // its position).
  Result<void> apply_batch(std::vector<DecodedChange>& batch, std::size_t* refused_at);
  // Applies a change whose dependencies are all present (a replay).
  Result<void> apply_change(DecodedChange c);

  // Takes received changes: all of them (applied or left waiting), or none
  // when one is refused. `origin` names where they came from.
  // Takes out of `incoming` what is here or waiting already, and repeats.
  void drop_known(std::vector<DecodedChange>& incoming) const;
  Result<void> receive(std::vector<DecodedChange> incoming, std::uint64_t origin);
  // Takes a batch in order (see in_order) change by change, without holding
  // it decoded whole: each change is read, checked against the document
  // and the changes before it and recorded in the history, then, once all
  // have checked out, applied (its text ops as they were kept, its other
  // ops read again; see KeptOps). None when the batch is not in order or a
  // change is refused; nothing is changed then (the history is taken back)
  // and receive() takes it.
  std::optional<Result<void>> receive_streamed(std::span<const EncodedChange> changes);
  // Whether receive_streamed may take changes: nothing waits and the
  // history is decoded.
  bool streamable() const { return waiting.empty() && !lazy; }
  // What receive_streamed reads a change into; its room is kept.
  DecodedChange read_scratch;
  // One change read already (`bytes` its bytes), taken the way
  // receive_streamed takes a batch: checked, recorded and applied when it
  // is in order (also on a loaded history not decoded yet). None when it is
  // not, is refused or something waits; nothing is changed then.
  std::optional<Result<void>> receive_one(DecodedChange& c, std::span<const std::uint8_t> bytes);
  // Takes changes read already (each holding its bytes) as receive_streamed
  // takes a batch, where they lie; none when it would not (nothing is
  // changed then, and the changes are as they were read).
  std::optional<Result<void>> receive_in_place(std::span<DecodedChange* const> changes);
  // receive_in_place's list of the changes' authors, and the changes as the
  // caller hands them in; their room is kept.
  std::vector<std::uint32_t> in_place_authors;
  std::vector<DecodedChange*> in_place;
  // What receive_one checks a change against; a change alone makes nothing
  // that another is checked against, so it holds nothing from call to call.
  BatchOverlay one_overlay;
  // A change's actor table as document indices, interning those new here.
  // The last table asked for is kept: a copy's changes mostly come from
  // one writer, change after change and call after call.
  const detail::Ids& actor_table(const std::vector<ActorId>& table);
  std::vector<ActorId> table_actors;
  detail::Ids table_ids;
  // Applies a checked change's ops, their ids naming this document's actors.
  void apply_ops(const DecodedChange& c, std::uint32_t author);
  // The ops of a large batch between their check and their applying: the
  // text ops as they were read (a batch of typing is then read only once),
  // a change with other ops as a mark to read it again.
  struct KeptOps {
    // The ids' counters and actors apart, so that an op takes 56 bytes.
    struct Splice {
      std::uint64_t id = 0;
      std::uint64_t obj = 0;  // 0 (the root, never a text): change `text_end` is read again
      std::uint64_t ref = 0;
      std::size_t text_end = 0;  // in `text`, where the one before ends
      std::size_t dels_end = 0;  // in `dels`, likewise
      std::uint32_t author = 0;
      std::uint32_t obj_actor = 0;
      std::uint32_t ref_actor = 0;
      std::uint32_t text_len = 0;
    };
    static_assert(sizeof(Splice) == 56);
    std::vector<Splice> ops;
    std::string text;
    std::vector<detail::DelRun> dels;
    // Keeps the checked change's ops (`index` in the batch), their ids
    // naming the document's actors.
    void keep(const DecodedChange& c, std::uint32_t author, std::size_t index);
  };
  // The index of a change in the history (a fully decoded one).
  std::optional<std::uint32_t> change_index(const ChangeHash& h) const;
  // What recording a batch's changes alters, to go back to when one of
  // them is refused; the copies are kept in room reused from call to call.
  struct Undo {
    detail::History::Mark history;
    std::size_t actors = 0;
    std::uint64_t max_op = 0;
  };
  // `actors_before`: how many actors there were before the batch.
  Undo undo_point(std::size_t actors_before);
  void undo(const Undo& u);
  std::vector<std::uint32_t> undo_heads;
  std::vector<std::uint64_t> undo_seq;
  std::vector<std::uint64_t> undo_end_op;
  // Whether received changes can be applied as they come: nothing waits,
  // none is here already or comes twice, and each one's dependencies are
  // here or earlier in the list.
  bool in_order(const std::vector<DecodedChange>& incoming) const;
  // Registers a change that waits, under the dependencies it lacks.
  void wait_for_deps(DecodedChange c, std::uint64_t origin);

  Result<std::vector<std::uint32_t>> resolve(std::span<const ChangeHash> hashes) const;

  Result<detail::Ids> deps_of(std::uint32_t i) const {
    if (i < history.base()) {
      ZARN_TRY(ensure_history());
    }
    return history.deps(i);
  }

  // The changes reachable from exactly one of `a` and `b`. A change's
  // dependencies have smaller indices, so walking from the largest index down
  // sees every path into a change before the change itself: when it is taken
  // its sides are known. The walk stops once everything still queued is
  // reachable from both sides, so shared history beyond that frontier is
  // never visited.
  Result<std::vector<std::uint32_t>> one_sided(std::span<const std::uint32_t> a,
                                               std::span<const std::uint32_t> b) const;

  // Adds the objects that ops write to or create; `table` maps the ops'
  // actors to the document's (the author first).
  static bool note_ops(std::span<const std::uint8_t> ops, std::optional<std::size_t> nops,
                       std::span<const std::uint32_t> table, std::uint64_t start_op,
                       ChangedObjects& out);

  void note_changes(std::span<const std::uint32_t> changes, ChangedObjects& out) const;

  static void finish(ChangedObjects& out);

  Result<ChangedObjects> changed(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                                 bool with_pending) const;

  std::vector<EncodedChange> encoded(const std::vector<bool>* skip) const;
};

}  // namespace zarn::crdt
