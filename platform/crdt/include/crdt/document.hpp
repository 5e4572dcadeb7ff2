#pragma once

// The workspace document: a CRDT of nested maps, lists and text objects.
//
// Every successful write is one operation with an id (counter, actor). Map keys
// are last-writer-wins registers ordered by operation id; lists and text are
// one sequence CRDT whose positions count visible elements (for text: Unicode
// code points). Operations are grouped into changes; a change is committed by
// `commit()` (or implicitly by `heads()`), hashed with SHA-256 over its
// canonical bytes, and can be merged into another copy.
//
// Reads tell "missing" (an empty optional) from "failed" (an error). Writes
// that are refused leave the document exactly as it was and return an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace zarn::crdt {

// --- identities -----------------------------------------------------------

// 16 random bytes naming one copy of the document (one writer).
using ActorId = std::array<std::uint8_t, 16>;

// SHA-256 of a change's canonical bytes.
using ChangeHash = std::array<std::uint8_t, 32>;

// Names an object for the life of the document. It is the id of the operation
// that created the object; the root map has the fixed id `ObjId::root()`.
// `actor` is an index into the document's actor table, so an ObjId is only
// meaningful for the document that produced it, its saved form and its
// forks; a copy built independently (merged from changes) names the same
// object differently: find objects there by key.
struct ObjId {
  std::uint64_t counter = 0;
  std::uint32_t actor = 0;

  static constexpr ObjId root() { return ObjId{}; }
  friend constexpr bool operator==(ObjId, ObjId) = default;
  friend constexpr auto operator<=>(ObjId, ObjId) = default;
};

enum class ObjKind : std::uint8_t { map, list, text };

// --- values ---------------------------------------------------------------

struct Null {
  friend constexpr bool operator==(Null, Null) = default;
};
struct Counter {
  std::int64_t value = 0;
  friend constexpr bool operator==(Counter, Counter) = default;
};
struct Timestamp {
  std::int64_t millis = 0;  // milliseconds since the unix epoch
  friend constexpr bool operator==(Timestamp, Timestamp) = default;
};

// A leaf value. Build with the named constructors so that a string literal
// never silently becomes a boolean.
class Scalar {
 public:
  using Variant = std::variant<Null, bool, std::int64_t, std::uint64_t, double, Counter, Timestamp,
                               std::string>;

  Scalar() = default;
  static Scalar null() { return Scalar(Null{}); }
  static Scalar boolean(bool v) { return Scalar(v); }
  static Scalar i64(std::int64_t v) { return Scalar(v); }
  static Scalar u64(std::uint64_t v) { return Scalar(v); }
  static Scalar f64(double v) { return Scalar(v); }
  static Scalar counter(std::int64_t v) { return Scalar(Counter{v}); }
  static Scalar timestamp(std::int64_t millis) { return Scalar(Timestamp{millis}); }
  static Scalar str(std::string v) { return Scalar(std::move(v)); }

  const Variant& value() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

  friend bool operator==(const Scalar&, const Scalar&) = default;

 private:
  template <class T>
  explicit Scalar(T v) : v_(std::move(v)) {}
  Variant v_{Null{}};
};

// A reference to an object held in a map slot or list element.
struct ObjRef {
  ObjKind kind = ObjKind::map;
  ObjId id;
  friend constexpr bool operator==(ObjRef, ObjRef) = default;
};

// What a map key or list element holds.
using Value = std::variant<Scalar, ObjRef>;

// --- errors ---------------------------------------------------------------

enum class Errc : std::uint8_t {
  unknown_object,       // no object with that id
  wrong_kind,           // e.g. a key lookup on a list, text() of a map
  index_out_of_range,   // insert past the end, delete or read at/after the end
  invalid_utf8,         // a text or key that is not valid UTF-8
  refused,              // refused by the write filter (test seam)
  corrupt,              // a change or saved form that does not decode
  io,                   // reading or writing a file failed
  unsupported_version,  // a saved form of a version this build does not know
};

// A failure of the document library. Its `message` is the whole text: the
// code's ("unknown object", "wrong object kind", ...), then ": " and what
// went wrong when that is told. Made by error() or fail().
using Error = zarn::CodedError<Errc>;

// The error of `code`, `context` (may be empty) after the code's text.
Error error(Errc code, std::string context = {});
// `return fail(Errc::x, "...");` from a function returning a Result.
inline std::unexpected<Error> fail(Errc code, std::string context = {}) {
  return zarn::fail(error(code, std::move(context)));
}

template <class T>
using Result = std::expected<T, Error>;

// --- changes --------------------------------------------------------------

// A committed change in its canonical encoded form, as exchanged between
// copies and appended to the saved file.
struct EncodedChange {
  std::vector<std::uint8_t> bytes;
};

namespace detail {
struct DecodedChange;
}

