// 8-lane kernels with fused multiply-adds, and the kernels dedicated to the common embedding
// dimensions. Compiled with -mavx2 -mfma; this file defines no inline or template code with
// external linkage, so nothing built for AVX2 can be picked by the linker for a caller on a
// lesser processor (hence __builtin_sqrtf rather than std::sqrt).
#include <immintrin.h>

#include "index/src/dimension_kernels.h"
#include "index/src/distance_levels.h"

namespace brivak::index {
namespace {

constexpr float kNormEpsilon = 1e-10f;

// l[i] += l[i + 4] for i < 4, then (l0 + l2) + (l1 + l3).
inline float fold8(__m256 v) {
  __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  __m128 pairs = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// Shared shape of the 4-accumulator kernels: `Step(acc, i)` adds the block at i into acc.
template <typename Step>
inline float four_accumulators(std::size_t n, Step step) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = step(acc0, i);
    acc1 = step(acc1, i + 8);
    acc2 = step(acc2, i + 16);
    acc3 = step(acc3, i + 24);
  }
  for (; i + 8 <= n; i += 8) acc0 = step(acc0, i);
  return fold8(_mm256_add_ps(_mm256_add_ps(acc2, acc3), _mm256_add_ps(acc0, acc1)));
}

inline float cosine_from_sums(float dot, float aa, float bb) {
  float na = __builtin_sqrtf(aa);
  float nb = __builtin_sqrtf(bb);
  if (na < kNormEpsilon || nb < kNormEpsilon) return 1.0f;
  return 1.0f - dot / (na * nb);
}

inline float dot_single(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 8) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  }
  return fold8(acc);
}

inline float l2_single_root(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  return __builtin_sqrtf(fold8(acc));
}

// Kernel S: one accumulator each for a.b, a.a and b.b, every block in order.
inline float cosine_single(const float* a, const float* b, std::size_t n) {
  __m256 ab = _mm256_setzero_ps();
  __m256 aa = _mm256_setzero_ps();
  __m256 bb = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 8) {
    __m256 va = _mm256_loadu_ps(a + i);
    __m256 vb = _mm256_loadu_ps(b + i);
    ab = _mm256_fmadd_ps(va, vb, ab);
    aa = _mm256_fmadd_ps(va, va, aa);
    bb = _mm256_fmadd_ps(vb, vb, bb);
  }
  return cosine_from_sums(fold8(ab), fold8(aa), fold8(bb));
}

// Kernel P: two accumulators per sum, even blocks and odd blocks; each sum is even + odd,
// then folded. n is a multiple of 16.
inline float cosine_paired(const float* a, const float* b, std::size_t n) {
  __m256 ab0 = _mm256_setzero_ps(), ab1 = _mm256_setzero_ps();
  __m256 aa0 = _mm256_setzero_ps(), aa1 = _mm256_setzero_ps();
  __m256 bb0 = _mm256_setzero_ps(), bb1 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    __m256 a0 = _mm256_loadu_ps(a + i), a1 = _mm256_loadu_ps(a + i + 8);
    __m256 b0 = _mm256_loadu_ps(b + i), b1 = _mm256_loadu_ps(b + i + 8);
    ab0 = _mm256_fmadd_ps(a0, b0, ab0);
    ab1 = _mm256_fmadd_ps(a1, b1, ab1);
    aa0 = _mm256_fmadd_ps(a0, a0, aa0);
    aa1 = _mm256_fmadd_ps(a1, a1, aa1);
    bb0 = _mm256_fmadd_ps(b0, b0, bb0);
    bb1 = _mm256_fmadd_ps(b1, b1, bb1);
  }
  return cosine_from_sums(fold8(_mm256_add_ps(ab0, ab1)), fold8(_mm256_add_ps(aa0, aa1)),
                          fold8(_mm256_add_ps(bb0, bb1)));
}

}  // namespace

