/*
 * Gives the three call records their JSON reading and writing, and gives the two media records
 * their debug text, all from one field table per record. Each table feeds three paths:
 * write_record for output, a Shape built once from it for input, and debug_record for text. So one
 * table sets the field names that every path uses. Reading goes through the local read helper,
 * which takes its key rules from shape<T>().
 */
#include "model/call_continuation.hpp"

#include "model/detail/support.hpp"

namespace chat {

using detail::field;
using detail::FieldDef;
namespace json = zarn::json;

// These records have no debug text of their own; the record machinery asks
// for one, so they print in the common record form.
void debug_into(detail::Dbg& d, const RealtimeMediaFacets& v);
void debug_into(detail::Dbg& d, const RealtimeControlIntent& v);

namespace {
using F = RealtimeMediaFacets;
using I = RealtimeControlIntent;
using C = ChatCallContinuation;

// These names are the JSON keys. A member of the struct left out of this table is neither written,
// read nor printed, because all three paths walk only the table.
constexpr FieldDef<F> kFacetFields[] = {
    field<&F::microphone>("microphone"),
    field<&F::camera>("camera"),
    field<&F::screen_share>("screen_share"),
    field<&F::share_audio>("share_audio"),
};
// The table order follows the struct's declaration order, the same as for the facets above.
constexpr FieldDef<I> kIntentFields[] = {
    field<&I::microphone_muted>("microphone_muted"),
    field<&I::camera_muted>("camera_muted"),
    field<&I::screen_share_paused>("screen_share_paused"),
    field<&I::share_audio_muted>("share_audio_muted"),
};
// Only these four members take part in writing and reading a continuation; media and controls are
// listed as whole records.
constexpr FieldDef<C> kContinuationFields[] = {
    field<&C::workspace_id>("workspace_id"),
    field<&C::channel_id>("channel_id"),
    field<&C::media>("media"),
    field<&C::controls>("controls"),
};

// All three records refuse keys that name none of their fields.
template <class T>
const detail::Shape<T>& shape();
// The ShapeStore is a function-local static, so it is built on the first call only and every later
// call returns the same Shape.
template <>
const detail::Shape<F>& shape<F>() {
  static const detail::ShapeStore<F> s("struct ", "RealtimeMediaFacets", kFacetFields, true);
  return s.shape;
}
template <>
const detail::Shape<I>& shape<I>() {
  static const detail::ShapeStore<I> s("struct ", "RealtimeControlIntent", kIntentFields, true);
  return s.shape;
}
template <>
const detail::Shape<C>& shape<C>() {
  static const detail::ShapeStore<C> s("struct ", "ChatCallContinuation", kContinuationFields,
                                       true);
  return s.shape;
}

// v starts from the struct's default member values, and read_record fills it in place while
// checking the keys against shape<T>().
template <class T>
JsonResult<T> read(json::Reader& r) {
  T v;
  ZARN_TRY(detail::read_record(r, shape<T>(), v));
  return v;
}
}  // namespace

// Prints in the common record form under the given name, walking the same field table that JSON
// writing uses.
void debug_into(detail::Dbg& d, const RealtimeMediaFacets& v) {
  detail::debug_record<F>(d, "RealtimeMediaFacets", kFacetFields, v);
}

void debug_into(detail::Dbg& d, const RealtimeControlIntent& v) {
  detail::debug_record<I>(d, "RealtimeControlIntent", kIntentFields, v);
}

void RealtimeMediaFacets::write_json(std::string& out) const {
  detail::write_record<F>(out, kFacetFields, *this);
}
// Goes through the local read helper and so through shape<F>(), while read_json_bytes hands the
// raw bytes to detail::read_json_bytes<F> instead.
JsonResult<F> RealtimeMediaFacets::read_json(json::Reader& r) {
  return read<F>(r);
}
JsonResult<F> RealtimeMediaFacets::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<F>(bytes);
}

void RealtimeControlIntent::write_json(std::string& out) const {
  detail::write_record<I>(out, kIntentFields, *this);
}
JsonResult<I> RealtimeControlIntent::read_json(json::Reader& r) {
  return read<I>(r);
}
JsonResult<I> RealtimeControlIntent::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<I>(bytes);
}

void ChatCallContinuation::write_json(std::string& out) const {
  detail::write_record<C>(out, kContinuationFields, *this);
}
// Reads through the same helper, with shape<C>() supplying the continuation's four keys.
JsonResult<C> ChatCallContinuation::read_json(json::Reader& r) {
  return read<C>(r);
}
JsonResult<C> ChatCallContinuation::read_json_bytes(std::string_view bytes) {
  return detail::read_json_bytes<C>(bytes);
}

}  // namespace chat
