#pragma once

// Records as tables of their fields: each field's name, whether it may be
// missing, and how its type is written, read and printed. One table gives a
// record its JSON form (an object in field order; read from an object with
// keys in any order, or from an array in field order) and its debug form.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/detail/debug_writer.hpp"

namespace chat::detail {

namespace json = zarn::json;

enum class Presence : std::uint8_t {
  Required,  // must be present in both forms
  Optional,  // may be missing or null in an object; keeps its place in an array
  Default,   // may be missing in an object and left off the end of an array
  Omitted,   // as Default, and left out of the written object while it holds its default value
};

// How one field type is written, read and printed.
template <class T>
struct FieldIO {  // model values with their own operations
  static void write(std::string& o, const T& v) { v.write_json(o); }
  static json::Result<void> read(json::Reader& r, T& v) {
    auto x = ZARN_TRY(T::read_json(r));
    v = std::move(x);
    return {};
  }
  static void debug(DebugWriter& d, const T& v) { debug_into(d, v); }
};
template <>
struct FieldIO<std::string> {
  static void write(std::string& o, const std::string& v) { json::write_string(o, v); }
  static json::Result<void> read(json::Reader& r, std::string& v) {
    auto s = ZARN_TRY(r.read_str());
    v.assign(s.data(), s.size());
    return {};
  }
  static void debug(DebugWriter& d, const std::string& v) { d.text(v); }
};
template <>
struct FieldIO<std::int64_t> {
  static void write(std::string& o, std::int64_t v) { json::write_i64(o, v); }
  static json::Result<void> read(json::Reader& r, std::int64_t& v) {
    auto x = ZARN_TRY(r.read_i64());
    v = x;
    return {};
  }
  static void debug(DebugWriter& d, std::int64_t v) { d.number(v); }
};
template <>
struct FieldIO<std::uint64_t> {
  static void write(std::string& o, std::uint64_t v) { json::write_u64(o, v); }
  static json::Result<void> read(json::Reader& r, std::uint64_t& v) {
    auto x = ZARN_TRY(r.read_u64());
    v = x;
    return {};
  }
  static void debug(DebugWriter& d, std::uint64_t v) { d.unsigned_number(v); }
};
template <>
struct FieldIO<std::uint32_t> {
  static void write(std::string& o, std::uint32_t v) { json::write_u64(o, v); }
  static json::Result<void> read(json::Reader& r, std::uint32_t& v) {
    auto x = ZARN_TRY(r.read_u32());
    v = x;
    return {};
  }
  static void debug(DebugWriter& d, std::uint32_t v) { d.unsigned_number(v); }
};
template <>
struct FieldIO<bool> {
  static void write(std::string& o, bool v) { json::write_bool(o, v); }
  static json::Result<void> read(json::Reader& r, bool& v) {
    auto x = ZARN_TRY(r.read_bool());
    v = x;
    return {};
  }
  static void debug(DebugWriter& d, bool v) { d.boolean(v); }
};
template <class T>
struct FieldIO<std::optional<T>> {
  static void write(std::string& o, const std::optional<T>& v) {
    if (v) {
      FieldIO<T>::write(o, *v);
    } else {
      o += "null";
    }
  }
  static json::Result<void> read(json::Reader& r, std::optional<T>& v) {
    auto is_null = ZARN_TRY(r.read_null());
    if (is_null) {
      v.reset();
      return {};
    }
    T x{};
    ZARN_TRY(FieldIO<T>::read(r, x));
    v = std::move(x);
    return {};
  }
  static void debug(DebugWriter& d, const std::optional<T>& v) {
    d.option(v, [&](const T& x) { FieldIO<T>::debug(d, x); });
  }
};
template <class T>
struct FieldIO<std::vector<T>> {
  static void write(std::string& o, const std::vector<T>& v) {
    o += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) o += ',';
      FieldIO<T>::write(o, v[i]);
    }
    o += ']';
  }
  static json::Result<void> read(json::Reader& r, std::vector<T>& v) {
    ZARN_TRY(r.begin_array("a sequence"));
    v.clear();
    for (;;) {
      auto more = ZARN_TRY(r.next_element());
      if (!more) break;
      T x{};
      if (auto e = FieldIO<T>::read(r, x); !e) {
        return json::fail(r.place_in_array(std::move(e.error())));
      }
      v.push_back(std::move(x));
    }
    return r.end_array();
  }
  static void debug(DebugWriter& d, const std::vector<T>& v) {
    d.list(v, [&](const T& x) { FieldIO<T>::debug(d, x); });
  }
};

