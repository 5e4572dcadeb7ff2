#pragma once

// How failures travel. Each library has one error type, `Error` in its own
// namespace: a `code` to branch on, a `message` for people and `text()`, the
// one line a log or a user sees. A function that can fail returns
// `Result<T>`, which is `std::expected<T, Error>`, and passes a failure it
// got from a callee on with ZARN_TRY:
//
//   Result<Config> load(const std::filesystem::path& path) {
//     std::string bytes = ZARN_TRY(read_file(path));  // the value, or return
//     ZARN_TRY(check_header(bytes));                  // a Result<void>
//     return parse(bytes);
//   }
//
// The error is returned unchanged (an error type that converts from the
// callee's takes it too); a caller that adds context or changes the error's
// kind says so by hand instead.
//
// Most libraries need nothing more than a code and a text, and spell their
// error as `using Error = zarn::CodedError<Errc>;` with their own `Errc`.
// Every failure is made with fail(), from a code and a text or from an error
// a helper composed.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace zarn {

// A failure: `code` to branch on, `message` the whole text, for people.
template <class Code>
struct CodedError {
  Code code{};
  std::string message;

  const std::string& text() const { return message; }
  friend bool operator==(const CodedError&, const CodedError&) = default;
};

// `return fail(Errc::x, "...");` from a function returning a library's Result.
template <class Code>
std::unexpected<CodedError<Code>> fail(Code code, std::string message) {
  return std::unexpected(CodedError<Code>{code, std::move(message)});
}

// `return fail(error);` for an error already made: one a library's helper
// composed (the code's text, a path, the system's reason) or one kept from
// an earlier failure.
template <class Code>
std::unexpected<CodedError<Code>> fail(CodedError<Code> error) {
  return std::unexpected(std::move(error));
}

}  // namespace zarn

namespace zarn::detail {

// The value of a successful result, by value; nothing for a void result.
template <class R>
auto try_value(R&& result) {
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return *std::forward<R>(result);
  }
}

}  // namespace zarn::detail

#define ZARN_TRY_CAT_(a, b) a##b
#define ZARN_TRY_NAME_(n) ZARN_TRY_CAT_(zarn_try_result_, n)

// Evaluates a std::expected; on failure returns its error from the enclosing
// function, otherwise gives its value (nothing for std::expected<void, E>).
// A GNU statement expression, as g++ and clang both accept.
#define ZARN_TRY(...) ZARN_TRY_IMPL_(ZARN_TRY_NAME_(__COUNTER__), __VA_ARGS__)
#define ZARN_TRY_IMPL_(r, ...)                                      \
  __extension__({                                                   \
    auto&& r = (__VA_ARGS__);                                       \
    if (!r) [[unlikely]]                                            \
      return std::unexpected(std::forward<decltype(r)>(r).error()); \
    ::zarn::detail::try_value(std::forward<decltype(r)>(r));        \
  })
