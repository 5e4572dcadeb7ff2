#pragma once

// Operations and changes: the in-memory form of a change and its canonical
// encoding (the bytes that are hashed, exchanged and stored).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec.hpp"
#include "crdt/document.hpp"

namespace zarn::crdt::detail {

using OpId = ObjId;  // (counter, actor index); counter 0 is the root / list head

enum class OpType : std::uint8_t {
  put = 1,     // map key := scalar
  put_obj,     // map key := new object (its id is the op id)
  del_key,     // map key deleted
  insert,      // list: new element after `ref`
  insert_obj,  // list: new element holding a new object
  set_at,      // list: element `ref` := scalar
  del_at,      // list: element `ref` deleted
  splice,      // text: delete `dels`, insert `text` after `ref`
};

// A scalar's tag in an encoded op.
enum ScalarTag : std::uint8_t {
  tag_null = 0,
  tag_false,
  tag_true,
  tag_i64,
  tag_u64,
  tag_f64,
  tag_counter,
  tag_timestamp,
  tag_str,
};

// A run of sequence elements with consecutive counters of one actor.
struct DelRun {
  OpId start;
  std::uint32_t len = 0;
};

struct Op {
  OpType type = OpType::put;
  ObjId obj;
  std::string key;              // map ops
  OpId ref;                     // sequence ops: anchor element (counter 0: the start)
  Scalar value;                 // put, insert, set_at
  ObjKind kind = ObjKind::map;  // put_obj, insert_obj
  std::vector<OpId> pred;       // map ops: the values this op overwrites
  std::string text;             // splice: inserted text (UTF-8)
  std::uint32_t text_len = 0;   // splice: inserted code points
  std::vector<DelRun> dels;     // splice: deleted elements

  // Op ids used: an inserted text takes one id per code point.
  std::uint64_t width() const { return type == OpType::splice && text_len > 0 ? text_len : 1; }
};

// A change as decoded: ids refer to the change's own actor table (index 0 is
// the author).
struct DecodedChange {
  std::vector<std::uint8_t> bytes;
  std::size_t body_pos = 0;  // where the body starts in `bytes`
  ChangeHash hash{};
  std::vector<ActorId> actors;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time = 0;
  std::vector<ChangeHash> deps;
  std::vector<Op> ops;

  std::uint64_t end_op() const {
    std::uint64_t e = start_op;
    for (const auto& op : ops) e += op.width();
    return e;
  }
};

constexpr std::uint8_t kChangeFormat = 1;

// A change's canonical bytes are its header followed by its body; the body
// uses the change's own actor table, so it is stored as it is.
void encode_header(std::vector<std::uint8_t>& out, std::span<const ActorId> actors,
                   std::uint64_t seq, std::uint64_t start_op, std::int64_t time,
                   std::span<const ChangeHash> sorted_deps);
void encode_body(std::vector<std::uint8_t>& out, const std::vector<Op>& ops);
// One op of a body (a body is the op count, then its ops).
void encode_op(std::vector<std::uint8_t>& out, const Op& op);

// Local ops not yet committed, kept encoded as they are made: a large
// uncommitted change costs what its committed form costs. Ids are mapped to
// the change's own actor table as they come (the author first, then in order
// of appearance), which gives the same bytes as encoding them all at commit.
class PendingOps {
 public:
  explicit PendingOps(std::uint32_t author = 0) { actors_.push_back(author); }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // `op` holds document actor indices; it is changed to the change's own.
  void add(Op& op);
  // The change's actors as document indices, the author first.
  std::span<const std::uint32_t> actors() const { return actors_; }
  // Appends the body: the op count, then the ops.
  void body(std::vector<std::uint8_t>& out) const;
  // The ops without the count (what scan_ops reads).
  std::span<const std::uint8_t> ops() const { return bytes_; }
  void clear(std::uint32_t author) {
    bytes_.clear();
    count_ = 0;
    actors_.assign(1, author);
  }

 private:
  std::uint32_t local(std::uint32_t actor);
  std::vector<std::uint8_t> bytes_;
  std::size_t count_ = 0;
  std::vector<std::uint32_t> actors_;
};
Result<std::vector<Op>> decode_body(std::span<const std::uint8_t> body, std::size_t nactors);
Result<void> decode_body_into(std::span<const std::uint8_t> body, std::size_t nactors,
                              std::vector<Op>& ops);
// Reads the ops of a body one by one into one op, its storage reused: a large
// body is never held decoded whole. `f(ctx, op)` is called for each.
Result<void> for_each_op(std::span<const std::uint8_t> body, std::size_t nactors,
                         void (*f)(void* ctx, const Op&), void* ctx);
template <class F>
Result<void> for_each_op(std::span<const std::uint8_t> body, std::size_t nactors, F& f) {
  return for_each_op(
      body, nactors, [](void* c, const Op& op) { (*static_cast<F*>(c))(op); }, &f);
}

// An op of a stored body read where it lies: its strings and value point
// into the body, its predecessors and deletions into the reader's room.
// For bodies checked when they were stored (canonical, well-formed), so
// nothing is checked again and nothing is copied.
struct OpView {
  OpType type = OpType::put;
  ObjId obj;
  std::string_view key;
  OpId ref;
  // A scalar as the body holds it: its tag and number, or for a string its
  // tag and length, with the string's bytes in `value_str`.
  std::span<const std::uint8_t> value_head;
  std::string_view value_str;
  ObjKind kind = ObjKind::map;
  std::span<const OpId> pred;
  std::string_view text;
  std::uint32_t text_len = 0;
  std::span<const DelRun> dels;

