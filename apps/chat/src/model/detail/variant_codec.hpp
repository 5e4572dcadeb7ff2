/*
 * Gives a variant wrapper W whose alternatives are records its JSON and debug forms, driven by
 * Def<T>, which supplies each alternative's name and field table. Writing visits the held
 * alternative and wraps its record in a one-key object. Reading passes read_enum_with_fields the
 * name table and a callback. The callback uses the name's position to pick one of a fixed set of
 * per-alternative readers, each of which fills a fresh T through a cached Shape. Debug output
 * visits the alternative and prints its record under its name.
 */
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/detail/support.hpp"

namespace chat::detail {

// Builds at compile time an array of each alternative's Def name, in the variant's alternative
// order, so entry i names alternative i.
template <template <class> class Def, class V, std::size_t... I>
constexpr auto variant_names(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{Def<std::variant_alternative_t<I, V>>::name...};
}

// The JSON and debug forms of a variant wrapper `W` whose alternatives are
// records: JSON is {"Name":{...fields...}}. Def<T> gives each alternative's
// name and its fields in declaration order; `prefix` starts the text that
// errors use to name an alternative ("struct variant W::").
template <class W, template <class> class Def, const std::string_view& prefix>
struct VariantCodec {
  using Variant = typename W::Variant;

  // Because this order matches the variant's index order, read_json can use a name's position
  // directly as an index into kReaders.
  static constexpr auto kNames =
      variant_names<Def, Variant>(std::make_index_sequence<std::variant_size_v<Variant>>());

  template <class T>
  static const Shape<T>& shape() {
    // Function-local static: built on the first call for T, then reused; C++ makes that first
    // initialisation thread-safe.
    static const ShapeStore<T> s(prefix, Def<T>::name, Def<T>::fields);
    return s.shape;
  }

  template <class T>
  static json::Result<void> read_variant(json::Reader& r, W& out) {
    // Reads into a local T and assigns to out only on success, so a failed read leaves out's
    // previous alternative untouched.
    T v;
    ZARN_TRY(read_record(r, shape<T>(), v));
    out.value = std::move(v);
    return {};
  }

  using ReadFn = json::Result<void> (*)(json::Reader&, W&);

  template <std::size_t... I>
  static constexpr auto readers(std::index_sequence<I...>) {
    // One function pointer per alternative, in alternative order, so a name's position selects its
    // reader without a switch.
    return std::array<ReadFn, sizeof...(I)>{
        &read_variant<std::variant_alternative_t<I, Variant>>...};
  }

  static void write_json(std::string& out, const Variant& value) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // For an alternative whose Def name is Foo, the output is {"Foo": followed by the record
          // and a closing brace.
          out += "{\"";
          out += Def<T>::name;
          out += "\":";
          write_record<T>(out, Def<T>::fields, v);
          out += '}';
        },
        value);
  }

  static json::Result<W> read_json(json::Reader& r) {
    static constexpr auto kReaders =
        readers(std::make_index_sequence<std::variant_size_v<Variant>>());
    W w;
    // A bare "Name" string, an unknown name or a truncated object fails inside
    // read_enum_with_fields, and kReaders is not reached for those.
    ZARN_TRY(read_enum_with_fields(r, kNames, [&](std::size_t i) { return kReaders[i](r, w); }));
    return w;
  }

  static void debug_text(std::string& sink, bool alternate, const Variant& value) {
    // The alternate flag goes into the writer here, so every field printed below follows the
    // one-line or one-field-a-line form.
    Dbg d(sink, alternate);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          debug_record<T>(d, Def<T>::name, Def<T>::fields, v);
        },
        value);
  }
};

}  // namespace chat::detail
