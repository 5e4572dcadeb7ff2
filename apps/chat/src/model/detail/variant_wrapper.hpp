#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace chat::detail {

// What ChatAction and ChatOperation have in common: a value that is exactly
// one of the alternatives of `V`, made implicitly from any of them. Each
// wrapper adds its own names and its JSON and debug forms.
template <class V>
struct VariantWrapper {
  using Variant = V;
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;
  Variant value;

  VariantWrapper() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> VariantWrapper(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: a variant converts implicitly
  friend bool operator==(const VariantWrapper&, const VariantWrapper&) = default;

  std::size_t index() const { return value.index(); }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace chat::detail
