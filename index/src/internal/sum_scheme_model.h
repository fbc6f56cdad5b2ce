/*
 * Replays a kernel's floating-point sum in plain scalar code, so a test can compare results bit
 * for bit. A SumScheme holds the order as data, and dot_scheme and l2_scheme choose one for a SIMD
 * level. model_sum spreads the elements over accumulators and lanes, joins the accumulators, has
 * model_fold reduce the lanes, then adds the leftover elements. model_cosine builds on three such
 * sums.
 */
#pragma once
// Test support: scalar models of the kernels' summation orders, written straight from the
// order each kernel promises (distance_levels.h, dimension_kernels.h), one element and one
// rounding at a time. The SIMD kernels must return these bits exactly.

#include <cmath>
#include <cstddef>
#include <vector>

#include "index/src/simd_capability.h"

namespace brivak::index::internal {

enum class Term { kProduct, kSquaredDifference };

struct SumScheme {
  std::size_t lanes;         // 1: the portable sum from -0.0
  std::size_t accumulators;  // 1, 2 (even/odd blocks) or 4
  bool fused;
};

inline constexpr SumScheme kPortable{1, 1, false};
inline constexpr SumScheme kSse41Scheme{4, 1, false};
inline constexpr SumScheme kAvx2Scheme{8, 4, true};
inline constexpr SumScheme kAvx512DotScheme{16, 4, true};
inline constexpr SumScheme kAvx512L2Scheme{16, 1, true};
inline constexpr SumScheme kSingle8Scheme{8, 1, true};  // 128-dimension kernels
inline constexpr SumScheme kPaired8Scheme{8, 2, true};  // 768/1536 cosine kernel

inline SumScheme dot_scheme(SimdCapability level) {
  switch (level) {
    case SimdCapability::kScalar: return kPortable;
    case SimdCapability::kSse41: return kSse41Scheme;
    case SimdCapability::kAvx2: return kAvx2Scheme;
    case SimdCapability::kAvx512: return kAvx512DotScheme;
  }
  return kPortable;
}

inline SumScheme l2_scheme(SimdCapability level) {
  // Only AVX-512 differs from the dot product here: one accumulator instead of four, which changes
  // the grouping and so the rounding.
  return level == SimdCapability::kAvx512 ? kAvx512L2Scheme : dot_scheme(level);
}

// (l0 + l2) + (l1 + l3) after halving 16 -> 8 -> 4 lanes by l[i] += l[i + half].
inline float model_fold(std::vector<float> v) {
  // Needs a power-of-two lane count of at least 4; 16 lanes halve twice, 8 once and 4 not at all.
  while (v.size() > 4) {
    std::size_t half = v.size() / 2;
    for (std::size_t i = 0; i < half; ++i) v[i] = v[i] + v[i + half];
    v.resize(half);
  }
  return (v[0] + v[2]) + (v[1] + v[3]);
}

inline float model_sum(const SumScheme& s, Term term, const float* a, const float* b,
                       std::size_t n) {
  auto step = [&](float acc, std::size_t i, bool fused) {
    float x = a[i], y = b[i];
    if (term == Term::kSquaredDifference) x = y = a[i] - b[i];
    if (fused) return std::fma(x, y, acc);
    float p = x * y;
    return acc + p;
  };
  if (s.lanes == 1) {
    // Negative zero is the exact identity of addition: starting from +0.0 would turn a sum of -0.0
    // terms into +0.0.
    float acc = -0.0f;
    for (std::size_t i = 0; i < n; ++i) acc = step(acc, i, false);
    return acc;
  }
  std::vector<std::vector<float>> acc(s.accumulators, std::vector<float>(s.lanes, 0.0f));
  const std::size_t blocks = n / s.lanes;
  // Blocks past the last full group all go to accumulator 0. With 8 lanes, 4 accumulators and n =
  // 110, blocks is 13 and grouped is 12, so block 12 lands in accumulator 0 and elements 104 to
  // 109 are left for the tail.
  const std::size_t grouped = blocks / s.accumulators * s.accumulators;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    std::vector<float>& target = acc[blk < grouped ? blk % s.accumulators : 0];
    for (std::size_t l = 0; l < s.lanes; ++l) {
      target[l] = step(target[l], blk * s.lanes + l, s.fused);
    }
  }
  std::vector<float> v(s.lanes);
  for (std::size_t l = 0; l < s.lanes; ++l) {
    if (s.accumulators == 4) {
      v[l] = (acc[2][l] + acc[3][l]) + (acc[0][l] + acc[1][l]);
    } else if (s.accumulators == 2) {
      v[l] = acc[0][l] + acc[1][l];
    } else {
      v[l] = acc[0][l];
    }
  }
  float sum = model_fold(v);
  // The tail is added after the fold and unfused even in fused schemes, so each product is rounded
  // before its addition.
  for (std::size_t i = blocks * s.lanes; i < n; ++i) sum = step(sum, i, false);
  return sum;
}

inline float model_cosine(const SumScheme& s, const float* a, const float* b, std::size_t n) {
  float dot = model_sum(s, Term::kProduct, a, b, n);
  float na = std::sqrt(model_sum(s, Term::kProduct, a, a, n));
  float nb = std::sqrt(model_sum(s, Term::kProduct, b, b, n));
  // A near-zero norm yields distance 1 instead of a division by almost nothing.
  if (na < 1e-10f || nb < 1e-10f) return 1.0f;
  return 1.0f - dot / (na * nb);
}

}  // namespace brivak::index::internal
