#pragma once

// Shared machinery of the model's JSON readers and debug texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/text.hpp"
#include "json/writer.hpp"
#include "model/agent_work.hpp"
#include "model/records.hpp"

namespace chat::detail {
class Dbg;
}

namespace chat {
void debug_into(detail::Dbg& d, const SpanUnit& v);
void debug_into(detail::Dbg& d, const ChannelKind& v);
void debug_into(detail::Dbg& d, const Span& v);
void debug_into(detail::Dbg& d, const ResourceRef& v);
void debug_into(detail::Dbg& d, const Mention& v);
void debug_into(detail::Dbg& d, const Attachment& v);
void debug_into(detail::Dbg& d, const AgentRoute& v);
void debug_into(detail::Dbg& d, const AgentWorkState& v);
void debug_into(detail::Dbg& d, const AgentReasoning& v);
void debug_into(detail::Dbg& d, const AgentStepOutcome& v);
void debug_into(detail::Dbg& d, const AgentStep& v);
void debug_into(detail::Dbg& d, const AgentWork& v);
}  // namespace chat

namespace chat::detail {

namespace json = zarn::json;

// ---- debug texts

// Writes the debug form of records: `Name { a: 1, b: "x" }`, or in the
// alternate form one field a line, indented four spaces per level.
class Dbg {
 public:
  Dbg(std::string& out, bool alternate) : out_(out), alt_(alternate) {}

  void open(std::string_view name) {
    out_ += name;
    out_ += " {";
    ++level_;
    first_.push_back(true);
  }
  template <class F>
  void field(std::string_view name, F&& value) {
    if (alt_) {
      newline();
    } else {
      out_ += first_.back() ? " " : ", ";
    }
    first_.back() = false;
    out_ += name;
    out_ += ": ";
    value();
    if (alt_) out_ += ',';
  }
  void close() {
    --level_;
    first_.pop_back();
    if (alt_) {
      newline();
      out_ += '}';
    } else {
      out_ += " }";
    }
  }
  void word(std::string_view w) { out_ += w; }
  void text(std::string_view s) { json::append_debug_quoted(out_, s); }
  void number(std::int64_t v) { out_ += std::to_string(v); }
  void unsigned_number(std::uint64_t v) { out_ += std::to_string(v); }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  template <class T, class F>
  void option(const std::optional<T>& v, F&& each) {
    if (!v) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    if (alt_) {
      ++level_;
      newline();
      each(*v);
      out_ += ',';
      --level_;
      newline();
    } else {
      each(*v);
    }
    out_ += ')';
  }
  template <class T, class F>
  void list(const std::vector<T>& v, F&& each) {
    out_ += '[';
    if (alt_ && !v.empty()) {
      ++level_;
      for (const auto& e : v) {
        newline();
        each(e);
        out_ += ',';
      }
      --level_;
      newline();
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out_ += ", ";
        each(v[i]);
      }
    }
    out_ += ']';
  }
  bool alternate() const { return alt_; }
  std::string& out() { return out_; }

 private:
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level_) * 4, ' ');
  }

  std::string& out_;
  bool alt_;
  int level_ = 0;
  std::vector<bool> first_;
};

// ---- reading and writing records

enum class Presence : std::uint8_t {
  Required,  // must be present in both forms
  Optional,  // may be missing or null in an object; keeps its place in an array
  Default,   // may be missing in an object and left off the end of an array
};

