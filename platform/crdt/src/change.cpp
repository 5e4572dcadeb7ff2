/*
 * Builds the canonical bytes of changes and reads them back, checking their form. Encoding writes
 * a header with encode_header, then a body as an op count followed by encode_op records, either
 * through encode_body or as PendingOps collects them. Decoding goes through read_change, which
 * checks the header, then read_ops, read_body and read_op for the body. The checks include actor
 * indices, UTF-8, ranges and shortest varints. for_each_op decodes one reused op at a time, and
 * scan_body and scan_ops only skim ids and widths from bodies that were already checked.
 */
#include "change.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

namespace zarn::crdt::detail {

namespace {

using codec::put_str;
using codec::put_svar;
using codec::put_u8;
using codec::put_uvar;

// Counter 0 names the root or the list head and carries no actor, so for example the id (0, 5) is
// written as the single byte 0 and reads back as (0, 0).
void put_id(std::vector<std::uint8_t>& out, OpId id) {
  put_uvar(out, id.counter);
  if (id.counter != 0) put_uvar(out, id.actor);
}

// Fails only when the actor index lies outside the change's own table of `nactors` entries; reader
// truncation is left to the reader's failed state.
[[gnu::always_inline]] inline bool get_id(codec::Reader& r, std::size_t nactors, OpId& out) {
  out.counter = r.uvar();
  out.actor = 0;
  if (out.counter == 0) return true;
  std::uint64_t a = r.uvar();
  if (a >= nactors) return false;
  out.actor = static_cast<std::uint32_t>(a);
  return true;
}

// These three types carry a key and predecessors, and all others carry an anchor `ref`. encode_op,
// read_op and scan_with branch on this alike, so their layouts agree.
bool is_map_op(OpType t) {
  return t == OpType::put || t == OpType::put_obj || t == OpType::del_key;
}

}  // namespace

// One tag byte and then a payload. A bool lives in the tag alone, a double as its 8 bit-pattern
// bytes little-endian, and signed kinds as signed varints.
void put_scalar(std::vector<std::uint8_t>& out, const Scalar& s) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          put_u8(out, tag_null);
        } else if constexpr (std::is_same_v<T, bool>) {
          put_u8(out, v ? tag_true : tag_false);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          put_u8(out, tag_i64);
          put_svar(out, v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          put_u8(out, tag_u64);
          put_uvar(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          put_u8(out, tag_f64);
          codec::put_u64le(out, std::bit_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, Counter>) {
          put_u8(out, tag_counter);
          put_svar(out, v.value);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          put_u8(out, tag_timestamp);
          put_svar(out, v.millis);
        } else {
          put_u8(out, tag_str);
          put_str(out, v);
        }
      },
      s.value());
}

// Mirrors put_scalar and refuses an unknown tag or a string that is not UTF-8. A truncated payload
// is not reported here; callers check the reader's failed state.
bool get_scalar(codec::Reader& r, Scalar& out) {
  switch (r.u8()) {
    case tag_null:
      out = Scalar::null();
      return true;
    case tag_false:
      out = Scalar::boolean(false);
      return true;
    case tag_true:
      out = Scalar::boolean(true);
      return true;
    case tag_i64:
      out = Scalar::i64(r.svar());
      return true;
    case tag_u64:
      out = Scalar::u64(r.uvar());
      return true;
    case tag_f64:
      out = Scalar::f64(std::bit_cast<double>(r.u64le()));
      return true;
    case tag_counter:
      out = Scalar::counter(r.svar());
      return true;
    case tag_timestamp:
      out = Scalar::timestamp(r.svar());
      return true;
    case tag_str: {
      auto s = r.str();
      if (!codec::valid_utf8(s)) return false;
      out = Scalar::str(std::string(s));
      return true;
    }
    default:
      return false;
  }
}

