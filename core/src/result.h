#pragma once
// Result<T, E>: a value or an error, returned by every fallible operation of the system.
// Failures are values; nothing in this code base throws across a subsystem boundary.
// Thread safety: a Result is a plain value; share it like any other value.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace brivak {

template <typename E>
struct Err {
  E error;
};

// Builds the error side of a Result: `return brivak::make_err(MyError::kNotFound);`.
template <typename E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <typename U>
  Result(Err<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  static Result ok(T v) { return Result(std::move(v)); }
  static Result err(E e) { return Result(Err<E>{std::move(e)}); }

  bool is_ok() const { return v_.index() == 0; }
  bool is_err() const { return v_.index() == 1; }
  explicit operator bool() const { return is_ok(); }

  T& value() & { assert(is_ok()); return std::get<0>(v_); }
  const T& value() const& { assert(is_ok()); return std::get<0>(v_); }
  T&& value() && { assert(is_ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(is_err()); return std::get<1>(v_); }
  const E& error() const& { assert(is_err()); return std::get<1>(v_); }
  E&& error() && { assert(is_err()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return is_ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

// Result<void, E> spelled Status<E>: success carries no value.
template <typename E>
using Status = Result<Unit, E>;

template <typename E>
Status<E> ok_status() {
  return Status<E>(Unit{});
}

}  // namespace brivak

// Propagates the error of an expression returning Result<_, E> from a function
// returning Result<_, E>.
#define BRIVAK_TRY(expr)                                      \
  do {                                                        \
    auto brivak_try_result_ = (expr);                         \
    if (brivak_try_result_.is_err())                          \
      return ::brivak::make_err(std::move(brivak_try_result_).error()); \
  } while (0)
