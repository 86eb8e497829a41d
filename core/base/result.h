// Result<T, E>: a value or an error, with std::expected's member names.
//
// Errors in Orvane are values. A function that can fail returns Result, and a
// caller either handles the error or passes it up with ORV_TRY. Nothing here
// throws; calling value() on an error (or error() on a value) is a programming
// error and aborts.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orv {

// Unexpected<E> carries an error into a Result of any value type.
template <typename E>
class Unexpected {
 public:
  constexpr explicit Unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;

// Err(e) is the short way to return an error.
template <typename E>
constexpr Unexpected<std::decay_t<E>> Err(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

namespace internal {
[[noreturn]] inline void result_misuse() { std::abort(); }
}  // namespace internal

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  constexpr Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <typename G>
  constexpr Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e).error()) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }

  constexpr T& value() & { check_value(); return *std::get_if<0>(&v_); }
  constexpr const T& value() const& { check_value(); return *std::get_if<0>(&v_); }
  constexpr T&& value() && { check_value(); return std::move(*std::get_if<0>(&v_)); }
  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }

  constexpr const E& error() const& { check_error(); return *std::get_if<1>(&v_); }
  constexpr E&& error() && { check_error(); return std::move(*std::get_if<1>(&v_)); }

  template <typename U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // and_then(f): f(value) when there is a value, which must return a Result
  // with the same error type; otherwise the error.
  template <typename F>
  constexpr auto and_then(F&& f) && {
    using R = std::invoke_result_t<F, T&&>;
    if (!has_value()) return R(Unexpected<E>(std::move(*this).error()));
    return std::forward<F>(f)(std::move(*this).value());
  }
  template <typename F>
  constexpr auto and_then(F&& f) const& {
    using R = std::invoke_result_t<F, const T&>;
    if (!has_value()) return R(Unexpected<E>(error()));
    return std::forward<F>(f)(value());
  }

  // transform_error(f): the same value, or the error mapped by f.
  template <typename F>
  constexpr auto transform_error(F&& f) && {
    using G = std::invoke_result_t<F, E&&>;
    if (has_value()) return Result<T, G>(std::move(*this).value());
    return Result<T, G>(Unexpected<G>(std::forward<F>(f)(std::move(*this).error())));
  }

 private:
  constexpr void check_value() const { if (!has_value()) internal::result_misuse(); }
  constexpr void check_error() const { if (has_value()) internal::result_misuse(); }
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr Result() = default;
  template <typename G>
  constexpr Result(Unexpected<G> e) : error_(std::move(e).error()), ok_(false) {}

  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  constexpr void value() const { if (!ok_) internal::result_misuse(); }
  constexpr const E& error() const& { if (ok_) internal::result_misuse(); return err(); }
  constexpr E&& error() && { if (ok_) internal::result_misuse(); return std::move(err()); }

  template <typename F>
  constexpr auto and_then(F&& f) const {
    using R = std::invoke_result_t<F>;
    if (!ok_) return R(Unexpected<E>(err()));
    return std::forward<F>(f)();
  }
  template <typename F>
  constexpr auto transform_error(F&& f) && {
    using G = std::invoke_result_t<F, E&&>;
    if (ok_) return Result<void, G>();
    return Result<void, G>(Unexpected<G>(std::forward<F>(f)(std::move(err()))));
  }

 private:
  // Error types without a default value (EngineError) are kept in an
  // optional; the rest as they are.
  static constexpr bool kDefaultable = std::is_default_constructible_v<E>;
  std::conditional_t<kDefaultable, E, std::optional<E>> error_{};
  constexpr E& err() {
    if constexpr (kDefaultable) {
      return error_;
    } else {
      return *error_;
    }
  }
  constexpr const E& err() const {
    if constexpr (kDefaultable) {
      return error_;
    } else {
      return *error_;
    }
  }
  bool ok_ = true;
};

// Ok() is a successful Result<void, E> for any E.
struct OkTag {
  template <typename E>
  constexpr operator Result<void, E>() const { return Result<void, E>(); }
};
constexpr OkTag Ok() { return OkTag{}; }

}  // namespace orv

// ORV_TRY(expr) evaluates a Result; on error it returns the error from the
// enclosing function (converted through Err), otherwise it yields the value.
// It uses a statement expression, which both g++ and clang support.
#define ORV_TRY(expr)                                    \
  ({                                                     \
    auto&& orv_try_result_ = (expr);                     \
    if (!orv_try_result_.has_value()) {                  \
      return ::orv::Err(std::move(orv_try_result_).error()); \
    }                                                    \
    std::move(orv_try_result_).value();                  \
  })