// One field of record R: its name, presence and the operations on it.
template <class R>
struct FieldDef {
  std::string_view name;
  Presence presence;
  void (*write)(std::string&, const R&);
  json::Result<void> (*read)(json::Reader&, R&);
  void (*debug)(DebugWriter&, const R&);
  bool (*holds_default)(const R&);
};

template <class C, class T>
C class_of(T C::*);
template <class C, class T>
T member_of(T C::*);

template <auto M>
constexpr auto field(std::string_view name, Presence presence = Presence::Required) {
  using R = decltype(class_of(M));
  using T = decltype(member_of(M));
  return FieldDef<R>{name,
                     presence,
                     [](std::string& o, const R& v) { FieldIO<T>::write(o, v.*M); },
                     [](json::Reader& r, R& v) { return FieldIO<T>::read(r, v.*M); },
                     [](DebugWriter& d, const R& v) { FieldIO<T>::debug(d, v.*M); },
                     [](const R& v) { return v.*M == T{}; }};
}

// A record's field table with the texts its read errors use.
template <class R>
struct Shape {
  std::string_view expecting;  // "struct Mention"
  std::string_view long_text;  // "struct Mention with 4 elements"
  std::span<const FieldDef<R>> fields;
  bool deny_unknown = false;
};

// Owns the texts of a Shape: "<prefix><name>" and "... with N elements".
template <class R>
struct ShapeStore {
  std::string expecting;
  std::string long_text;
  Shape<R> shape;
  ShapeStore(std::string_view prefix, std::string_view name, std::span<const FieldDef<R>> fields,
             bool deny_unknown = false)
      : expecting(std::string(prefix) + std::string(name)),
        long_text(expecting + " with " + std::to_string(fields.size()) +
                  (fields.size() == 1 ? " element" : " elements")),
        shape{expecting, long_text, fields, deny_unknown} {}
  ShapeStore(const ShapeStore&) = delete;
  ShapeStore& operator=(const ShapeStore&) = delete;
};

template <class R>
void write_record(std::string& out, std::span<const FieldDef<R>> fields, const R& v) {
  out += '{';
  bool first = true;
  for (const FieldDef<R>& f : fields) {
    if (f.presence == Presence::Omitted && f.holds_default(v)) continue;
    out += first ? "\"" : ",\"";
    first = false;
    out += f.name;
    out += "\":";
    f.write(out, v);
  }
  out += '}';
}

template <class R>
void debug_record(DebugWriter& d, std::string_view name, std::span<const FieldDef<R>> fields,
                  const R& v) {
  d.open(name);
  for (const auto& f : fields) d.field(f.name, [&] { f.debug(d, v); });
  d.close();
}

// Reads the object form: keys in any order, unknown keys skipped unless the
// shape refuses them, every required field present once.
template <class R>
json::Result<void> read_record_object(json::Reader& r, const Shape<R>& shape, R& out) {
  const auto& fields = shape.fields;
  ZARN_TRY(r.open('{'));
  std::uint64_t filled = 0;
  std::size_t guess = 0;
  std::string_view key;
  for (;;) {
    auto more = ZARN_TRY(r.next_key(key));
    if (!more) break;
    // Written JSON has the fields in declaration order: try the next one first.
    std::size_t idx = guess;
    if (idx >= fields.size() || fields[idx].name != key) {
      idx = 0;
      while (idx < fields.size() && fields[idx].name != key) ++idx;
    }
    guess = idx + 1;
    if (idx == fields.size()) {
      if (shape.deny_unknown) {
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        return json::fail(r.place_in_object(json::unknown_field(key, names)));
      }
      ZARN_TRY(r.skip_value());
      continue;
    }
    std::uint64_t bit = std::uint64_t{1} << idx;
    if (filled & bit) {
      return json::fail(r.place_in_object(json::duplicate_field(fields[idx].name)));
    }
    filled |= bit;
    auto res = fields[idx].read(r, out);
    if (!res) return json::fail(r.place_in_object(std::move(res.error())));
  }
  ZARN_TRY(r.end_object());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && !(filled & (std::uint64_t{1} << i))) {
      return json::fail(r.place(json::missing_field(fields[i].name)));
    }
  }
  return {};
}

