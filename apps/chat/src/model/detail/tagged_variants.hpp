#pragma once

// Enumerations in JSON, in the three forms the model uses:
//   - without fields ("Chars"), read also as {"Chars":null}: UnitEnumCodec;
//   - tagged outside, {"Name":{...fields...}}, each variant a record of its
//     own: ExternallyTagged (ChatAction, ChatOperation, Attachment);
//   - tagged inside, {"state":"doing","did":"...",...} or ["doing",...],
//     each variant's fields texts: InternallyTagged (AgentWorkState,
//     AgentStepOutcome).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "model/detail/field_table.hpp"

namespace chat::detail {

int find_name(std::span<const std::string_view> names, std::string_view name);

// ---- the object form shared by both externally tagged shapes

// Reads {"Name":<value>} once the reader stands on its '{': the name is
// looked up in `names`, then read_value(i) reads the value after the colon.
// The position of the name in `names`.
template <class F>
json::Result<std::size_t> read_variant_object(json::Reader& r,
                                              std::span<const std::string_view> names,
                                              F&& read_value) {
  ZARN_TRY(r.open('{'));
  auto name = ZARN_TRY(r.read_str("variant identifier"));
  int idx = find_name(names, name);
  if (idx < 0) return json::fail(r.place(json::unknown_variant(name, names)));
  ZARN_TRY(r.expect_colon());
  ZARN_TRY(read_value(static_cast<std::size_t>(idx)));
  int c = r.peek_byte();
  if (c == '}') {
    r.bump();
    r.close();
    return static_cast<std::size_t>(idx);
  }
  if (c < 0) return json::fail(r.error_here("EOF while parsing an object"));
  return json::fail(r.error_here("expected value"));
}

// ---- enumerations without fields

// Reads "Name" or {"Name":null}; the position of the name in `names`.
json::Result<std::size_t> read_unit_enum(json::Reader& r, std::span<const std::string_view> names);

// T is an enumeration wrapper with a `Value`; Def::tags are its JSON texts
// and Def::names its debug texts, both in the order of Value.
template <class T, class Def>
struct UnitEnumCodec {
  static void write(std::string& out, const T& v) {
    out += '"';
    out += Def::tags[v.value];
    out += '"';
  }
  static json::Result<T> read(json::Reader& r) {
    auto i = ZARN_TRY(read_unit_enum(r, Def::tags));
    return T(static_cast<typename T::Value>(i));
  }
  static void debug(DebugWriter& d, const T& v) { d.word(Def::names[v.value]); }
};

// ---- tagged outside

// Reads {"Variant":{...}}; read_fields(i) reads variant i's record.
template <class F>
json::Result<std::size_t> read_enum_with_fields(json::Reader& r,
                                                std::span<const std::string_view> names,
                                                F&& read_fields) {
  auto next = ZARN_TRY(r.peek_value());
  if (next == json::Next::Object) {
    return read_variant_object(r, names, std::forward<F>(read_fields));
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

template <template <class> class Def, class V, std::size_t... I>
constexpr auto variant_names(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{Def<std::variant_alternative_t<I, V>>::name...};
}

template <template <class> class Def, class V, std::size_t... I>
constexpr auto variant_tags(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{Def<std::variant_alternative_t<I, V>>::tag...};
}

// A variant wrapper `W` (a `Variant` in `value`) whose alternatives are
// records. Def<T> gives each alternative's name and its fields in
// declaration order; `prefix` starts the text that errors use to name an
// alternative ("struct variant W::").
template <class W, template <class> class Def, const std::string_view& prefix>
struct ExternallyTagged {
  using Variant = typename W::Variant;
  static constexpr std::size_t kCount = std::variant_size_v<Variant>;
  static constexpr auto kNames = variant_names<Def, Variant>(std::make_index_sequence<kCount>());

  template <class T>
  static const Shape<T>& shape() {
    static const ShapeStore<T> s(prefix, Def<T>::name, Def<T>::fields);
    return s.shape;
  }

  static void write(std::string& out, const W& w) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          out += "{\"";
          out += Def<T>::name;
          out += "\":";
          write_record<T>(out, Def<T>::fields, v);
          out += '}';
        },
        w.value);
  }

