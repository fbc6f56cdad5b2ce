// 16-lane kernels with fused multiply-adds. Compiled with -mavx512f alone, the one feature
// the level is chosen on; this file defines no inline or template code with external
// linkage, so nothing built for AVX-512 can be picked by the linker for a caller on a lesser
// processor.
// GCC 12's AVX-512 headers seed some intrinsics with _mm512_undefined_*() and then warn
// about their own uninitialised value (GCC PR 105593); the warning says nothing about this
// code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "index/src/distance_levels.h"

namespace brivak::index {
namespace {

// l[i] += l[i + 8] for i < 8, then the 8-lane fold: l[i] += l[i + 4] for i < 4, then
// (l0 + l2) + (l1 + l3). The upper half is taken through the 64-bit view because the
// 32-bit extract needs AVX-512DQ.
inline float fold16(__m512 v) {
  __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  __m256 oct = _mm256_add_ps(_mm512_castps512_ps256(v), hi);
  __m128 quad = _mm_add_ps(_mm256_castps256_ps128(oct), _mm256_extractf128_ps(oct, 1));
  __m128 pairs = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

}  // namespace

float dot_product_avx512(const float* a, const float* b, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps();
  __m512 acc1 = _mm512_setzero_ps();
  __m512 acc2 = _mm512_setzero_ps();
  __m512 acc3 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), acc2);
    acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), acc3);
  }
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
  }
  float s = fold16(_mm512_add_ps(_mm512_add_ps(acc2, acc3), _mm512_add_ps(acc0, acc1)));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

float l2_squared_avx512(const float* a, const float* b, std::size_t n) {
  __m512 acc = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    acc = _mm512_fmadd_ps(d, d, acc);
  }
  float s = fold16(acc);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

}  // namespace brivak::index
