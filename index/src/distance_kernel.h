#pragma once
// DistanceKernel: the 32-bit float dot product, squared Euclidean distance and cosine
// distance of one processor level, and `cached_kernel()`, the kernel of the level in force.
//
// Results are bit-exact: each level adds in the fixed order described in
// distance_levels.h, so one process (one level) always returns identical bits for one pair,
// and two levels may differ in the low bits. Not-a-number inputs give not-a-number results;
// infinities follow IEEE arithmetic.
//
// Both arrays are expected to have the same length. Where they differ, the kernels read
// only the shorter length of both (never past the end of either); the norms of the cosine
// distance run over each array's own length.
// Thread safety: a DistanceKernel is an immutable value; all methods are pure.

#include <cstddef>
#include <span>

#include "index/src/simd_capability.h"

namespace brivak::index {

// 32-bit float nearest 1e-10: root norms below it make a cosine distance exactly 1.0.
inline constexpr float kCosineNormEpsilon = 1e-10f;

// One level's raw kernels (distance_levels.h).
struct LevelKernels {
  using Fn = float (*)(const float* a, const float* b, std::size_t n);
  Fn dot_product;
  Fn l2_squared;
};

// The raw kernels of `level`, from a table fixed at compile time.
const LevelKernels& level_kernels(SimdCapability level);

class DistanceKernel {
 public:
  // Precondition: machine_supports(capability).
  explicit DistanceKernel(SimdCapability capability)
      : capability_(capability), kernels_(&level_kernels(capability)) {}

  SimdCapability capability() const { return capability_; }

  // Sum of a[i] * b[i]. kScalar: the portable sum from -0.0.
  float dot_product(std::span<const float> a, std::span<const float> b) const;

  // Sum of (a[i] - b[i])^2, no root.
  float l2_squared(std::span<const float> a, std::span<const float> b) const;

  // 1 - dot(a, b) / (na * nb) with na = sqrt(dot(a, a)), nb = sqrt(dot(b, b)), the product
  // rounded first; exactly 1.0 when na or nb is below kCosineNormEpsilon (a not-a-number
  // norm passes that test). Not clamped: identical vectors may give slightly below 0.
  float cosine_distance(std::span<const float> a, std::span<const float> b) const;

 private:
  SimdCapability capability_;
  const LevelKernels* kernels_;
};

// The kernel of simd_capability(): probes the processor on first use, then costs one load.
DistanceKernel cached_kernel();

}  // namespace brivak::index