// Field order is the format: version byte, actor table, seq, start_op, time, then the
// dependencies, which the caller must already have sorted.
void encode_header(std::vector<std::uint8_t>& out, std::span<const ActorId> actors,
                   std::uint64_t seq, std::uint64_t start_op, std::int64_t time,
                   std::span<const ChangeHash> sorted_deps) {
  put_u8(out, kChangeFormat);
  put_uvar(out, actors.size());
  for (const auto& a : actors) codec::put_bytes(out, a);
  put_uvar(out, seq);
  put_uvar(out, start_op);
  put_svar(out, time);
  put_uvar(out, sorted_deps.size());
  for (const auto& d : sorted_deps) codec::put_bytes(out, d);
}

void encode_body(std::vector<std::uint8_t>& out, const std::vector<Op>& ops) {
  put_uvar(out, ops.size());
  for (const auto& op : ops) encode_op(out, op);
}

// Linear search; an actor seen for the first time gets the next index. Example: with author 7, ops
// naming actors 3, 7, 3 map 7 to 0 and 3 to 1.
std::uint32_t PendingOps::local(std::uint32_t actor) {
  for (std::size_t i = 0; i < actors_.size(); ++i) {
    if (actors_[i] == actor) return static_cast<std::uint32_t>(i);
  }
  actors_.push_back(actor);
  return static_cast<std::uint32_t>(actors_.size() - 1);
}

void PendingOps::add(Op& op) {
  // Ids with counter 0 keep actor 0, matching put_id, which writes no actor for them.
  auto map = [this](OpId& id) { id.actor = id.counter == 0 ? 0 : local(id.actor); };
  map(op.obj);
  map(op.ref);
  for (auto& p : op.pred) map(p);
  for (auto& d : op.dels) map(d.start);
  // Encoded right after remapping, so the stored bytes equal what encoding all ops at commit would
  // give.
  encode_op(bytes_, op);
  ++count_;
}

void PendingOps::body(std::vector<std::uint8_t>& out) const {
  put_uvar(out, count_);
  out.insert(out.end(), bytes_.begin(), bytes_.end());
}

// Layout: type, object id, then either key and predecessor list or the anchor id, then the type's
// payload.
void encode_op(std::vector<std::uint8_t>& out, const Op& op) {
  put_u8(out, static_cast<std::uint8_t>(op.type));
  put_id(out, op.obj);
  if (is_map_op(op.type)) {
    put_str(out, op.key);
    put_uvar(out, op.pred.size());
    for (auto p : op.pred) put_id(out, p);
  } else {
    put_id(out, op.ref);
  }
  switch (op.type) {
    case OpType::put:
    case OpType::insert:
    case OpType::set_at:
      put_scalar(out, op.value);
      break;
    case OpType::put_obj:
    case OpType::insert_obj:
      put_u8(out, static_cast<std::uint8_t>(op.kind));
      break;
    case OpType::splice:
      put_str(out, op.text);
      put_uvar(out, op.dels.size());
      for (auto d : op.dels) {
        put_id(out, d.start);
        put_uvar(out, d.len);
      }
      break;
    case OpType::del_key:
    case OpType::del_at:
      break;
  }
}

Result<std::vector<Op>> decode_body(std::span<const std::uint8_t> body, std::size_t nactors) {
  std::vector<Op> ops;
  ZARN_TRY(decode_body_into(body, nactors, ops));
  return ops;
}

