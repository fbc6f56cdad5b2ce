// 4-lane kernels: one accumulator, separate multiply and add. Compiled with -msse4.1; this
// file defines no inline or template code, so nothing built for SSE4.1 can be picked by the
// linker for a caller on a lesser processor.
#include <immintrin.h>

#include "index/src/distance_levels.h"

namespace brivak::index {
namespace {

// (l0 + l2) + (l1 + l3)
inline float fold4(__m128 v) {
  __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));  // lane 0: l0 + l2, lane 1: l1 + l3
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

}  // namespace

float dot_product_sse41(const float* a, const float* b, std::size_t n) {
  __m128 acc = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  }
  float s = fold4(acc);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

float l2_squared_sse41(const float* a, const float* b, std::size_t n) {
  __m128 acc = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 d = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
  }
  float s = fold4(acc);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

}  // namespace brivak::index
