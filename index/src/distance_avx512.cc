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
#include "index/src/half_float.h"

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

// The four accumulators of the dot product: groups of four blocks, block k into acc_k, the
// leftover full blocks into acc_0. Named registers, not an array: an array of vectors would
// be kept in memory.
struct DotAccumulators {
  __m512 acc0 = _mm512_setzero_ps();
  __m512 acc1 = _mm512_setzero_ps();
  __m512 acc2 = _mm512_setzero_ps();
  __m512 acc3 = _mm512_setzero_ps();

  // The group of four blocks v0..v3 against the query's blocks q0..q3.
  [[gnu::always_inline]] void group(__m512 q0, __m512 q1, __m512 q2, __m512 q3, __m512 v0,
                                    __m512 v1, __m512 v2, __m512 v3) {
    acc0 = _mm512_fmadd_ps(q0, v0, acc0);
    acc1 = _mm512_fmadd_ps(q1, v1, acc1);
    acc2 = _mm512_fmadd_ps(q2, v2, acc2);
    acc3 = _mm512_fmadd_ps(q3, v3, acc3);
  }
  // A leftover full block.
  [[gnu::always_inline]] void block(__m512 q, __m512 v) { acc0 = _mm512_fmadd_ps(q, v, acc0); }
  // (acc2 + acc3) + (acc0 + acc1), folded.
  [[gnu::always_inline]] float sum() const {
    return fold16(_mm512_add_ps(_mm512_add_ps(acc2, acc3), _mm512_add_ps(acc0, acc1)));
  }
};

inline __m512 at(const float* q, std::size_t i) { return _mm512_loadu_ps(q + i); }

// How a stored vector's values are read: 32-bit floats as they are, bfloat16 words widened.
struct F32Values {
  using Word = float;
  static __m512 block(const float* v, std::size_t i) { return _mm512_loadu_ps(v + i); }
  static float value(const float* v, std::size_t i) { return v[i]; }
};

// Sixteen bfloat16 words widened as factors of a fused multiply-add: h << 16, with a
// signalling not-a-number left as it is. The product quiets it by setting that same bit
// (0x0040 of the word) and takes the same operand's payload, so every product, and every
// sum built from them, has the bits it has with bf16_to_f32's values.
struct Bf16Values {
  using Word = std::uint16_t;
  static __m512 block(const std::uint16_t* v, std::size_t i) {
    const __m512i h =
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(h, 16));
  }
  static float value(const std::uint16_t* v, std::size_t i) { return bf16_to_f32(v[i]); }
};

// The group of four blocks at i of v, against the query's blocks there.
template <typename Values>
[[gnu::always_inline]] inline void add_group(DotAccumulators& d, __m512 q0, __m512 q1, __m512 q2,
                                             __m512 q3, const typename Values::Word* v,
                                             std::size_t i) {
  d.group(q0, q1, q2, q3, Values::block(v, i), Values::block(v, i + 16),
          Values::block(v, i + 32), Values::block(v, i + 48));
}

// The tail after the last full block, added one element at a time with separate steps.
template <typename Values>
inline float add_tail(float s, const float* q, const typename Values::Word* v, std::size_t from,
                      std::size_t n) {
  for (std::size_t i = from; i < n; ++i) s += q[i] * Values::value(v, i);
  return s;
}

template <typename Values>
float dot(const float* q, const typename Values::Word* v, std::size_t n) {
  DotAccumulators d;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    add_group<Values>(d, at(q, i), at(q, i + 16), at(q, i + 32), at(q, i + 48), v, i);
  }
  for (; i + 16 <= n; i += 16) d.block(at(q, i), Values::block(v, i));
  return add_tail<Values>(d.sum(), q, v, i, n);
}

template <typename Values>
float dot_128(const float* q, const typename Values::Word* v) {
  DotAccumulators d;
  add_group<Values>(d, at(q, 0), at(q, 16), at(q, 32), at(q, 48), v, 0);
  add_group<Values>(d, at(q, 64), at(q, 80), at(q, 96), at(q, 112), v, 64);
  return d.sum();
}

// Two vectors against one query in one pass: each query block is loaded once.
template <typename Values>
void dot_pair(const float* q, const typename Values::Word* a, const typename Values::Word* b,
              std::size_t n, float* out) {
  DotAccumulators da;
  DotAccumulators db;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512 q0 = at(q, i), q1 = at(q, i + 16), q2 = at(q, i + 32), q3 = at(q, i + 48);
    add_group<Values>(da, q0, q1, q2, q3, a, i);
    add_group<Values>(db, q0, q1, q2, q3, b, i);
  }
  for (; i + 16 <= n; i += 16) {
    const __m512 qi = at(q, i);
    da.block(qi, Values::block(a, i));
    db.block(qi, Values::block(b, i));
  }
  out[0] = add_tail<Values>(da.sum(), q, a, i, n);
  out[1] = add_tail<Values>(db.sum(), q, b, i, n);
}

template <typename Values>
void dot_128_pair(const float* q, const typename Values::Word* a, const typename Values::Word* b,
                  float* out) {
  DotAccumulators da;
  DotAccumulators db;
  for (std::size_t i = 0; i < 128; i += 64) {
    const __m512 q0 = at(q, i), q1 = at(q, i + 16), q2 = at(q, i + 32), q3 = at(q, i + 48);
    add_group<Values>(da, q0, q1, q2, q3, a, i);
    add_group<Values>(db, q0, q1, q2, q3, b, i);
  }
  out[0] = da.sum();
  out[1] = db.sum();
}

}  // namespace

float dot_product_f32_bf16_avx512(const float* q, const std::uint16_t* v, std::size_t n) {
  return dot<Bf16Values>(q, v, n);
}

float dot_product_f32_bf16_avx512_128(const float* q, const std::uint16_t* v) {
  return dot_128<Bf16Values>(q, v);
}

void dot_product_f32_bf16_avx512_pair(const float* q, const std::uint16_t* a,
                                      const std::uint16_t* b, std::size_t n, float* out) {
  dot_pair<Bf16Values>(q, a, b, n, out);
}

void dot_product_f32_bf16_avx512_128_pair(const float* q, const std::uint16_t* a,
                                          const std::uint16_t* b, float* out) {
  dot_128_pair<Bf16Values>(q, a, b, out);
}

float dot_product_avx512(const float* a, const float* b, std::size_t n) {
  return dot<F32Values>(a, b, n);
}

float dot_product_avx512_128(const float* a, const float* b, std::size_t) {
  return dot_128<F32Values>(a, b);
}

void dot_product_avx512_pair(const float* q, const float* a, const float* b, std::size_t n,
                             float* out) {
  dot_pair<F32Values>(q, a, b, n, out);
}

void dot_product_avx512_128_pair(const float* q, const float* a, const float* b, float* out) {
  dot_128_pair<F32Values>(q, a, b, out);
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
