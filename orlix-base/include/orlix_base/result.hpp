// Errors as values: a Result holds either a value or an error (by default one finished
// sentence for the user). Shared by every module; nothing throws across a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orlix_base {

template <class E>
struct Err {
  E error;
};

// fail("sentence") makes the error side of any Result<T, std::string>.
inline Err<std::string> fail(std::string sentence) {
  return Err<std::string>{std::move(sentence)};
}
template <class E>
Err<std::decay_t<E>> fail_with(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& operator*() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& operator*() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T* operator->() {
    assert(has_value());
    return &std::get<0>(v_);
  }
  const T* operator->() const {
    assert(has_value());
    return &std::get<0>(v_);
  }

  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return has_value() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> e) : ok_(false), e_(std::move(e.error)) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& {
    assert(!ok_);
    return e_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(e_);
  }

 private:
  bool ok_ = true;
  E e_{};
};

using Status = Result<void>;

inline Status ok() {
  return {};
}

}  // namespace orlix_base

#define ORLIX_CONCAT_INNER(a, b) a##b
#define ORLIX_CONCAT(a, b) ORLIX_CONCAT_INNER(a, b)

// ORLIX_TRY(expr): returns the error of a failed Result from the enclosing function.
#define ORLIX_TRY(expr)                                                       \
  do {                                                                        \
    auto&& orlix_try_r_ = (expr);                                             \
    if (!orlix_try_r_.has_value())                                            \
      return ::orlix_base::Err<std::decay_t<decltype(orlix_try_r_.error())>>{ \
          std::move(orlix_try_r_).error()};                                   \
  } while (0)

// ORLIX_TRY_ASSIGN(auto x, expr): binds the value of expr, or returns its error.
#define ORLIX_TRY_ASSIGN(lhs, expr) \
  ORLIX_TRY_ASSIGN_IMPL(ORLIX_CONCAT(orlix_try_, __LINE__), lhs, expr)
#define ORLIX_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                              \
  auto tmp = (expr);                                                                       \
  if (!tmp.has_value())                                                                    \
    return ::orlix_base::Err<std::decay_t<decltype(tmp.error())>>{std::move(tmp).error()}; \
  lhs = std::move(*tmp)