// A change read on its own, apart from any document: its bytes checked to be
// a change in canonical form, its operations read and its hash computed. That
// is most of what taking a large change costs, and it needs no document, so
// it may be done on another thread; Document::apply_read takes it then.
class ReadChange {
 public:
  static Result<ReadChange> read(std::vector<std::uint8_t> bytes);
  ReadChange(ReadChange&&) noexcept;
  ReadChange& operator=(ReadChange&&) noexcept;
  ~ReadChange();

 private:
  friend class Document;
  explicit ReadChange(std::unique_ptr<detail::DecodedChange> c);
  std::unique_ptr<detail::DecodedChange> c_;
};

// Describes a local write before it is made; the write filter may refuse it.
struct WriteInfo {
  enum class Op : std::uint8_t {
    put,
    put_object,
    insert,
    insert_object,
    delete_key,
    delete_at,
    splice,
    set_at
  };
  Op op = Op::put;
  ObjId target;
  std::string_view key;   // for map writes
  std::size_t index = 0;  // for list and text writes
};
using WriteFilter = std::function<bool(const WriteInfo&)>;  // false: refuse

// --- what changed between two versions -------------------------------------

// The objects whose content differs between the document at two sets of
// heads (see `Document::changed_objects`).
struct ChangedObjects {
  // Ascending, each once. An object is listed when a change that one side has
  // and the other lacks wrote into it (a key, an element, a character) or
  // created it. That holds every object whose content differs; an object
  // whose writes leave it as it was (the same value put back, an element
  // inserted and deleted again) is listed too, and reading it again is the
  // only cost.
  std::vector<ObjId> objects;
  // The objects among them that one side created, each with the object it
  // was put into (a map or list), ascending by the new object. An object's
  // place is fixed for its life: it is only ever held where it was made.
  struct Created {
    ObjId object;
    ObjId parent;
    friend constexpr bool operator==(Created, Created) = default;
  };
  std::vector<Created> created;

  bool contains(ObjId id) const;
  bool empty() const { return objects.empty(); }
};

// How many received changes wait for their dependencies, and their bytes.
struct WaitingLoad {
  std::size_t changes = 0;
  std::size_t bytes = 0;
};

// --- the document -----------------------------------------------------------

class Document {
 public:
  // A new empty document with a fresh random actor.
  Document();
  explicit Document(const ActorId& actor);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // An independent copy with the same history and a new actor (or the given one).
  // With uncommitted operations it replays the history, which a loaded
  // document whose saved history does not decode cannot do (the program
  // stops): commit first, or check_history().
  Document fork() const;
  Document fork(const ActorId& actor) const;

  static constexpr ObjId root() { return ObjId::root(); }

  // Reads. "Failed" means unknown object or wrong kind; a missing key or an
  // index past the end is an empty optional.
  Result<std::optional<Value>> get(ObjId map, std::string_view key) const;
  Result<std::optional<Value>> get_at(ObjId list, std::size_t index) const;
  // All values written concurrently to a key (the winner first).
  Result<std::vector<Value>> get_all(ObjId map, std::string_view key) const;
  // Number of keys of a map, elements of a list, code points of a text.
  Result<std::size_t> length(ObjId obj) const;
  // Keys in ascending byte order.
  Result<std::vector<std::string>> keys(ObjId map) const;
  // The position of the visible element of `list` that holds the object
  // `child` (none when it is not there or was deleted or overwritten); O(log n).
  Result<std::optional<std::size_t>> index_of(ObjId list, ObjId child) const;
  Result<std::string> text(ObjId text) const;
  // A count that moves on whenever the text's characters change (a local or
  // a merged insert or delete). While the document (serial()) and the count
  // are the same, text() is too, so a reader may keep what it read.
  Result<std::uint64_t> text_edits(ObjId text) const;
  Result<ObjKind> kind(ObjId obj) const;

  // Writes. Each successful call is one operation, also when it writes a value
  // equal to the one already there.
  Result<void> put(ObjId map, std::string_view key, Scalar value);
  Result<ObjId> put_object(ObjId map, std::string_view key, ObjKind kind);
  Result<void> insert(ObjId list, std::size_t index, Scalar value);
  Result<ObjId> insert_object(ObjId list, std::size_t index, ObjKind kind);
  Result<void> set_at(ObjId list, std::size_t index, Scalar value);
  // Deleting a key that is not there is still one (empty) operation.
  Result<void> delete_key(ObjId map, std::string_view key);
  Result<void> delete_at(ObjId list, std::size_t index);
  // Positions and counts in code points.
  Result<void> splice_text(ObjId text, std::size_t pos, std::size_t del, std::string_view insert);

  // History.
  // Commits the pending operations (if any) as one change; `time` is unix
  // seconds (0: now). Returns the new change's hash, or none when nothing was
  // pending.
  std::optional<ChangeHash> commit(std::int64_t time = 0);
  // Commits pending operations, then gives the current heads (sorted).
  std::vector<ChangeHash> heads();
  const ActorId& actor_id() const;
  // Operations made by local writes since the document was created or loaded;
  // tests use it to see that a call wrote nothing.
  std::uint64_t op_count() const;
  // Pending (uncommitted) local operations.
  std::size_t pending_ops() const;