// Reads the array form: the fields in order; the trailing ones that may be
// left off may be missing.
template <class R>
json::Result<void> read_record_array(json::Reader& r, const Shape<R>& shape, R& out) {
  const auto& fields = shape.fields;
  ZARN_TRY(r.open('['));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = ZARN_TRY(r.next_element());
    if (!more) {
      if (fields[i].presence == Presence::Default || fields[i].presence == Presence::Omitted) {
        continue;
      }
      return json::fail(r.place_in_array(json::invalid_length(i, shape.long_text)));
    }
    auto res = fields[i].read(r, out);
    if (!res) return json::fail(r.place_in_array(std::move(res.error())));
  }
  ZARN_TRY(r.end_array());
  return {};
}

// Reads a record in its object or array form.
template <class R>
json::Result<void> read_record(json::Reader& r, const Shape<R>& shape, R& out) {
  auto next = ZARN_TRY(r.peek_value());
  if (next == json::Next::Object) return read_record_object(r, shape, out);
  if (next == json::Next::Array) return read_record_array(r, shape, out);
  if (next == json::Next::End) return json::fail(r.error_next("EOF while parsing a value"));
  return json::fail(r.invalid_type_here(shape.expecting));
}

// The JSON and debug forms of record R from its table: Def::name names it,
// Def::fields lists its fields in declaration order, and Def::deny_unknown
// (when true) refuses keys that name none of them.
template <class R, class Def>
struct RecordCodec {
  static const Shape<R>& shape() {
    static const ShapeStore<R> s("struct ", Def::name, Def::fields, deny_unknown());
    return s.shape;
  }
  static void write(std::string& out, const R& v) { write_record<R>(out, Def::fields, v); }
  static json::Result<R> read(json::Reader& r) {
    R v;
    ZARN_TRY(read_record(r, shape(), v));
    return v;
  }
  static void debug(DebugWriter& d, const R& v) { debug_record<R>(d, Def::name, Def::fields, v); }

 private:
  static constexpr bool deny_unknown() {
    if constexpr (requires { Def::deny_unknown; }) {
      return Def::deny_unknown;
    } else {
      return false;
    }
  }
};

// Reads a whole text: the value, then only whitespace.
template <class T, class F>
json::Result<T> read_whole(std::string_view bytes, F&& read) {
  json::Reader r(bytes);
  auto v = ZARN_TRY(read(r));
  ZARN_TRY(r.finish());
  return v;
}

template <class T>
json::Result<T> read_json_bytes(std::string_view bytes) {
  return read_whole<T>(bytes, [](json::Reader& r) { return T::read_json(r); });
}

}  // namespace chat::detail

// Defines the operations every model value offers (see records.hpp) for
// type T from Codec's write, read and debug.
#define CHAT_MODEL_OPERATIONS(T, Codec)                         \
  void T::write_json(std::string& out) const {                  \
    Codec::write(out, *this);                                   \
  }                                                             \
  JsonResult<T> T::read_json(zarn::json::Reader& r) {           \
    return Codec::read(r);                                      \
  }                                                             \
  JsonResult<T> T::read_json_bytes(std::string_view bytes) {    \
    return detail::read_json_bytes<T>(bytes);                   \
  }                                                             \
  JsonResult<T> T::read_json_str(std::string_view text) {       \
    return read_json_bytes(text);                               \
  }                                                             \
  void debug_into(detail::DebugWriter& d, const T& v) {         \
    Codec::debug(d, v);                                         \
  }                                                             \
  void T::debug_text(std::string& sink, bool alternate) const { \
    detail::debug_text(sink, alternate, *this);                 \
  }
