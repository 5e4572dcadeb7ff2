// The document's public calls: reads, writes, history and merging.

#include <algorithm>

#include "impl.hpp"

namespace zarn::crdt {

// Builds the message as the code's text plus ": context" when context is given. For example,
// corrupt with "unknown change" gives "corrupt document data: unknown change".
Error error(Errc code, std::string context) {
  std::string s;
  switch (code) {
    case Errc::unknown_object:
      s = "unknown object";
      break;
    case Errc::wrong_kind:
      s = "wrong object kind";
      break;
    case Errc::index_out_of_range:
      s = "index out of range";
      break;
    case Errc::invalid_utf8:
      s = "invalid UTF-8";
      break;
    case Errc::refused:
      s = "write refused";
      break;
    case Errc::corrupt:
      s = "corrupt document data";
      break;
    case Errc::io:
      s = "input/output error";
      break;
    case Errc::unsupported_version:
      s = "unsupported version";
      break;
  }
  if (!context.empty()) s += ": " + context;
  return Error{code, std::move(s)};
}

// --- Document ----------------------------------------------------------------

Document::Document() : Document(random_actor()) {}
Document::Document(const ActorId& actor) : impl_(std::make_unique<Impl>(actor)) {}
// Takes a prepared implementation, as the fork calls build one.
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Document Document::fork() const {
  return fork(random_actor());
}

// With nothing pending the implementation is copied whole. Otherwise committed history is replayed
// into a fresh copy with the same actor order, so the copy holds no uncommitted ops, and waiting
// changes are carried over. Either way the copy gets its own actor, a new serial, an empty pending
// buffer, an op count of zero and no write filter.
Document Document::fork(const ActorId& actor) const {
  std::unique_ptr<Impl> copy;
  if (impl_->pending.empty()) {
    copy = std::make_unique<Impl>(*impl_);
  } else {
    // Uncommitted operations belong to this copy only: rebuild from history.
    // A loaded history that does not decode cannot be replayed.
    if (auto ok = impl_->ensure_history(); !ok) zarn::fatal("crdt fork", ok.error().text());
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
  copy->pending.clear(copy->self);
  copy->op_count = 0;
  copy->filter = nullptr;
  return Document(std::move(copy));
}

// Unknown objects or non-maps are errors from `get_obj`. An absent key is an empty optional, and
// otherwise the value of the slot's front entry is returned.
Result<std::optional<Value>> Document::get(ObjId map, std::string_view key) const {
  auto* o = ZARN_TRY(impl_->get_obj(map, {ObjKind::map}));
  auto it = o->map.find(impl_->key_table, key);
  if (it == o->map.end()) return std::optional<Value>{};
  return std::optional<Value>{it->entries.front().v.value()};
}

// An index past the end gives an empty optional, not an error, unlike `set_at` and `delete_at`.
Result<std::optional<Value>> Document::get_at(ObjId list, std::size_t index) const {
  auto* o = ZARN_TRY(impl_->get_obj(list, {ObjKind::list}));
  const auto& seq = o->list;
  if (index >= seq.size()) return std::optional<Value>{};
  return std::optional<Value>{seq.at(index).v.value()};
}

// Returns the value of every entry in the key's slot, or an empty vector when the key is absent.
Result<std::vector<Value>> Document::get_all(ObjId map, std::string_view key) const {
  auto* o = ZARN_TRY(impl_->get_obj(map, {ObjKind::map}));
  std::vector<Value> out;
  if (auto it = o->map.find(impl_->key_table, key); it != o->map.end()) {
    for (const auto& e : it->entries.view()) out.push_back(e.v.value());
  }
  return out;
}

// Works on any object kind.
Result<std::size_t> Document::length(ObjId obj) const {
  const Obj* o = impl_->find(obj);
  if (!o) return fail(Errc::unknown_object);
  return impl_->length_of(*o);
}

Result<std::vector<std::string>> Document::keys(ObjId map) const {
  auto* o = ZARN_TRY(impl_->get_obj(map, {ObjKind::map}));
  std::vector<std::string> out;
  out.reserve(o->map.size());
  for (const auto& slot : o->map) out.push_back(impl_->key_table.name(slot.key));
  return out;
}

// Returns nothing when the element is deleted or now holds a different value, for example after
// `set_at` replaced the object.
Result<std::optional<std::size_t>> Document::index_of(ObjId list, ObjId child) const {
  auto* o = ZARN_TRY(impl_->get_obj(list, {ObjKind::list}));
  // An object made in a list sits in the element its insert made: the
  // element's id is the object's id.
  const auto* e = o->list.find(child);
  if (!e || e->deleted) return std::optional<std::size_t>{};
  auto r = e->v.obj_ref();
  if (!r || r->id != child) return std::optional<std::size_t>{};
  return o->list.position_of(child);
}

Result<std::string> Document::text(ObjId text) const {
  auto* o = ZARN_TRY(impl_->get_obj(text, {ObjKind::text}));
  return o->text->text();
}

Result<std::uint64_t> Document::text_edits(ObjId text) const {
  auto* o = ZARN_TRY(impl_->get_obj(text, {ObjKind::text}));
  return o->text->edits();
}

Result<ObjKind> Document::kind(ObjId obj) const {
  const Obj* o = impl_->find(obj);
  if (!o) return fail(Errc::unknown_object);
  return o->kind;
}

// The checks run in order: object, key UTF-8, value UTF-8, then the write filter. A refusal
// returns before any op is built. `pred` holds the key's current entries, which this put replaces.
Result<void> Document::put(ObjId map, std::string_view key, Scalar value) {
  auto* o = ZARN_TRY(impl_->get_obj(map, {ObjKind::map}));
  if (!codec::valid_utf8(key)) return fail(Errc::invalid_utf8, "key");
  if (!scalar_utf8_ok(value)) return fail(Errc::invalid_utf8, "value");
  ZARN_TRY(impl_->offer(WriteInfo::Op::put, map, key, 0));
  Op op;
  op.type = OpType::put;
  op.obj = map;
  op.key = std::string(key);
  op.pred = impl_->preds(*o, key);
  op.value = std::move(value);
  impl_->local(std::move(op));
  return {};
}

// Returns the new object's id as assigned by `local`.
Result<ObjId> Document::put_object(ObjId map, std::string_view key, ObjKind kind) {
  auto* o = ZARN_TRY(impl_->get_obj(map, {ObjKind::map}));
  if (!codec::valid_utf8(key)) return fail(Errc::invalid_utf8, "key");
  ZARN_TRY(impl_->offer(WriteInfo::Op::put_object, map, key, 0));
  Op op;
  op.type = OpType::put_obj;
  op.obj = map;
  op.key = std::string(key);
  op.pred = impl_->preds(*o, key);
  op.kind = kind;
  return impl_->local(std::move(op));
}

namespace {
// Index 0 anchors at the list head with an empty id; otherwise the new element goes after element
// index-1. Insert at 2 anchors after element 1.
template <class S>
OpId anchor_before(const S& seq, std::size_t index) {
  if (index == 0) return OpId{};
  return seq.at(index - 1).id;
}
}  // namespace

// `index` may equal the length, which appends.
Result<void> Document::insert(ObjId list, std::size_t index, Scalar value) {
  auto* o = ZARN_TRY(impl_->get_obj(list, {ObjKind::list}));
  if (index > o->list.size()) return fail(Errc::index_out_of_range);
  if (!scalar_utf8_ok(value)) return fail(Errc::invalid_utf8, "value");
  ZARN_TRY(impl_->offer(WriteInfo::Op::insert, list, {}, index));
  Op op;
  op.type = OpType::insert;
  op.obj = list;
  op.ref = anchor_before(o->list, index);
  op.value = std::move(value);
  impl_->local(std::move(op));
  return {};
}

Result<ObjId> Document::insert_object(ObjId list, std::size_t index, ObjKind kind) {
  auto* o = ZARN_TRY(impl_->get_obj(list, {ObjKind::list}));
  if (index > o->list.size()) return fail(Errc::index_out_of_range);
  ZARN_TRY(impl_->offer(WriteInfo::Op::insert_object, list, {}, index));
  Op op;
  op.type = OpType::insert_obj;
  op.obj = list;
  op.ref = anchor_before(o->list, index);
  op.kind = kind;
  return impl_->local(std::move(op));
}

// Targets the existing element's id, so the element keeps its place.
Result<void> Document::set_at(ObjId list, std::size_t index, Scalar value) {
  auto* o = ZARN_TRY(impl_->get_obj(list, {ObjKind::list}));
  const auto& seq = o->list;
  if (index >= seq.size()) return fail(Errc::index_out_of_range);
  if (!scalar_utf8_ok(value)) return fail(Errc::invalid_utf8, "value");
  ZARN_TRY(impl_->offer(WriteInfo::Op::set_at, list, {}, index));
  Op op;
  op.type = OpType::set_at;
  op.obj = list;
  op.ref = seq.at(index).id;
  op.value = std::move(value);
  impl_->local(std::move(op));
  return {};
}

// A key that is not present still produces an op, with whatever `preds` finds.
Result<void> Document::delete_key(ObjId map, std::string_view key) {
  auto* o = ZARN_TRY(impl_->get_obj(map, {ObjKind::map}));
  if (!codec::valid_utf8(key)) return fail(Errc::invalid_utf8, "key");
  ZARN_TRY(impl_->offer(WriteInfo::Op::delete_key, map, key, 0));
  Op op;
  op.type = OpType::del_key;
  op.obj = map;
  op.key = std::string(key);
  op.pred = impl_->preds(*o, key);
  impl_->local(std::move(op));
  return {};
}

Result<void> Document::delete_at(ObjId list, std::size_t index) {
  auto* o = ZARN_TRY(impl_->get_obj(list, {ObjKind::list}));
  const auto& seq = o->list;
  if (index >= seq.size()) return fail(Errc::index_out_of_range);
  ZARN_TRY(impl_->offer(WriteInfo::Op::delete_at, list, {}, index));
  Op op;
  op.type = OpType::del_at;
  op.obj = list;
  op.ref = seq.at(index).id;
  impl_->local(std::move(op));
  return {};
}

// The bound check avoids computing pos+del, which could overflow. With length 5, pos 3 and del 2
// it passes, and del 3 fails. Inserted length is in code points and must fit the 32-bit
// `text_len`.
Result<void> Document::splice_text(ObjId text, std::size_t pos, std::size_t del,
                                   std::string_view insert) {
  ZARN_TRY(impl_->get_obj(text, {ObjKind::text}));  // the object must be a text
  auto& seq = *impl_->find(text)->text;
  if (pos > seq.size() || del > seq.size() - pos) {
    return fail(Errc::index_out_of_range);
  }
  const auto points = codec::count_valid_utf8(insert);
  if (!points) return fail(Errc::invalid_utf8, "text");
  const std::size_t n = *points;
  if (n > 0xffffffffu) return fail(Errc::index_out_of_range, "text too long");
  ZARN_TRY(impl_->offer(WriteInfo::Op::splice, text, {}, pos));
  Op op;
  op.type = OpType::splice;
  op.obj = text;
  // A splice that only deletes has no anchor.
  op.ref = pos == 0 || n == 0 ? OpId{} : seq.id_at(pos - 1);
  op.text = std::string(insert);
  op.text_len = static_cast<std::uint32_t>(n);
  // The text sequence is edited here directly, deletions before the insert at the same position.
  // `local` is then passed true, the only call shown that does so.
  if (del > 0) seq.delete_local(pos, del, op.dels);
  if (n > 0) seq.insert_local(pos, impl_->next_id(), insert, n);
  impl_->local(std::move(op), true);
  return {};
}

std::optional<ChangeHash> Document::commit(std::int64_t time) {
  return impl_->commit(time);
}

// Commits pending ops first, with time 0, so local writes appear in the heads. The hashes are
// sorted for a stable order.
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

// When history is not loaded, changes below `base()` cannot be encoded, so the range starts at
// `base()` instead.
std::vector<EncodedChange> Document::changes_from(std::size_t index) const {
  std::vector<EncodedChange> out;
  if (index < impl_->history.base() && !impl_->history_ready()) index = impl_->history.base();
  for (std::size_t i = index; i < impl_->history.size(); ++i) {
    EncodedChange c;
    impl_->encode_change(static_cast<std::uint32_t>(i), c.bytes);
    out.push_back(std::move(c));
  }
  return out;
}

// All false when history is not loaded. Hashes not found are ignored, and the rest are walked
// depth-first through their dependencies.
std::vector<bool> Document::ancestry(std::span<const ChangeHash> heads) const {
  std::vector<bool> seen(impl_->history.size(), false);
  if (!impl_->history_ready()) return seen;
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
  return seen;
}

// Without loaded history this returns every change from `base()`. Otherwise the ancestry is handed
// to `encoded`, where `changes()` passes none.
std::vector<EncodedChange> Document::changes_since(std::span<const ChangeHash> heads) const {
  if (!impl_->history_ready()) return changes_from(impl_->history.base());
  const auto seen = ancestry(heads);
  return impl_->encoded(&seen);
}

// Indices below `base()` require the full history first.
EncodedChange Document::change_at(std::size_t index) const {
  if (index < impl_->history.base()) impl_->need_history();
  EncodedChange c;
  impl_->encode_change(static_cast<std::uint32_t>(index), c.bytes);
  return c;
}

// Unlike `heads()` this commits nothing, so uncommitted ops do not show.
std::vector<ChangeHash> Document::committed_heads() const {
  std::vector<ChangeHash> out;
  for (auto h : impl_->heads) out.push_back(impl_->head_hash(h));
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t Document::serial() const {
  return impl_->serial;
}

// Pending local ops are committed first, so they form a change before any remote one. A single
// change is read into `read_scratch`, reused between calls. If `receive_one` declines it, the
// change goes the general way with its original bytes reattached. For several changes, any decode
// failure returns before anything is received.
Result<void> Document::apply_changes(std::span<const EncodedChange> changes, std::uint64_t origin) {
  impl_->commit(0);
  if (changes.size() == 1) {
    // A live change mostly: read into room kept from call to call.
    auto& c = impl_->read_scratch;
    ZARN_TRY(detail::read_change(changes[0].bytes, c, true));
    if (auto r = impl_->receive_one(c, changes[0].bytes)) return *r;
    // The general way takes it as read (and hashed) already.
    std::vector<DecodedChange> decoded(1);
    decoded[0] = std::move(c);
    decoded[0].bytes = changes[0].bytes;
    return impl_->receive(std::move(decoded), origin);
  }
  if (auto r = impl_->receive_streamed(changes)) return *r;
  std::vector<DecodedChange> decoded;
  decoded.reserve(changes.size());
  for (const auto& c : changes) {
    decoded.push_back(ZARN_TRY(detail::decode_change(c.bytes)));
  }
  return impl_->receive(std::move(decoded), origin);
}

// The same paths as `apply_changes` for changes already decoded. On fallback the decoded changes
// are moved out of the callers' `ReadChange` objects.
Result<void> Document::apply_read(std::span<ReadChange> changes, std::uint64_t origin) {
  impl_->commit(0);
  if (changes.size() == 1) {
    DecodedChange& c = *changes[0].c_;
    if (auto r = impl_->receive_one(c, c.bytes)) return *r;
  } else {
    auto& all = impl_->in_place;
    all.clear();
    for (auto& c : changes) all.push_back(c.c_.get());
    if (auto r = impl_->receive_in_place(all)) return *r;
  }
  std::vector<DecodedChange> decoded;
  decoded.reserve(changes.size());
  for (auto& c : changes) decoded.push_back(std::move(*c.c_));
  return impl_->receive(std::move(decoded), origin);
}

Result<ReadChange> ReadChange::read(std::vector<std::uint8_t> bytes) {
  auto c = std::make_unique<DecodedChange>(ZARN_TRY(detail::decode_change(std::move(bytes))));
  return ReadChange(std::move(c));
}

ReadChange::ReadChange(std::unique_ptr<DecodedChange> c) : c_(std::move(c)) {}
ReadChange::ReadChange(ReadChange&&) noexcept = default;
ReadChange& ReadChange::operator=(ReadChange&&) noexcept = default;
ReadChange::~ReadChange() = default;

std::size_t Document::waiting_changes() const {
  return impl_->waiting.size();
}

WaitingLoad Document::waiting_from(std::uint64_t origin) const {
  const auto l = impl_->waiting.load(origin);
  return WaitingLoad{l.changes, l.bytes};
}

std::size_t Document::forget_waiting(std::uint64_t origin) {
  return impl_->waiting.forget(origin);
}

// Takes only the other document's committed changes, since `changes()` encodes history alone.
Result<void> Document::merge(const Document& other) {
  auto c = other.changes();
  return apply_changes(c);
}

void Document::set_write_filter(WriteFilter filter) {
  impl_->filter = std::move(filter);
}

// Diffs by code points: keeps the common prefix and a suffix that cannot overlap it, and replaces
// only the middle. Example: "cat" to "cart" gives prefix 2 and suffix 1, so it deletes 0 and
// inserts "r" at 2. Identical texts write nothing.
Result<void> splice_text_diffed(Document& doc, ObjId text, std::string_view target) {
  const std::string cur = ZARN_TRY(doc.text(text));
  if (!codec::valid_utf8(target)) return fail(Errc::invalid_utf8, "text");
  std::u32string a, b;
  codec::decode_utf8(cur, a);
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