// How one field type is written, read and printed.
template <class T>
struct IO {  // records and enumerations with their own operations
  static void write(std::string& o, const T& v) { v.write_json(o); }
  static json::Result<void> read(json::Reader& r, T& v) {
    auto x = ZARN_TRY(T::read_json(r));
    v = std::move(x);
    return {};
  }
  static void debug(Dbg& d, const T& v) { debug_into(d, v); }
};
template <>
struct IO<std::string> {
  static void write(std::string& o, const std::string& v) { json::write_string(o, v); }
  static json::Result<void> read(json::Reader& r, std::string& v) {
    auto s = ZARN_TRY(r.read_str());
    v.assign(s.data(), s.size());
    return {};
  }
  static void debug(Dbg& d, const std::string& v) { d.text(v); }
};
template <>
struct IO<std::int64_t> {
  static void write(std::string& o, std::int64_t v) { json::write_i64(o, v); }
  static json::Result<void> read(json::Reader& r, std::int64_t& v) {
    auto x = ZARN_TRY(r.read_i64());
    v = x;
    return {};
  }
  static void debug(Dbg& d, std::int64_t v) { d.number(v); }
};
template <>
struct IO<std::uint64_t> {
  static void write(std::string& o, std::uint64_t v) { json::write_u64(o, v); }
  static json::Result<void> read(json::Reader& r, std::uint64_t& v) {
    auto x = ZARN_TRY(r.read_u64());
    v = x;
    return {};
  }
  static void debug(Dbg& d, std::uint64_t v) { d.unsigned_number(v); }
};
template <>
struct IO<std::uint32_t> {
  static void write(std::string& o, std::uint32_t v) { json::write_u64(o, v); }
  static json::Result<void> read(json::Reader& r, std::uint32_t& v) {
    auto x = ZARN_TRY(r.read_u32());
    v = x;
    return {};
  }
  static void debug(Dbg& d, std::uint32_t v) { d.unsigned_number(v); }
};
template <>
struct IO<bool> {
  static void write(std::string& o, bool v) { json::write_bool(o, v); }
  static json::Result<void> read(json::Reader& r, bool& v) {
    auto x = ZARN_TRY(r.read_bool());
    v = x;
    return {};
  }
  static void debug(Dbg& d, bool v) { d.boolean(v); }
};
template <class T>
struct IO<std::optional<T>> {
  static void write(std::string& o, const std::optional<T>& v) {
    if (v) {
      IO<T>::write(o, *v);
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
    ZARN_TRY(IO<T>::read(r, x));
    v = std::move(x);
    return {};
  }
  static void debug(Dbg& d, const std::optional<T>& v) {
    d.option(v, [&](const T& x) { IO<T>::debug(d, x); });
  }
};
template <class T>
struct IO<std::vector<T>> {
  static void write(std::string& o, const std::vector<T>& v) {
    o += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) o += ',';
      IO<T>::write(o, v[i]);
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
      if (auto e = IO<T>::read(r, x); !e) return json::fail(r.place_in_array(std::move(e.error())));
      v.push_back(std::move(x));
    }
    return r.end_array();
  }
  static void debug(Dbg& d, const std::vector<T>& v) {
    d.list(v, [&](const T& x) { IO<T>::debug(d, x); });
  }
};

// One field of record R: its name, presence and the operations on it.
template <class R>
struct FieldDef {
  std::string_view name;
  Presence presence;
  void (*write)(std::string&, const R&);
  json::Result<void> (*read)(json::Reader&, R&);
  void (*debug)(Dbg&, const R&);
};

template <class C, class T>
C class_of(T C::*);
template <class C, class T>
T member_of(T C::*);

template <auto M>
constexpr auto field(std::string_view name, Presence presence = Presence::Required) {
  using R = decltype(class_of(M));
  using T = decltype(member_of(M));
  return FieldDef<R>{name, presence, [](std::string& o, const R& v) { IO<T>::write(o, v.*M); },
                     [](json::Reader& r, R& v) { return IO<T>::read(r, v.*M); },
                     [](Dbg& d, const R& v) { IO<T>::debug(d, v.*M); }};
}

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

int find_name(std::span<const std::string_view> names, std::string_view name);

template <class R>
void write_record(std::string& out, std::span<const FieldDef<R>> fields, const R& v) {
  out += '{';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += i ? ",\"" : "\"";
    out += fields[i].name;
    out += "\":";
    fields[i].write(out, v);
  }
  out += '}';
}

template <class R>
void debug_record(Dbg& d, std::string_view name, std::span<const FieldDef<R>> fields, const R& v) {
  d.open(name);
  for (const auto& f : fields) d.field(f.name, [&] { f.debug(d, v); });
  d.close();
}