namespace {
// Reads one op of a body into `op`, whose storage is reused.
Result<void> read_op(codec::Reader& r, std::size_t nactors, Op& op) {
  // Every field is reset because the op may hold a previous op's data; the value is reassigned
  // only when not already null.
  auto bad = [](std::string what) { return fail(Errc::corrupt, "change: " + std::move(what)); };
  op.obj = OpId{};
  op.ref = OpId{};
  op.key.clear();
  if (!op.value.is<Null>()) op.value = Scalar{};
  op.kind = ObjKind::map;
  op.pred.clear();
  op.text.clear();
  op.text_len = 0;
  op.dels.clear();
  std::uint8_t t = r.u8();
  // Accepts type bytes from 1 up to splice; 0 and larger values are refused.
  if (t < 1 || t > static_cast<std::uint8_t>(OpType::splice)) return bad("unknown operation");
  op.type = static_cast<OpType>(t);
  if (!get_id(r, nactors, op.obj)) return bad("bad object id");
  if (is_map_op(op.type)) {
    auto k = r.str();
    if (!codec::valid_utf8(k)) return bad("key is not UTF-8");
    op.key.assign(k);
    std::size_t np = r.count(1);
    for (std::size_t p = 0; p < np; ++p) {
      OpId id;
      // A predecessor must be a real op, so counter 0 is refused.
      if (!get_id(r, nactors, id) || id.counter == 0) return bad("bad predecessor");
      op.pred.push_back(id);
    }
  } else {
    if (!get_id(r, nactors, op.ref)) return bad("bad element id");
  }
  switch (op.type) {
    case OpType::put:
    case OpType::insert:
    case OpType::set_at:
      if (!get_scalar(r, op.value)) return bad("bad value");
      break;
    case OpType::put_obj:
    case OpType::insert_obj: {
      std::uint8_t k = r.u8();
      if (k > static_cast<std::uint8_t>(ObjKind::text)) return bad("bad object kind");
      op.kind = static_cast<ObjKind>(k);
      break;
    }
    case OpType::splice: {
      auto s = r.str();
      const auto points = codec::count_valid_utf8(s);
      if (!points) return bad("text is not UTF-8");
      // Room kept from a much larger text goes, so that a reused op does
      // not hold on to it.
      if (op.text.capacity() > std::max<std::size_t>(2 * s.size(), 1 << 16)) op.text = {};
      op.text.assign(s);
      const std::size_t n = *points;
      // text_len is kept in 32 bits, so longer texts are refused.
      if (n > 0xffffffffu) return bad("text too long");
      op.text_len = static_cast<std::uint32_t>(n);
      // Empty text is allowed only with a counter-0 anchor, as a splice that only deletes.
      if (n == 0 && op.ref.counter != 0) return bad("anchor without text");
      std::size_t nd = r.count(2);
      for (std::size_t d = 0; d < nd; ++d) {
        DelRun run;
        std::uint64_t len = 0;
        if (!get_id(r, nactors, run.start) || run.start.counter == 0) return bad("bad deletion");
        len = r.uvar();
        // A run covers counters start to start+len-1; for example start 10 with len 5 covers 10 to
        // 14. Its end may not pass 2^61.
        if (len == 0 || len > 0xffffffffu || run.start.counter + len > (std::uint64_t{1} << 61)) {
          return bad("bad deletion");
        }
        run.len = static_cast<std::uint32_t>(len);
        op.dels.push_back(run);
      }
      break;
    }
    case OpType::del_key:
    case OpType::del_at:
      break;
  }
  return {};
}

// Reads a body's ops, each into the op `slot(i, count)` gives and then
// handed to `read(op)`, and checks the body's end. `padded` (when given)
// tells whether a varint of the body was longer than its value needs.
template <class Slot, class Read>
Result<void> read_body(std::span<const std::uint8_t> body, std::size_t nactors, const Slot& slot,
                       const Read& read, bool* padded = nullptr) {
  auto bad = [](std::string what) { return fail(Errc::corrupt, "change: " + std::move(what)); };
  codec::Reader r(body);
  std::size_t nops = r.count(2);
  // A body with zero ops is refused.
  if (nops == 0) return bad("no operations");
  std::uint64_t width = 0;
  for (std::size_t i = 0; i < nops && !r.failed(); ++i) {
    Op& op = slot(i, nops);
    ZARN_TRY(read_op(r, nactors, op));
    // Summed widths bound how many op ids the change takes, since a splice takes one per code
    // point.
    width += op.width();
    read(op);
  }
  if (r.failed()) return bad("truncated");
  if (!r.at_end()) return bad("trailing bytes");
  if (width > (std::uint64_t{1} << 40)) return bad("too many operations");
  // `padded` is written only when the whole body read without error.
  if (padded) *padded = r.padded();
  return {};
}

// Reads a body's ops into `ops`, reusing the room the ops there hold
// (their strings and vectors): a change read into the ops of an earlier one
// allocates only where it is larger.
Result<void> read_ops(std::span<const std::uint8_t> body, std::size_t nactors, std::vector<Op>& ops,
                      bool* padded) {
  // `n` counts the slots handed out, so the resize drops ops left over from a longer earlier
  // change. Example: 10 ops held and 3 read leaves 3. On failure it keeps the slots reached.
  std::size_t n = 0;
  auto ok = read_body(
      body, nactors,
      [&ops, &n](std::size_t i, std::size_t nops) -> Op& {
        n = i + 1;
        if (i < ops.size()) return ops[i];
        // Reserves only when appending from an empty vector, sized to the body's count.
        if (i == 0) ops.reserve(nops);
        return ops.emplace_back();
      },
      [](const Op&) {}, padded);
  ops.resize(n);
  return ok;
}
}  // namespace