  static json::Result<W> read(json::Reader& r) {
    static constexpr auto kReaders = readers(std::make_index_sequence<kCount>());
    W w;
    ZARN_TRY(read_enum_with_fields(r, kNames, [&](std::size_t i) { return kReaders[i](r, w); }));
    return w;
  }

  static void debug(DebugWriter& d, const W& w) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          debug_record<T>(d, Def<T>::name, Def<T>::fields, v);
        },
        w.value);
  }

 private:
  template <class T>
  static json::Result<void> read_variant(json::Reader& r, W& out) {
    T v;
    ZARN_TRY(read_record(r, shape<T>(), v));
    out.value = std::move(v);
    return {};
  }

  using ReadFn = json::Result<void> (*)(json::Reader&, W&);

  template <std::size_t... I>
  static constexpr auto readers(std::index_sequence<I...>) {
    return std::array<ReadFn, sizeof...(I)>{
        &read_variant<std::variant_alternative_t<I, Variant>>...};
  }
};

// ---- tagged inside

// Buffered values: the members around the tag, read before the tag tells
// which variant they belong to.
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

// One text field of an internally tagged variant.
template <class T>
struct TextField {
  std::string_view name;
  std::string T::*member;
};

// What names an internally tagged enumeration: the key of its tag, what a
// reader expects ("internally tagged enum W") and the start of an
// alternative's name in errors ("struct variant W::").
struct TagSpec {
  std::string_view key;
  std::string_view expecting;
  std::string_view prefix;
};

// A variant wrapper `W` whose alternatives carry only texts. Def<T> gives
// each alternative's debug name, its JSON tag and its text fields.
template <class W, template <class> class Def, const TagSpec& spec>
struct InternallyTagged {
  using Variant = typename W::Variant;
  static constexpr std::size_t kCount = std::variant_size_v<Variant>;
  static constexpr auto kNames = variant_names<Def, Variant>(std::make_index_sequence<kCount>());
  static constexpr auto kTags = variant_tags<Def, Variant>(std::make_index_sequence<kCount>());

  static void write(std::string& out, const W& w) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          out += "{\"";
          out += spec.key;
          out += "\":\"";
          out += Def<T>::tag;
          out += '"';
          for (const TextField<T>& f : Def<T>::fields) {
            out += ",\"";
            out += f.name;
            out += "\":";
            json::write_string(out, v.*f.member);
          }
          out += '}';
        },
        w.value);
  }

  static json::Result<W> read(json::Reader& r) {
    static constexpr auto kReaders = readers(std::make_index_sequence<kCount>());
    auto t = ZARN_TRY(read_tagged(r, spec.key, spec.expecting, kTags));
    return kReaders[t.variant](t.rest);
  }

  static void debug(DebugWriter& d, const W& w) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (Def<T>::fields.empty()) {
            d.word(Def<T>::name);
          } else {
            d.open(Def<T>::name);
            for (const TextField<T>& f : Def<T>::fields) {
              d.field(f.name, [&] { d.text(v.*f.member); });
            }
            d.close();
          }
        },
        w.value);
  }

 private:
  template <class T>
  static json::Result<W> read_variant(const Content& rest) {
    constexpr auto& fields = Def<T>::fields;
    static const std::string long_text = std::string(spec.prefix) + std::string(Def<T>::name) +
                                         " with " + std::to_string(fields.size()) +
                                         (fields.size() == 1 ? " element" : " elements");
    T v;
    std::array<std::string_view, Def<T>::fields.size()> names;
    std::array<std::string*, Def<T>::fields.size()> out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      names[i] = fields[i].name;
      out[i] = &(v.*fields[i].member);
    }
    ZARN_TRY(text_fields_from(rest, names, long_text, out));
    return W(std::move(v));
  }

  using ReadFn = json::Result<W> (*)(const Content&);

  template <std::size_t... I>
  static constexpr auto readers(std::index_sequence<I...>) {
    return std::array<ReadFn, sizeof...(I)>{
        &read_variant<std::variant_alternative_t<I, Variant>>...};
  }
};

}  // namespace chat::detail