float dot_product_avx2(const float* a, const float* b, std::size_t n) {
  float s = four_accumulators(n, [a, b](__m256 acc, std::size_t i) {
    return _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  });
  for (std::size_t i = n & ~std::size_t{7}; i < n; ++i) s += a[i] * b[i];
  return s;
}

float dot_product_avx2_128(const float* a, const float* b, std::size_t) {
  // dot_product_avx2 with n fixed at 128: four rounds of the four accumulators, no single
  // blocks and no tail; the constant lets the compiler unroll the loop.
  return four_accumulators(128, [a, b](__m256 acc, std::size_t i) {
    return _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  });
}

void dot_product_avx2_pair(const float* q, const float* a, const float* b, std::size_t n,
                           float* out) {
  // Two dot_product_avx2 at once, each with its own accumulators, blocks and tail in that
  // kernel's order: q's blocks are loaded once, and the two sums' chains interleave.
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
  __m256 b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 q0 = _mm256_loadu_ps(q + i);
    const __m256 q1 = _mm256_loadu_ps(q + i + 8);
    const __m256 q2 = _mm256_loadu_ps(q + i + 16);
    const __m256 q3 = _mm256_loadu_ps(q + i + 24);
    a0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(a + i), a0);
    b0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(b + i), b0);
    a1 = _mm256_fmadd_ps(q1, _mm256_loadu_ps(a + i + 8), a1);
    b1 = _mm256_fmadd_ps(q1, _mm256_loadu_ps(b + i + 8), b1);
    a2 = _mm256_fmadd_ps(q2, _mm256_loadu_ps(a + i + 16), a2);
    b2 = _mm256_fmadd_ps(q2, _mm256_loadu_ps(b + i + 16), b2);
    a3 = _mm256_fmadd_ps(q3, _mm256_loadu_ps(a + i + 24), a3);
    b3 = _mm256_fmadd_ps(q3, _mm256_loadu_ps(b + i + 24), b3);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 q0 = _mm256_loadu_ps(q + i);
    a0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(a + i), a0);
    b0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(b + i), b0);
  }
  float sa = fold8(_mm256_add_ps(_mm256_add_ps(a2, a3), _mm256_add_ps(a0, a1)));
  float sb = fold8(_mm256_add_ps(_mm256_add_ps(b2, b3), _mm256_add_ps(b0, b1)));
  for (i = n & ~std::size_t{7}; i < n; ++i) {
    sa += q[i] * a[i];
    sb += q[i] * b[i];
  }
  out[0] = sa;
  out[1] = sb;
}

void dot_product_avx2_128_pair(const float* q, const float* a, const float* b, float* out) {
  // The general pair with n fixed at 128: four rounds of the blocks, no single blocks and no
  // tail; the constant lets the compiler unroll the loop.
  dot_product_avx2_pair(q, a, b, 128, out);
}

float l2_squared_avx2(const float* a, const float* b, std::size_t n) {
  float s = four_accumulators(n, [a, b](__m256 acc, std::size_t i) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    return _mm256_fmadd_ps(d, d, acc);
  });
  for (std::size_t i = n & ~std::size_t{7}; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float cosine_distance_avx2_unrolled_128(const float* a, const float* b) {
  return cosine_single(a, b, 128);
}
float l2_distance_avx2_unrolled_128(const float* a, const float* b) {
  return l2_single_root(a, b, 128);
}
float dot_product_avx2_unrolled_128(const float* a, const float* b) {
  return dot_single(a, b, 128);
}
float cosine_distance_avx2_unrolled_768(const float* a, const float* b) {
  return cosine_paired(a, b, 768);
}
float l2_distance_avx2_unrolled_768(const float* a, const float* b) {
  return l2_single_root(a, b, 768);
}
float cosine_distance_avx2_unrolled_1536(const float* a, const float* b) {
  return cosine_paired(a, b, 1536);
}

}  // namespace brivak::index