  std::uint64_t width() const { return type == OpType::splice && text_len > 0 ? text_len : 1; }
};

class OpViews {
 public:
  // Calls f(op) for each op of `body`; false when it does not read (which
  // a stored body always does).
  template <class F>
  bool for_each(std::span<const std::uint8_t> body, F&& f);
  // Calls f(op) for the ops of `body` from byte `pos` on, at most `nops` of
  // them (counted down), until `pos` reaches `end` or passes it: `pos` is
  // moved past each op before f sees it. False when they do not read.
  template <class F>
  bool for_each_at(std::span<const std::uint8_t> body, std::size_t& pos, std::size_t end,
                   std::size_t& nops, F&& f);

 private:
  static OpId id(codec::Reader& r) {
    OpId v;
    v.counter = r.uvar();
    if (v.counter != 0) v.actor = static_cast<std::uint32_t>(r.uvar());
    return v;
  }
  static std::string_view str(codec::Reader& r) {
    auto b = r.bytes(static_cast<std::size_t>(r.uvar()));
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  static void scalar(codec::Reader& r, std::span<const std::uint8_t> body, OpView& op);

  std::vector<OpId> pred_;
  std::vector<DelRun> dels_;
};

inline void OpViews::scalar(codec::Reader& r, std::span<const std::uint8_t> body, OpView& op) {
  const std::size_t from = r.pos();
  const std::uint8_t tag = r.u8();
  switch (tag) {
    case tag_i64:
    case tag_u64:
    case tag_counter:
    case tag_timestamp:
    case tag_str:
      r.uvar();
      break;
    case tag_f64:
      r.bytes(8);
      break;
    default:
      break;
  }
  if (r.failed()) return;
  op.value_head = body.subspan(from, r.pos() - from);
  if (tag == tag_str) {
    const std::uint64_t n = codec::Reader(op.value_head.subspan(1)).uvar();
    auto b = r.bytes(static_cast<std::size_t>(n));
    op.value_str = {reinterpret_cast<const char*>(b.data()), b.size()};
  }
}

template <class F>
bool OpViews::for_each(std::span<const std::uint8_t> body, F&& f) {
  codec::Reader r(body);
  auto nops = static_cast<std::size_t>(r.uvar());
  if (r.failed()) return false;
  std::size_t pos = r.pos();
  return for_each_at(body, pos, body.size(), nops, f) && pos == body.size();
}

template <class F>
bool OpViews::for_each_at(std::span<const std::uint8_t> body, std::size_t& pos, std::size_t end,
                          std::size_t& nops, F&& f) {
  const std::size_t from = pos;
  const std::span<const std::uint8_t> rest = body.subspan(from);
  codec::Reader r(rest);
  OpView op;
  for (; nops > 0 && pos < end && !r.failed(); --nops) {
    op.type = static_cast<OpType>(r.u8());
    op.obj = id(r);
    op.ref = OpId{};
    op.key = {};
    op.pred = {};
    op.value_head = {};
    op.value_str = {};
    op.text = {};
    op.text_len = 0;
    op.dels = {};
    switch (op.type) {
      case OpType::put:
      case OpType::put_obj:
      case OpType::del_key: {
        op.key = str(r);
        pred_.clear();
        for (auto n = r.uvar(); n > 0 && !r.failed(); --n) pred_.push_back(id(r));
        op.pred = pred_;
        break;
      }
      default:
        op.ref = id(r);
        break;
    }
    switch (op.type) {
      case OpType::put:
      case OpType::insert:
      case OpType::set_at:
        scalar(r, rest, op);
        break;
      case OpType::put_obj:
      case OpType::insert_obj:
        op.kind = static_cast<ObjKind>(r.u8());
        break;
      case OpType::splice: {
        op.text = str(r);
        op.text_len = static_cast<std::uint32_t>(codec::count_code_points(op.text));
        dels_.clear();
        for (auto n = r.uvar(); n > 0 && !r.failed(); --n) {
          DelRun d;
          d.start = id(r);
          d.len = static_cast<std::uint32_t>(r.uvar());
          dels_.push_back(d);
        }
        op.dels = dels_;
        break;
      }
      case OpType::del_key:
      case OpType::del_at:
        break;
    }
    if (r.failed()) return false;
    pos = from + r.pos();
    f(op);
  }
  return !r.failed();
}

// What an op of a stored body touches, read without building the op: its
// type, target object (change-local actor) and the op ids it takes.
struct OpTarget {
  OpType type = OpType::put;
  ObjId obj;
  std::uint64_t width = 1;
};
// Calls `f` for each op of a body that decoded once already; false when the
// body does not read.
bool scan_body(std::span<const std::uint8_t> body, const std::function<void(const OpTarget&)>& f);
// The same for `nops` ops without the leading count.
bool scan_ops(std::span<const std::uint8_t> ops, std::size_t nops,
              const std::function<void(const OpTarget&)>& f);

void put_scalar(std::vector<std::uint8_t>& out, const Scalar& s);
bool get_scalar(codec::Reader& r, Scalar& out);  // false: malformed

// Decodes a change and checks its form (not its meaning in a document); only
// the canonical encoding is accepted.
Result<DecodedChange> decode_change(std::vector<std::uint8_t> bytes);
// Reads a change into `c` (its bytes are not kept there; its vectors' room
// is reused). With `verify`, checks its form as decode_change does and works
// out its hash; without, the bytes must have been verified before (the
// hash is left as it was).
Result<void> read_change(std::span<const std::uint8_t> bytes, DecodedChange& c, bool verify);

}  // namespace zarn::crdt::detail
