/*
 * Implements the typed access layer over the CRDT document. Private helpers turn a keyed lookup
 * into an optional value and then narrow it to an object reference of one kind or to a scalar.
 * Every public getter is built from that pair, so a failed read, an unset key and a value of the
 * wrong type all reach the same fallback. The ensure functions read first and create an object
 * only when none of the wanted kind is present, while the or_die creators stop the program on a
 * refusal. Scalar writes throw away the document's result.
 */
#include "doc/schema.hpp"

#include <cmath>
#include <limits>

#include "base/fatal.hpp"

namespace chat {

using zarn::crdt::ObjKind;
using zarn::crdt::ObjRef;
using zarn::crdt::Scalar;
using zarn::crdt::Value;

namespace {

// The value under a key, or none when it is missing or cannot be read.
std::optional<Value> read_value(const WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  // Both a failed lookup (an error) and a lookup that succeeds with nothing set under the key
  // become none, so callers cannot tell the two apart.
  auto r = doc.get(parent, key);
  if (!r || !r->has_value()) return std::nullopt;
  return std::move(**r);
}

std::optional<ObjId> object_of_kind(const std::optional<Value>& v, ObjKind kind) {
  if (!v) return std::nullopt;
  // Only an object reference of exactly the asked kind passes; a scalar, or a list where a map was
  // asked for, reads as absent.
  const auto* ref = std::get_if<ObjRef>(&*v);
  if (ref == nullptr || ref->kind != kind) return std::nullopt;
  return ref->id;
}

const Scalar* scalar_of(const std::optional<Value>& v) {
  if (!v) return nullptr;
  return std::get_if<Scalar>(&*v);
}

ObjId ensure_kind(WorkspaceDoc& doc, ObjId parent, std::string_view key, ObjKind kind,
                  std::string_view context) {
  // Reusing an object of the right kind keeps repeated calls returning the same id; only when
  // there is none is the key overwritten with a new empty object, dropping whatever scalar or
  // other object was there.
  if (auto id = object_of_kind(read_value(doc, parent, key), kind)) return *id;
  return put_object_or_die(doc, parent, key, kind, context);
}

}  // namespace

ObjId put_object_or_die(WorkspaceDoc& doc, ObjId parent, std::string_view key, ObjKind kind,
                        std::string_view context) {
  auto r = doc.put_object(parent, key, kind);
  if (!r) zarn::fatal(context, r.error().text());
  return *r;
}

ObjId append_map_or_die(WorkspaceDoc& doc, ObjId list, std::string_view context) {
  // The new map goes in at index length, after the last element; a list whose length cannot be
  // read ends the program rather than inserting at a guessed index.
  auto len = doc.length(list);
  if (!len) zarn::fatal(context, len.error().text());
  auto r = doc.insert_object(list, *len, ObjKind::map);
  if (!r) zarn::fatal(context, r.error().text());
  return *r;
}

ObjId ensure_map(WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  return ensure_kind(doc, parent, key, ObjKind::map, "put map");
}

ObjId ensure_list(WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  return ensure_kind(doc, parent, key, ObjKind::list, "put list");
}

ObjId ensure_text(WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  return ensure_kind(doc, parent, key, ObjKind::text, "put text");
}

std::optional<ObjId> get_object(const WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  return object_of_kind(read_value(doc, parent, key), ObjKind::map);
}

std::optional<ObjId> get_list(const WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  return object_of_kind(read_value(doc, parent, key), ObjKind::list);
}

std::optional<ObjId> get_text_object(const WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  return object_of_kind(read_value(doc, parent, key), ObjKind::text);
}

std::optional<ObjId> get_map_at(const WorkspaceDoc& doc, ObjId list, std::size_t i) {
  // The index form of get_object: an unreadable slot, an empty slot and a non-map element all give
  // none.
  auto r = doc.get_at(list, i);
  if (!r || !r->has_value()) return std::nullopt;
  const auto* ref = std::get_if<ObjRef>(&**r);
  if (ref == nullptr || ref->kind != ObjKind::map) return std::nullopt;
  return ref->id;
}

std::size_t length_or_zero(const WorkspaceDoc& doc, ObjId obj) {
  auto r = doc.length(obj);
  // Callers loop up to this length, so an object that cannot be read behaves as an empty one and
  // the loop body never runs.
  return r ? *r : 0;
}

std::int64_t scalar_to_int(const Scalar& s) {
  if (const auto* i = s.get_if<std::int64_t>()) return *i;
  // The unsigned value is converted bit for bit, so values above the signed maximum come out
  // negative; for example, 2^64 - 1 gives -1.
  if (const auto* u = s.get_if<std::uint64_t>()) return static_cast<std::int64_t>(*u);
  if (const auto* d = s.get_if<double>()) {
    const double v = *d;
    // NaN has no integer value, so it reads as 0.
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double kTwo63 = 9223372036854775808.0;
    // The range is checked while still in double, because converting an out-of-range double to an
    // integer is undefined; 1e19 gives the maximum, while -2^63 itself is in range and converts
    // exactly.
    if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    // Truncation is toward zero: 3.9 gives 3 and -3.9 gives -3.
    return static_cast<std::int64_t>(std::trunc(v));
  }
  if (const auto* c = s.get_if<zarn::crdt::Counter>()) return c->value;
  // A timestamp reads as its millisecond field.
  if (const auto* t = s.get_if<zarn::crdt::Timestamp>()) return t->millis;
  // Strings, booleans and every other scalar kind read as 0.
  return 0;
}

std::int64_t get_int(const WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  auto v = read_value(doc, parent, key);
  const Scalar* s = scalar_of(v);
  // A missing key, a failed read or an object under the key all give 0.
  return s != nullptr ? scalar_to_int(*s) : 0;
}

std::string get_str(const WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  auto v = read_value(doc, parent, key);
  const Scalar* s = scalar_of(v);
  if (s == nullptr) return {};
  // Only a string scalar counts; a number is not formatted, so it reads as empty.
  if (const auto* str = s->get_if<std::string>()) return *str;
  return {};
}

bool get_bool(const WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  auto v = read_value(doc, parent, key);
  const Scalar* s = scalar_of(v);
  if (s == nullptr) return false;
  // There is no truthiness: an integer 1 or the string "true" reads as false.
  if (const auto* b = s->get_if<bool>()) return *b;
  return false;
}

std::string get_text(const WorkspaceDoc& doc, ObjId parent, std::string_view key) {
  auto id = get_text_object(doc, parent, key);
  if (!id) return {};
  // Reads a text object, not a string scalar, so a plain string under the key gives empty here
  // while get_str would return it.
  auto t = doc.text(*id);
  return t ? std::move(*t) : std::string{};
}

bool is_seeded(const WorkspaceDoc& doc) {
  // A document that never set the flag, or holds a non-boolean under it, counts as not seeded.
  return get_bool(doc, WorkspaceDoc::root(), kSeededKey);
}

// The result of put is discarded, as for the other two writers.
void put_str(WorkspaceDoc& doc, ObjId map, std::string_view key, std::string_view value) {
  (void)doc.put(map, key, Scalar::str(std::string(value)));
}

void put_int(WorkspaceDoc& doc, ObjId map, std::string_view key, std::int64_t value) {
  (void)doc.put(map, key, Scalar::i64(value));
}

void put_bool(WorkspaceDoc& doc, ObjId map, std::string_view key, bool value) {
  (void)doc.put(map, key, Scalar::boolean(value));
}

bool is_hex_digits(std::string_view s) {
  for (unsigned char c : s) {
    // Both letter cases are accepted: "aF09" passes, while "0x1f" fails at the 'x'.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_digit_key(std::string_view s) {
  // The length is checked before any byte is scanned, so seven or nine digits fail at once; signs
  // and spaces fail the scan.
  if (s.size() != 8) return false;
  for (unsigned char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace chat
