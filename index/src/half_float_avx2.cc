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

// Eight bfloat16 words widened for a multiplication only: h << 16, with a signalling
// not-a-number left as it is. The product quiets it by setting that same bit (0x0040 of the
// word), and picks the same operand's payload, so every product, and every sum built from
// them, has the bits it has with load8_bf16's values. Two instructions instead of six.
inline __m256 load8_bf16_factor(const std::uint16_t* p) {
  const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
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

// The two 16-bit formats' widenings, eight words at once and one word alone; the two give
// the same bits for the same word.
struct WidenF16 {
  static __m256 eight(const std::uint16_t* p) { return load8(p); }
  static float one(std::uint16_t word) { return _cvtsh_ss(word); }
};
// The 16-bit vectors are factors of a fused multiply-add in every kernel that widens them.
struct WidenBf16 {
  static __m256 eight(const std::uint16_t* p) { return load8_bf16_factor(p); }
  static float one(std::uint16_t word) { return bf16_scalar(word); }
};

// The four accumulators of avx2_order and its fold, (r2 + r3) + (r0 + r1).
struct Accumulators {
  __m256 r0 = _mm256_setzero_ps();
  __m256 r1 = _mm256_setzero_ps();
  __m256 r2 = _mm256_setzero_ps();
  __m256 r3 = _mm256_setzero_ps();
  float fold() const {
    return fold8(_mm256_add_ps(_mm256_add_ps(r2, r3), _mm256_add_ps(r0, r1)));
  }
};

// One 32-element group of avx2_order: the block at i + 8k into accumulator k. The groups
// are forced inline so that the accumulators stay in registers.
template <typename Widen>
[[gnu::always_inline]] inline void group32(const float* q, const std::uint16_t* v, std::size_t i,
                                           Accumulators& s) {
  s.r0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), Widen::eight(v + i), s.r0);
  s.r1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), Widen::eight(v + i + 8), s.r1);
  s.r2 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 16), Widen::eight(v + i + 16), s.r2);
  s.r3 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 24), Widen::eight(v + i + 24), s.r3);
}

// The same group for two vectors: each query block serves both, and the two vectors'
// widenings and chains alternate so that they overlap; each sum keeps its own accumulators.
template <typename Widen>
[[gnu::always_inline]] inline void group32_pair(const float* q, const std::uint16_t* a,
                                                const std::uint16_t* b, std::size_t i,
                                                Accumulators& sa, Accumulators& sb) {
  const __m256 q0 = _mm256_loadu_ps(q + i);
  const __m256 q1 = _mm256_loadu_ps(q + i + 8);
  const __m256 q2 = _mm256_loadu_ps(q + i + 16);
  const __m256 q3 = _mm256_loadu_ps(q + i + 24);
  sa.r0 = _mm256_fmadd_ps(q0, Widen::eight(a + i), sa.r0);
  sb.r0 = _mm256_fmadd_ps(q0, Widen::eight(b + i), sb.r0);
  sa.r1 = _mm256_fmadd_ps(q1, Widen::eight(a + i + 8), sa.r1);
  sb.r1 = _mm256_fmadd_ps(q1, Widen::eight(b + i + 8), sb.r1);
  sa.r2 = _mm256_fmadd_ps(q2, Widen::eight(a + i + 16), sa.r2);
  sb.r2 = _mm256_fmadd_ps(q2, Widen::eight(b + i + 16), sb.r2);
  sa.r3 = _mm256_fmadd_ps(q3, Widen::eight(a + i + 24), sa.r3);
  sb.r3 = _mm256_fmadd_ps(q3, Widen::eight(b + i + 24), sb.r3);
}

// avx2_order at n = 128: four whole groups written out, no single blocks and no tail.
template <typename Widen>
inline float dot_128(const float* q, const std::uint16_t* v) {
  Accumulators s;
  group32<Widen>(q, v, 0, s);
  group32<Widen>(q, v, 32, s);
  group32<Widen>(q, v, 64, s);
  group32<Widen>(q, v, 96, s);
  return s.fold();
}

template <typename Widen>
inline void dot_128_pair(const float* q, const std::uint16_t* a, const std::uint16_t* b,
                         float* out) {
  Accumulators sa, sb;
  group32_pair<Widen>(q, a, b, 0, sa, sb);
  group32_pair<Widen>(q, a, b, 32, sa, sb);
  group32_pair<Widen>(q, a, b, 64, sa, sb);
  group32_pair<Widen>(q, a, b, 96, sa, sb);
  out[0] = sa.fold();
  out[1] = sb.fold();
}

// avx2_order for two vectors at any n: whole groups, then single blocks into r0, the fold,
// then the tail element by element, each sum in exactly the single kernel's steps.
template <typename Widen>
inline void dot_pair(const float* q, const std::uint16_t* a, const std::uint16_t* b,
                     std::size_t n, float* out) {
  Accumulators sa, sb;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) group32_pair<Widen>(q, a, b, i, sa, sb);
  for (; i + 8 <= n; i += 8) {
    const __m256 qi = _mm256_loadu_ps(q + i);
    sa.r0 = _mm256_fmadd_ps(qi, Widen::eight(a + i), sa.r0);
    sb.r0 = _mm256_fmadd_ps(qi, Widen::eight(b + i), sb.r0);
  }
  float da = sa.fold();
  float db = sb.fold();
  for (; i < n; ++i) {
    da += q[i] * Widen::one(a[i]);
    db += q[i] * Widen::one(b[i]);
  }
  out[0] = da;
  out[1] = db;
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
        return _mm256_fmadd_ps(_mm256_loadu_ps(a + i), load8_bf16_factor(b + i), acc);
      },
      [&](std::size_t i) { return a[i] * bf16_scalar(b[i]); });
}

float dot_product_f32_f16_avx2_128(const float* a, const std::uint16_t* b) {
  return dot_128<WidenF16>(a, b);
}

float dot_product_f32_bf16_avx2_128(const float* a, const std::uint16_t* b) {
  return dot_128<WidenBf16>(a, b);
}

void dot_product_f32_f16_avx2_128_pair(const float* q, const std::uint16_t* a,
                                       const std::uint16_t* b, float* out) {
  dot_128_pair<WidenF16>(q, a, b, out);
}

void dot_product_f32_bf16_avx2_128_pair(const float* q, const std::uint16_t* a,
                                        const std::uint16_t* b, float* out) {
  dot_128_pair<WidenBf16>(q, a, b, out);
}

void dot_product_f32_f16_avx2_pair(const float* q, const std::uint16_t* a,
                                   const std::uint16_t* b, std::size_t n, float* out) {
  dot_pair<WidenF16>(q, a, b, n, out);
}

void dot_product_f32_bf16_avx2_pair(const float* q, const std::uint16_t* a,
                                    const std::uint16_t* b, std::size_t n, float* out) {
  dot_pair<WidenBf16>(q, a, b, n, out);
}

}  // namespace brivak::index::internal
