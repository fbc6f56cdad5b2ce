#pragma once
// The folds of SUM, AVG and STDDEV over one input value reduced to its tag and 8 bytes, so
// a column can be read once into compact arrays and folded later, row by row in input order,
// with exactly the bits `Acc::update` gives (which folds through these same functions).
// Thread safety: pure functions.

#include <bit>
#include <cmath>
#include <cstdint>

#include "query/src/sql/aggregate/aggregate.h"

namespace brivak::query::sql::aggregate {

// A value as SUM, AVG and STDDEV read it: its tag, kNull for anything they skip (NULL, text,
// binary, arrays, objects, references), and its payload's 8 bytes (a Bool as 0 or 1).
struct NumberAtom {
  BrivValue::Tag tag = BrivValue::Tag::kNull;
  uint64_t bits = 0;

  static NumberAtom of(const BrivValue& v) {
    switch (v.tag()) {
      case BrivValue::Tag::kBool:
        return {BrivValue::Tag::kBool, v.as_bool() ? 1u : 0u};
      case BrivValue::Tag::kInt:
        return {BrivValue::Tag::kInt, static_cast<uint64_t>(v.as_int())};
      case BrivValue::Tag::kUInt:
        return {BrivValue::Tag::kUInt, v.as_uint()};
      case BrivValue::Tag::kFloat:
        return {BrivValue::Tag::kFloat, std::bit_cast<uint64_t>(v.as_float())};
      default:
        return {};
    }
  }
};

// SUM: Int and UInt add to the integer sum (a UInt as its two's-complement Int, as the sum
// has always read it) until it overflows, which makes the answer the float sum; every
// number adds to the float sum. Bools and the rest are skipped.
inline void fold_number(Acc::Sum& s, BrivValue::Tag tag, uint64_t bits) {
  if (tag == BrivValue::Tag::kInt || tag == BrivValue::Tag::kUInt) {
    const auto v = static_cast<int64_t>(bits);
    s.saw_any = true;
    int64_t sum;
    if (__builtin_add_overflow(s.int_sum, v, &sum)) {
      s.overflowed = true;
    } else {
      s.int_sum = sum;
    }
    s.float_sum += tag == BrivValue::Tag::kInt ? static_cast<double>(v) : static_cast<double>(bits);
  } else if (tag == BrivValue::Tag::kFloat) {
    s.saw_float = true;
    s.saw_any = true;
    s.float_sum += std::bit_cast<double>(bits);
  }
}

// The number AVG and STDDEV read (a Bool as 1.0 or 0.0); false for a skipped value.
inline bool number_value(BrivValue::Tag tag, uint64_t bits, double& out) {
  switch (tag) {
    case BrivValue::Tag::kBool:
      out = bits != 0 ? 1.0 : 0.0;
      return true;
    case BrivValue::Tag::kInt:
      out = static_cast<double>(static_cast<int64_t>(bits));
      return true;
    case BrivValue::Tag::kUInt:
      out = static_cast<double>(bits);
      return true;
    case BrivValue::Tag::kFloat:
      out = std::bit_cast<double>(bits);
      return true;
    default:
      return false;
  }
}

inline void fold_number(Acc::Avg& s, BrivValue::Tag tag, uint64_t bits) {
  double x;
  if (!number_value(tag, bits, x)) return;
  s.sum += x;
  ++s.count;
}

// STDDEV: Welford's running mean and sum of squared deviations.
inline void fold_number(Acc::Stddev& s, BrivValue::Tag tag, uint64_t bits) {
  double x;
  if (!number_value(tag, bits, x)) return;
  ++s.n;
  const double delta = x - s.mean;
  s.mean += delta / static_cast<double>(s.n);
  s.m2 += (x - s.mean) * delta;
}

}  // namespace brivak::query::sql::aggregate
