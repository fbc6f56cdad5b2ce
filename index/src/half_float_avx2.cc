// Half-float kernels: F16C widening with AVX2 fused multiply-adds. Compiled with -mf16c
// -mavx2 -mfma; this file defines no inline or template code with external linkage, so
// nothing built for these extensions can be picked by the linker for a caller on a lesser
// processor.
#include <immintrin.h>

#include "index/src/internal/half_float_f16c.h"

namespace brivak::index::internal {
namespace {

inline __m256 load8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline float fold8(__m256 v) {
  __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  __m128 pairs = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

}  // namespace

// The order of dot_product_avx2 over widened values.
float dot_product_f16_avx2(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(load8(a + i), load8(b + i), acc0);
    acc1 = _mm256_fmadd_ps(load8(a + i + 8), load8(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(load8(a + i + 16), load8(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(load8(a + i + 24), load8(b + i + 24), acc3);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(load8(a + i), load8(b + i), acc0);
  float s = fold8(_mm256_add_ps(_mm256_add_ps(acc2, acc3), _mm256_add_ps(acc0, acc1)));
  for (; i < n; ++i) s += _cvtsh_ss(a[i]) * _cvtsh_ss(b[i]);
  return s;
}

// The order of l2_squared_avx2 over widened values.
float l2_squared_f16_avx2(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 d0 = _mm256_sub_ps(load8(a + i), load8(b + i));
    __m256 d1 = _mm256_sub_ps(load8(a + i + 8), load8(b + i + 8));
    __m256 d2 = _mm256_sub_ps(load8(a + i + 16), load8(b + i + 16));
    __m256 d3 = _mm256_sub_ps(load8(a + i + 24), load8(b + i + 24));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    acc2 = _mm256_fmadd_ps(d2, d2, acc2);
    acc3 = _mm256_fmadd_ps(d3, d3, acc3);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 d = _mm256_sub_ps(load8(a + i), load8(b + i));
    acc0 = _mm256_fmadd_ps(d, d, acc0);
  }
  float s = fold8(_mm256_add_ps(_mm256_add_ps(acc2, acc3), _mm256_add_ps(acc0, acc1)));
  for (; i < n; ++i) {
    float d = _cvtsh_ss(a[i]) - _cvtsh_ss(b[i]);
    s += d * d;
  }
  return s;
}

}  // namespace brivak::index::internal