// Reads a record in its object or array form (keys in any order, unknown
// keys skipped unless the shape refuses them).
template <class R>
json::Result<void> read_record(json::Reader& r, const Shape<R>& shape, R& out) {
  const json::Next next = ZARN_TRY(r.peek_value());
  const auto& fields = shape.fields;
  if (next == json::Next::Object) {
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
  if (next == json::Next::Array) {
    ZARN_TRY(r.open('['));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = ZARN_TRY(r.next_element());
      if (!more) {
        if (fields[i].presence == Presence::Default) continue;
        return json::fail(r.place_in_array(json::invalid_length(i, shape.long_text)));
      }
      auto res = fields[i].read(r, out);
      if (!res) return json::fail(r.place_in_array(std::move(res.error())));
    }
    ZARN_TRY(r.end_array());
    return {};
  }
  if (next == json::Next::End) return json::fail(r.error_next("EOF while parsing a value"));
  return json::fail(r.invalid_type_here(shape.expecting));
}

// Reads an enumeration whose variants carry fields, written as
// {"Variant":{...fields...}}; read_fields(i) reads variant i's record.
template <class F>
json::Result<std::size_t> read_enum_with_fields(json::Reader& r,
                                                std::span<const std::string_view> names,
                                                F&& read_fields) {
  auto next = ZARN_TRY(r.peek_value());
  if (next == json::Next::Object) {
    ZARN_TRY(r.open('{'));
    auto name = ZARN_TRY(r.read_str("variant identifier"));
    int idx = find_name(names, name);
    if (idx < 0) return json::fail(r.place(json::unknown_variant(name, names)));
    ZARN_TRY(r.expect_colon());
    ZARN_TRY(read_fields(static_cast<std::size_t>(idx)));
    int c = r.peek_byte();
    if (c == '}') {
      r.bump();
      r.close();
      return static_cast<std::size_t>(idx);
    }
    if (c < 0) return json::fail(r.error_here("EOF while parsing an object"));
    return json::fail(r.error_here("expected value"));
  }
  if (next == json::Next::String) {
    auto name = ZARN_TRY(r.take_string());
    if (find_name(names, name) < 0) {
      return json::fail(r.place(json::unknown_variant(name, names)));
    }
    // Every variant carries fields; the position is filled in by an enclosing reader.
    return json::fail(json::invalid_type("unit variant", "struct variant"));
  }
  if (next == json::Next::End) return json::fail(r.error_next("EOF while parsing a value"));
  return json::fail(r.error_next("expected value"));
}

// Reads an enumeration without fields: "Name" or {"Name":null}.
json::Result<std::size_t> read_unit_enum(json::Reader& r, std::span<const std::string_view> names);

// The enumerations without fields (SpanUnit, ChannelKind, AgentRoute): written
// as a quoted text, read as the Value at the position of its name in `names`.
inline void write_unit(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

template <class T>
json::Result<T> read_unit(json::Reader& r, std::span<const std::string_view> names) {
  auto i = ZARN_TRY(read_unit_enum(r, names));
  return T(static_cast<typename T::Value>(i));
}

// Reads a whole text: the value, then only whitespace.
template <class T, class F>
json::Result<T> read_whole(std::string_view bytes, F&& read) {
  json::Reader r(bytes);
  auto v = read(r);
  if (!v) return json::fail(std::move(v.error()));
  ZARN_TRY(r.finish());
  return v;
}

// The operations every model type builds on its own read_json and
// debug_into; the types' members forward here.
template <class T>
json::Result<T> read_json_bytes(std::string_view bytes) {
  return read_whole<T>(bytes, [](json::Reader& r) { return T::read_json(r); });
}

template <class T>
void debug_text(std::string& sink, bool alternate, const T& v) {
  Dbg d(sink, alternate);
  debug_into(d, v);
}

// ---- buffered values, for the enumerations tagged by a key inside their object

struct Content {
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Content> items;
  std::vector<std::pair<std::string, Content>> entries;

  std::string describe() const;
};

json::Result<Content> read_content(json::Reader& r);

struct Tagged {
  std::size_t variant = 0;
  Content rest;  // the other members (Map) or the elements after the tag (Seq)
};

// Reads {"tag":"name",...} or ["name",...]: the tag anywhere among the keys,
// everything else buffered.
json::Result<Tagged> read_tagged(json::Reader& r, std::string_view tag_key,
                                 std::string_view expecting,
                                 std::span<const std::string_view> tag_names);

// Builds a variant's text fields from the buffered members (positionless errors).
json::Result<void> text_fields_from(const Content& rest, std::span<const std::string_view> fields,
                                    std::string_view long_text, std::span<std::string*> out);

}  // namespace chat::detail
