// The dimension kernels whose order is that of the level in force: thin fixed-length
// calls of the level-dispatched kernels (the dedicated 8-lane ones are in distance_avx2.cc).
#include <cmath>
#include <span>

#include "index/src/dimension_kernels.h"
#include "index/src/distance_kernel.h"

namespace brivak::index {
namespace {

// Both spans get length N, so the dot product and the two norms cover the same elements. The
// kernel is looked up on each call, so a change of level takes effect at once.
template <std::size_t N>
float cosine_n(const float* a, const float* b) {
  return cached_kernel().cosine_distance(std::span<const float>(a, N),
                                         std::span<const float>(b, N));
}

template <std::size_t N>
float l2_n(const float* a, const float* b) {
  // The level kernel stops at the squared sum, so the root is taken here: differences 3 and 4 give
  // 25, then 5.
  return std::sqrt(cached_kernel().l2_squared(std::span<const float>(a, N),
                                              std::span<const float>(b, N)));
}

template <std::size_t N>
float dot_n(const float* a, const float* b) {
  return cached_kernel().dot_product(std::span<const float>(a, N),
                                     std::span<const float>(b, N));
}

}  // namespace

// 256, 384 and 512 are multiples of 64, so neither the 8-lane nor the 16-lane loops leave a scalar
// tail; 256 takes eight rounds of 32 or four of 64.
float cosine_distance_avx2_unrolled_256(const float* a, const float* b) { return cosine_n<256>(a, b); }
float l2_distance_avx2_unrolled_256(const float* a, const float* b) { return l2_n<256>(a, b); }
float dot_product_avx2_unrolled_256(const float* a, const float* b) { return dot_n<256>(a, b); }

float cosine_distance_avx2_unrolled_384(const float* a, const float* b) { return cosine_n<384>(a, b); }
float l2_distance_avx2_unrolled_384(const float* a, const float* b) { return l2_n<384>(a, b); }
float dot_product_avx2_unrolled_384(const float* a, const float* b) { return dot_n<384>(a, b); }

float cosine_distance_avx2_unrolled_512(const float* a, const float* b) { return cosine_n<512>(a, b); }
float l2_distance_avx2_unrolled_512(const float* a, const float* b) { return l2_n<512>(a, b); }
float dot_product_avx2_unrolled_512(const float* a, const float* b) { return dot_n<512>(a, b); }

// The other two 768 kernels are defined in distance_avx2.cc; defining them here too would break
// the link.
float dot_product_avx2_unrolled_768(const float* a, const float* b) { return dot_n<768>(a, b); }

// Likewise, the 1536 cosine has its own paired-accumulator kernel there.
float l2_distance_avx2_unrolled_1536(const float* a, const float* b) { return l2_n<1536>(a, b); }
float dot_product_avx2_unrolled_1536(const float* a, const float* b) { return dot_n<1536>(a, b); }

}  // namespace brivak::index
