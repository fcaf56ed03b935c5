#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/error.hpp"

namespace qm {

// Our own bug, not bad input: print where and stop. Bad peer input is an Error instead.
[[noreturn]] inline void assertion_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "assertion failed: %s at %s:%d\n", what, file, line);
  std::abort();
}
#define QM_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::qm::assertion_failed(#cond, __FILE__, __LINE__))

// Either a value or an Error. The standard one (std::expected) needs C++23.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>);

 public:
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& {
    QM_ASSERT(!has_value());
    return std::get<1>(state_);
  }
  Error&& error() && {
    QM_ASSERT(!has_value());
    return std::get<1>(std::move(state_));
  }

  // The same result, with any error put beneath an outer message.
  Result context(std::string outer) && {
    if (has_value()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  T& checked() {
    QM_ASSERT(has_value());
    return std::get<0>(state_);
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { QM_ASSERT(has_value()); }

  const Error& error() const& {
    QM_ASSERT(!has_value());
    return *error_;
  }
  Error&& error() && {
    QM_ASSERT(!has_value());
    return std::move(*error_);
  }

  Result context(std::string outer) && {
    if (has_value()) return {};
    return std::move(*error_).context(std::move(outer));
  }

 private:
  std::optional<Error> error_;
};


inline Error fail(std::string message) { return Error(std::move(message)); }

}  // namespace qm

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

// Evaluates a Result; on error returns that error from the enclosing function, otherwise
// moves the value into `lhs` (a declaration such as `auto x` or an existing variable).
#define QM_TRY_ASSIGN(lhs, expr) QM_TRY_ASSIGN_IMPL(QM_CONCAT(qm_try_, __LINE__), lhs, expr)
#define QM_TRY_ASSIGN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                             \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

// Evaluates a Result<void> (or any Result whose value is not needed); returns its error.
#define QM_TRY(expr)                                           \
  do {                                                         \
    auto qm_try_result = (expr);                               \
    if (!qm_try_result.has_value()) return std::move(qm_try_result).error(); \
  } while (false)
