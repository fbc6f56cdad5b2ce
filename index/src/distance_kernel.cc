/*
 * Selects a level's raw kernels from a constant table and builds three distances on them. Each
 * DistanceKernel points into that table, so copies stay cheap and valid. Cosine needs no raw
 * kernel: three dot products supply it, in the level's own summation order.
 */
#include "index/src/distance_kernel.h"

#include <algorithm>
#include <cmath>

#include "index/src/distance_levels.h"

namespace brivak::index {
namespace {

// Indexed by SimdCapability; never reorder.
constexpr LevelKernels kLevelKernels[] = {
    {dot_product_portable, l2_squared_portable},
    {dot_product_sse41, l2_squared_sse41},
    {dot_product_avx2, l2_squared_avx2},
    {dot_product_avx512, l2_squared_avx512},
};

}  // namespace

const LevelKernels& level_kernels(SimdCapability level) {
  // The mask keeps the index inside the four entries: 4 would wrap to 0, the portable pair. A
  // fifth level needs a wider mask.
  return kLevelKernels[static_cast<std::size_t>(level) & 3];
}

float DistanceKernel::dot_product(std::span<const float> a, std::span<const float> b) const {
  return kernels_->dot_product(a.data(), b.data(), std::min(a.size(), b.size()));
}

float DistanceKernel::l2_squared(std::span<const float> a, std::span<const float> b) const {
  return kernels_->l2_squared(a.data(), b.data(), std::min(a.size(), b.size()));
}

float DistanceKernel::cosine_distance(std::span<const float> a,
                                      std::span<const float> b) const {
  float dot = kernels_->dot_product(a.data(), b.data(), std::min(a.size(), b.size()));
  float na = std::sqrt(kernels_->dot_product(a.data(), a.data(), a.size()));
  float nb = std::sqrt(kernels_->dot_product(b.data(), b.data(), b.size()));
  // Norms that pass are at least about 1e-10, so their product, about 1e-20, cannot underflow to
  // zero.
  if (na < kCosineNormEpsilon || nb < kCosineNormEpsilon) return 1.0f;
  return 1.0f - dot / (na * nb);
}

DistanceKernel cached_kernel() { return DistanceKernel(simd_capability()); }

}  // namespace brivak::index
