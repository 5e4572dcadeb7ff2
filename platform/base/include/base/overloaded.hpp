#pragma once

// One callable from several lambdas, for std::visit over a variant:
//
//   std::visit(zarn::Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);

namespace zarn {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace zarn
