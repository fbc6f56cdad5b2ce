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

// Eight bfloat16 words widened: h << 16, a not-a-number first made quiet (bit 0x0040), as
// bf16_to_f32 does.
inline __m256 load8_bf16(const std::uint16_t* p) {
  __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(h, _mm256_set1_epi32(0x7fff)),
                                   _mm256_set1_epi32(0x7f80));
  h = _mm256_or_si256(h, _mm256_and_si256(nan, _mm256_set1_epi32(0x0040)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(h, 16));
}

inline float bf16_scalar(std::uint16_t word) {
  std::uint32_t h = word;
  if ((h & 0x7fffu) > 0x7f80u) h |= 0x0040u;
  h <<= 16;
  float f;
  __builtin_memcpy(&f, &h, sizeof f);
  return f;
}

inline float fold8(__m256 v) {
  __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  __m128 pairs = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// The dot_product_avx2 shape: `step(acc, i)` adds the 8-block at i into acc; groups of 32
// into four accumulators, the remaining blocks into acc0, the 8-lane fold of
// (acc2 + acc3) + (acc0 + acc1), then `tail(i)` adds element i with separate steps.
template <typename Step, typename Tail>
inline float avx2_order(std::size_t n, Step step, Tail tail) {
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
  float s = fold8(_mm256_add_ps(_mm256_add_ps(acc2, acc3), _mm256_add_ps(acc0, acc1)));
  for (; i < n; ++i) s += tail(i);
  return s;
}

}  // namespace

// The order of dot_product_avx2 over widened values.
float dot_product_f16_avx2(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  return avx2_order(
      n, [&](__m256 acc, std::size_t i) { return _mm256_fmadd_ps(load8(a + i), load8(b + i), acc); },
      [&](std::size_t i) { return _cvtsh_ss(a[i]) * _cvtsh_ss(b[i]); });
}

// The order of l2_squared_avx2 over widened values.
float l2_squared_f16_avx2(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  return avx2_order(
      n,
      [&](__m256 acc, std::size_t i) {
        __m256 d = _mm256_sub_ps(load8(a + i), load8(b + i));
        return _mm256_fmadd_ps(d, d, acc);
      },
      [&](std::size_t i) {
        float d = _cvtsh_ss(a[i]) - _cvtsh_ss(b[i]);
        return d * d;
      });
}

void bf16_to_f32_avx2(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, load8_bf16(in + i));
  for (; i < n; ++i) out[i] = bf16_scalar(in[i]);
}

// The order of dot_product_avx2 over a and the widened b.
float dot_product_f32_f16_avx2(const float* a, const std::uint16_t* b, std::size_t n) {
  return avx2_order(
      n,
      [&](__m256 acc, std::size_t i) {
        return _mm256_fmadd_ps(_mm256_loadu_ps(a + i), load8(b + i), acc);
      },
      [&](std::size_t i) { return a[i] * _cvtsh_ss(b[i]); });
}

// The order of dot_product_avx2 over a and the widened b.
float dot_product_f32_bf16_avx2(const float* a, const std::uint16_t* b, std::size_t n) {
  return avx2_order(
      n,
      [&](__m256 acc, std::size_t i) {
        return _mm256_fmadd_ps(_mm256_loadu_ps(a + i), load8_bf16(b + i), acc);
      },
      [&](std::size_t i) { return a[i] * bf16_scalar(b[i]); });
}

}  // namespace brivak::index::internal