Result<void> decode_body_into(std::span<const std::uint8_t> body, std::size_t nactors,
                              std::vector<Op>& ops) {
  return read_ops(body, nactors, ops, nullptr);
}

Result<void> for_each_op(std::span<const std::uint8_t> body, std::size_t nactors,
                         void (*f)(void* ctx, const Op&), void* ctx) {
  // One op is reused for every record, so only the current op is held decoded.
  Op op;
  return read_body(
      body, nactors, [&op](std::size_t, std::size_t) -> Op& { return op; },
      [f, ctx](const Op& o) { f(ctx, o); });
}

namespace {
void skip_id(codec::Reader& r) {
  if (r.uvar() != 0) r.uvar();
}
// Signed and unsigned numbers both skip as one varint; null and bool tags have no payload. Unknown
// tags are passed over without failing.
void skip_scalar(codec::Reader& r) {
  switch (r.u8()) {
    case tag_i64:
    case tag_u64:
    case tag_counter:
    case tag_timestamp:
      r.uvar();
      break;
    case tag_f64:
      r.bytes(8);
      break;
    case tag_str:
      r.str();
      break;
    default:
      break;
  }
}
}  // namespace

namespace {
// Checks only the type range and that the bytes read. Actor indices and UTF-8 are not checked, so
// the body should have been decoded once before.
bool scan_with(codec::Reader& r, std::size_t nops, const std::function<void(const OpTarget&)>& f) {
  for (std::size_t i = 0; i < nops && !r.failed(); ++i) {
    OpTarget t;
    std::uint8_t type = r.u8();
    if (type < 1 || type > static_cast<std::uint8_t>(OpType::splice)) return false;
    t.type = static_cast<OpType>(type);
    t.obj.counter = r.uvar();
    if (t.obj.counter != 0) t.obj.actor = static_cast<std::uint32_t>(r.uvar());
    if (is_map_op(t.type)) {
      r.str();
      for (std::size_t p = r.count(1); p > 0; --p) skip_id(r);
    } else {
      skip_id(r);
    }
    switch (t.type) {
      case OpType::put:
      case OpType::insert:
      case OpType::set_at:
        skip_scalar(r);
        break;
      case OpType::put_obj:
      case OpType::insert_obj:
        r.u8();
        break;
      case OpType::splice: {
        std::size_t n = codec::count_code_points(r.str());
        // An empty splice text keeps width 1, as Op::width counts it.
        if (n > 0) t.width = n;
        for (std::size_t d = r.count(2); d > 0; --d) {
          skip_id(r);
          r.uvar();
        }
        break;
      }
      case OpType::del_key:
      case OpType::del_at:
        break;
    }
    if (r.failed()) return false;
    f(t);
  }
  // Success also requires every byte to be consumed.
  return !r.failed() && r.at_end();
}
}  // namespace

