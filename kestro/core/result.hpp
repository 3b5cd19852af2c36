#pragma once

// Result<T, E>: a value or an error, with the interface of C++23's std::expected so that moving to
// the standard type later is a rename. (libstdc++'s <expected> is not enabled by the compilers we
// build with.)

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestro/core/error.hpp"

namespace kestro::core {

template <class E>
class Unexpected {
 public:
  template <class Err = E>
  requires std::is_constructible_v<E, Err>
  constexpr explicit Unexpected(Err&& e) : error_(std::forward<Err>(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

  friend constexpr bool operator==(const Unexpected&, const Unexpected&) = default;

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Shorthand for the common case of a plain `Error` with a message.
inline Unexpected<Error> fail(std::string message) {
  return Unexpected<Error>(Error(std::move(message)));
}

class BadResultAccess : public std::exception {
 public:
  const char* what() const noexcept override { return "bad Result access"; }
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = Unexpected<E>;
  template <class U>
  using rebind = Result<U, E>;

  constexpr Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}

  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>> &&
           std::is_constructible_v<T, U>) constexpr Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr Result(const Unexpected<G>& e) : state_(std::in_place_index<1>, e.error()) {}

  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr Result(Unexpected<G>&& e) : state_(std::in_place_index<1>, std::move(e).error()) {}

  template <class... Args>
  constexpr explicit Result(std::in_place_t, Args&&... args)
      : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& value() & {
    check();
    return std::get<0>(state_);
  }
  constexpr const T& value() const& {
    check();
    return std::get<0>(state_);
  }
  constexpr T&& value() && {
    check();
    return std::get<0>(std::move(state_));
  }

  constexpr T& operator*() & noexcept { return *std::get_if<0>(&state_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&state_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&state_)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&state_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&state_); }

  constexpr E& error() & noexcept { return std::get_if<1>(&state_)->error(); }
  constexpr const E& error() const& noexcept { return std::get_if<1>(&state_)->error(); }
  constexpr E&& error() && noexcept { return std::move(std::get_if<1>(&state_)->error()); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class F>
  constexpr auto and_then(F&& f) & {
    return and_then_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    return and_then_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    return and_then_impl(std::move(*this), std::forward<F>(f));
  }

  template <class F>
  constexpr auto transform(F&& f) const& {
    return transform_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    return transform_impl(std::move(*this), std::forward<F>(f));
  }

  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    if (has_value()) {
      return Result<T, G>(std::in_place, std::move(**this));
    }
    return Result<T, G>(Unexpected<G>(std::invoke(std::forward<F>(f), std::move(error()))));
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    if (has_value()) {
      return Result<T, G>(std::in_place, **this);
    }
    return Result<T, G>(Unexpected<G>(std::invoke(std::forward<F>(f), error())));
  }

  template <class F>
  constexpr Result or_else(F&& f) && {
    if (has_value()) {
      return std::move(*this);
    }
    return std::invoke(std::forward<F>(f), std::move(error()));
  }

  friend constexpr bool operator==(const Result& a, const Result& b) {
    return a.state_ == b.state_;
  }
  template <class U>
  requires(!std::is_same_v<U, Result>) friend constexpr bool operator==(const Result& a,
                                                                        const U& v) {
    return a.has_value() && *a == v;
  }
  template <class G>
  friend constexpr bool operator==(const Result& a, const Unexpected<G>& e) {
    return !a.has_value() && a.error() == e.error();
  }

 private:
  constexpr void check() const {
    if (!has_value()) {
      throw BadResultAccess();
    }
  }

  template <class Self, class F>
  static constexpr auto and_then_impl(Self&& self, F&& f) {
    using R = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    if (self.has_value()) {
      return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    }
    return R(Unexpected<E>(std::forward<Self>(self).error()));
  }

  template <class Self, class F>
  static constexpr auto transform_impl(Self&& self, F&& f) {
    using U = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    if constexpr (std::is_void_v<U>) {
      if (!self.has_value()) {
        return Result<void, E>(Unexpected<E>(std::forward<Self>(self).error()));
      }
      std::invoke(std::forward<F>(f), *std::forward<Self>(self));
      return Result<void, E>();
    } else {
      if (!self.has_value()) {
        return Result<U, E>(Unexpected<E>(std::forward<Self>(self).error()));
      }
      return Result<U, E>(std::in_place,
                          std::invoke(std::forward<F>(f), *std::forward<Self>(self)));
    }
  }

  std::variant<T, Unexpected<E>> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = Unexpected<E>;

  constexpr Result() = default;
  constexpr explicit Result(std::in_place_t) {}

  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr Result(const Unexpected<G>& e) : state_(std::in_place_index<1>, e.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr Result(Unexpected<G>&& e) : state_(std::in_place_index<1>, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void value() const {
    if (!has_value()) {
      throw BadResultAccess();
    }
  }
  constexpr void operator*() const noexcept {}

  constexpr E& error() & noexcept { return std::get_if<1>(&state_)->error(); }
  constexpr const E& error() const& noexcept { return std::get_if<1>(&state_)->error(); }
  constexpr E&& error() && noexcept { return std::move(std::get_if<1>(&state_)->error()); }

  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (has_value()) {
      return std::invoke(std::forward<F>(f));
    }
    return R(Unexpected<E>(error()));
  }

  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    if (has_value()) {
      return Result<void, G>();
    }
    return Result<void, G>(Unexpected<G>(std::invoke(std::forward<F>(f), error())));
  }

  friend constexpr bool operator==(const Result& a, const Result& b) {
    return a.state_ == b.state_;
  }

 private:
  std::variant<std::monostate, Unexpected<E>> state_;
};

}  // namespace kestro::core

// Evaluates `expr` (a Result); on failure returns its error from the enclosing function, otherwise
// moves the value into `lhs` (a declaration such as `auto x` or an existing variable).
#define KESTRO_TRY_CONCAT_INNER(a, b) a##b
#define KESTRO_TRY_CONCAT(a, b) KESTRO_TRY_CONCAT_INNER(a, b)
#define KESTRO_ASSIGN_OR_RETURN(lhs, expr) \
  KESTRO_ASSIGN_OR_RETURN_IMPL(KESTRO_TRY_CONCAT(kestro_result_, __LINE__), lhs, expr, return )
#define KESTRO_CO_ASSIGN_OR_RETURN(lhs, expr) \
  KESTRO_ASSIGN_OR_RETURN_IMPL(KESTRO_TRY_CONCAT(kestro_result_, __LINE__), lhs, expr, co_return )
#define KESTRO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ret)                       \
  auto tmp = (expr);                                                            \
  if (!tmp.has_value()) ret ::kestro::core::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

// Evaluates `expr` (a Result<void> or any Result) and returns its error on failure.
#define KESTRO_RETURN_IF_ERROR(expr) \
  KESTRO_RETURN_IF_ERROR_IMPL(KESTRO_TRY_CONCAT(kestro_status_, __LINE__), expr, return )
#define KESTRO_CO_RETURN_IF_ERROR(expr) \
  KESTRO_RETURN_IF_ERROR_IMPL(KESTRO_TRY_CONCAT(kestro_status_, __LINE__), expr, co_return )
#define KESTRO_RETURN_IF_ERROR_IMPL(tmp, expr, ret)                               \
  do {                                                                            \
    auto tmp = (expr);                                                            \
    if (!tmp.has_value()) ret ::kestro::core::unexpected(std::move(tmp).error()); \
  } while (false)
