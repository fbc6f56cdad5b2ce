#pragma once
// Checked and saturating integer arithmetic, and saturating float-to-integer casts, for
// every computation on client-given sizes, counts and offsets.
// Thread safety: all functions are pure.

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace brivak {

template <typename T>
concept CheckedInteger = std::integral<T> && !std::same_as<T, bool>;

// The exact result, or nullopt when it does not fit T.
template <CheckedInteger T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <CheckedInteger T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <CheckedInteger T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// `v` converted to To, or nullopt when its value does not fit To.
template <CheckedInteger To, CheckedInteger From>
constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// The exact result clamped to T's range.
template <CheckedInteger T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Overflow goes toward the sign of b (unsigned: only upward).
  return (std::is_signed_v<T> && b < 0) ? std::numeric_limits<T>::min()
                                        : std::numeric_limits<T>::max();
}

template <CheckedInteger T>
constexpr T saturating_sub(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return (std::is_signed_v<T> && b < 0) ? std::numeric_limits<T>::max()
                                        : std::numeric_limits<T>::min();
}

template <CheckedInteger T>
constexpr T saturating_mul(T a, T b) {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (std::is_signed_v<T> && ((a < 0) != (b < 0))) ? std::numeric_limits<T>::min()
                                                       : std::numeric_limits<T>::max();
}

// `v` clamped into To's range: below the range gives To's minimum, above it To's maximum,
// NaN gives 0; other values are truncated toward zero. A plain static_cast of such values
// is undefined behaviour.
template <CheckedInteger To, std::floating_point From>
To saturating_cast(From v) {
  if (std::isnan(v)) return 0;
  // 2^digits is exactly representable in every floating type and is one above To's
  // maximum; To's minimum (0 or -2^digits) is exactly representable too.
  const From upper = std::ldexp(From{1}, std::numeric_limits<To>::digits);
  const From lower = static_cast<From>(std::numeric_limits<To>::min());
  if (v >= upper) return std::numeric_limits<To>::max();
  if (v <= lower) return std::numeric_limits<To>::min();
  return static_cast<To>(v);
}

}  // namespace brivak