bool scan_body(std::span<const std::uint8_t> body, const std::function<void(const OpTarget&)>& f) {
  codec::Reader r(body);
  std::size_t nops = r.count(2);
  return scan_with(r, nops, f);
}

bool scan_ops(std::span<const std::uint8_t> ops, std::size_t nops,
              const std::function<void(const OpTarget&)>& f) {
  codec::Reader r(ops);
  return scan_with(r, nops, f);
}

// Reads the header, actor table, counters and dependencies, then the body into `c.ops`. With
// `verify` it also checks for duplicate actors, canonical varints and the seq range, and computes
// the hash.
Result<void> read_change(std::span<const std::uint8_t> bytes, DecodedChange& c, bool verify) {
  auto bad = [](std::string what) { return fail(Errc::corrupt, "change: " + std::move(what)); };
  codec::Reader r(bytes);
  std::uint8_t format = r.u8();
  if (r.failed()) return bad("empty");
  if (format != kChangeFormat) {
    return fail(Errc::unsupported_version, "change format " + std::to_string(format));
  }
  std::size_t nactors = r.count(16);
  if (nactors == 0) return bad("no author");
  c.actors.clear();
  c.actors.reserve(nactors);
  for (std::size_t i = 0; i < nactors; ++i) {
    auto b = r.bytes(16);
    if (r.failed()) return bad("truncated actor table");
    ActorId a;
    std::copy(b.begin(), b.end(), a.begin());
    c.actors.push_back(a);
  }
  if (!verify) {
  } else if (nactors <= 8) {
    for (std::size_t i = 1; i < nactors; ++i) {
      if (std::find(c.actors.begin(), c.actors.begin() + static_cast<std::ptrdiff_t>(i),
                    c.actors[i]) != c.actors.begin() + static_cast<std::ptrdiff_t>(i)) {
        return bad("actor listed twice");
      }
    }
  } else {
    auto sorted = c.actors;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      return bad("actor listed twice");
    }
  }
  c.seq = r.uvar();
  c.start_op = r.uvar();
  c.time = r.svar();
  // seq and start_op must be nonzero, and start_op may not exceed 2^60.
  if (c.seq == 0 || c.start_op == 0 || c.start_op > (std::uint64_t{1} << 60)) {
    return bad("bad sequence or op counter");
  }
  const std::size_t ndeps = r.count(32);
  c.deps.resize(ndeps);
  for (std::size_t i = 0; i < ndeps; ++i) {
    auto b = r.bytes(32);
    if (r.failed()) return bad("truncated dependencies");
    std::memcpy(c.deps[i].data(), b.data(), 32);
    // Dependencies must be strictly ascending, which also rules out duplicates.
    if (i > 0 && !(c.deps[i - 1] < c.deps[i])) return bad("dependencies out of order");
  }
  c.body_pos = r.pos();
  bool body_padded = false;
  // The body is decoded even without `verify`, and its ops' storage is reused.
  ZARN_TRY(read_ops(bytes.subspan(c.body_pos), nactors, c.ops, &body_padded));
  if (!verify) return {};
  // Only the canonical encoding is accepted: the document keeps changes in
  // a compact form and must be able to give back exactly these bytes. Every
  // field is read back as the encoder writes it (fixed-size fields byte for
  // byte, counts and numbers as varints), so the bytes are the canonical
  // ones exactly when every varint has its shortest form.
  if (r.padded() || body_padded) return bad("not in canonical form");
  if (c.seq >= (std::uint64_t{1} << 32)) return bad("sequence number too large");
  // The hash covers all bytes, header included.
  c.hash = codec::sha256(bytes);
  return {};
}

// The bytes are kept only after the change has fully verified.
Result<DecodedChange> decode_change(std::vector<std::uint8_t> bytes) {
  DecodedChange c;
  ZARN_TRY(read_change(bytes, c, true));
  c.bytes = std::move(bytes);
  return c;
}

}  // namespace zarn::crdt::detail