  // Committed changes, in an order where dependencies come first.
  std::vector<EncodedChange> changes() const;
  // Number of committed changes. Changes are only ever appended, so
  // `changes_from(n)` gives exactly those added after `change_count()` was n
  // (the file uses it to append only what is new).
  std::size_t change_count() const;
  std::vector<EncodedChange> changes_from(std::size_t index) const;
  // Changes not reachable from `heads` (all of them when `heads` is empty).
  std::vector<EncodedChange> changes_since(std::span<const ChangeHash> heads) const;
  // By change index (change_count() of them): whether the change is one of
  // `heads` or one they depend on, directly or not. Hashes not known here
  // are left out. Needs the history (check_history() first): without it,
  // nothing is marked.
  std::vector<bool> ancestry(std::span<const ChangeHash> heads) const;
  // The change at `index` (below change_count()), as changes() gives it;
  // one of a loaded history needs it decoded (check_history() first).
  EncodedChange change_at(std::size_t index) const;
  // Takes changes from another copy: all of them or none. Duplicates are
  // ignored; a change whose dependencies are missing waits until they
  // arrive (it is saved with the document meanwhile). When one change is
  // refused, nothing of the call stays: no change applied, none left
  // waiting. `origin` names where the changes came from (0: this copy's own
  // file), for waiting_from() and forget_waiting(). Commits pending local
  // operations first.
  Result<void> apply_changes(std::span<const EncodedChange> changes, std::uint64_t origin = 0);
  // apply_changes for changes read already (ReadChange::read), with the same
  // outcome; each is taken (moved from) and may not be given again.
  Result<void> apply_read(std::span<ReadChange> changes, std::uint64_t origin = 0);
  // What changed between the document at `before` and at `after`: the two
  // sets of heads name committed changes of this document (as `heads()` gave
  // them; either may be empty, the empty document). The heads need not be
  // ancestors one of the other: changes on either side count. The cost is
  // that of the changes one side has and the other lacks (found by walking
  // back from both sets of heads until only shared history is left), never
  // that of the whole document. Uncommitted operations are not included:
  // commit first (heads() does). An unknown hash is a `corrupt` error
  // ("unknown change").
  Result<ChangedObjects> changed_objects(std::span<const ChangeHash> before,
                                         std::span<const ChangeHash> after) const;
  // The same from `before` to the document as it is now, uncommitted
  // operations included; costs nothing beyond them and the changes made or
  // received since `before`.
  Result<ChangedObjects> changed_since(std::span<const ChangeHash> before) const;
  // The heads of the committed changes (sorted); unlike heads() it commits
  // nothing, so uncommitted operations are not in them.
  std::vector<ChangeHash> committed_heads() const;
  // Names this in-memory document for the life of the process: no other
  // document (new, loaded or forked) gets the same number; a move keeps it.
  // Caches kept beside a document use it to tell documents apart.
  std::uint64_t serial() const;
  // An independent copy holding only the changes reachable from `heads` (the
  // document as it was then), with a new actor. Its object ids agree with
  // this document's. Costs a replay of that history.
  Result<Document> fork_at(std::span<const ChangeHash> heads) const;
  // Changes received whose dependencies have not arrived.
  std::size_t waiting_changes() const;
  // Those that came from `origin`, and their encoded size.
  WaitingLoad waiting_from(std::uint64_t origin) const;
  // Drops the waiting changes that came from `origin`, except those that a
  // waiting change of another origin needs; returns how many were dropped.
  std::size_t forget_waiting(std::uint64_t origin);
  // apply_changes(other.changes()): the other copy's uncommitted operations
  // are not included (commit them there first).
  Result<void> merge(const Document& other);

  // Saved form: a compacted snapshot of the whole document (history included).
  // save() commits pending operations first. The history is kept in saved
  // segments: a save encodes only the changes made since the last save or
  // load. A loaded document has a new actor and op_count() 0; its history is
  // decoded the first time it is needed (changes(), merges of older changes,
  // what changed before the load), never for a load or a save.
  std::vector<std::uint8_t> save();
  static Result<Document> load(std::span<const std::uint8_t> bytes);
  // Decodes a loaded document's history now (once; later calls repeat the
  // answer). A history that does not decode leaves the document's content
  // usable: the calls that return a Result report this error, and the
  // changes()/changes_from()/changes_since() lists hold only the changes
  // made or received since the load. Callers that give changes out check
  // this first.
  Result<void> check_history() const;

  // Test seam: every local write is offered to the filter first.
  void set_write_filter(WriteFilter filter);

 private:
  struct Impl;
  friend class StateWriter;  // the saved form's writer and reader
  friend class StateLoader;
  std::unique_ptr<Impl> impl_;
  explicit Document(std::unique_ptr<Impl> impl);
};

// Makes the text object's content equal to `target` with one splice of the
// part that differs (common prefix and suffix in code points). Equal texts
// write nothing.
Result<void> splice_text_diffed(Document& doc, ObjId text, std::string_view target);

}  // namespace zarn::crdt
