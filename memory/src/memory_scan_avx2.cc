// Built with -mavx2 and without FMA: a fused multiply-add rounds once where the portable
// loop rounds twice, so products and sums stay separate instructions.
#include <immintrin.h>

#include "memory/src/memory_scan.h"

namespace brivak::memory {
namespace {

// Transposes eight rows of eight floats: afterwards r[k] holds element k of each row, row j
// in lane j.
inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Adds q[i] * row_j[i] for i in [from, from + 8) to lane j of `acc`, in index order.
inline __m256 step8(__m256 acc, const float* q, const float* const* rows, size_t from) {
  __m256 r[8];
  for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(rows[j] + from);
  transpose8(r);
  for (int k = 0; k < 8; ++k) acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[from + k]), r[k]));
  return acc;
}

}  // namespace

void dot_rows_avx2(const float* q, size_t n, const float* const* rows, float* out) {
  static_assert(kScanRows == 16, "two groups of eight lanes");
  // Two independent groups of eight rows, so that each group's chain of additions overlaps
  // the other's.
  __m256 a = _mm256_setzero_ps();
  __m256 b = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a = step8(a, q, rows, i);
    b = step8(b, q, rows + 8, i);
  }
  for (; i < n; ++i) {
    const __m256 qi = _mm256_set1_ps(q[i]);
    const __m256 ra = _mm256_setr_ps(rows[0][i], rows[1][i], rows[2][i], rows[3][i], rows[4][i], rows[5][i],
                                     rows[6][i], rows[7][i]);
    const __m256 rb = _mm256_setr_ps(rows[8][i], rows[9][i], rows[10][i], rows[11][i], rows[12][i], rows[13][i],
                                     rows[14][i], rows[15][i]);
    a = _mm256_add_ps(a, _mm256_mul_ps(qi, ra));
    b = _mm256_add_ps(b, _mm256_mul_ps(qi, rb));
  }
  _mm256_storeu_ps(out, a);
  _mm256_storeu_ps(out + 8, b);
}

float approximate_dot_avx2(const float* q, const int8_t* codes, size_t n) {
  // Four independent sums, so that the additions of one do not wait for another's.
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i));
    const __m128i lo = _mm256_castsi256_si128(c);
    const __m128i hi = _mm256_extracti128_si256(c, 1);
    const __m256 parts[4] = {_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo)),
                             _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8))),
                             _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi)),
                             _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)))};
    for (int k = 0; k < 4; ++k) acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_loadu_ps(q + i + 8 * k), parts[k]));
  }
  for (; i + 8 <= n; i += 8) {
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i));
    acc[0] = _mm256_add_ps(acc[0], _mm256_mul_ps(_mm256_loadu_ps(q + i), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c))));
  }
  const __m256 a = _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3]));
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 h2 = _mm_add_ps(h, _mm_movehl_ps(h, h));
  float s = _mm_cvtss_f32(_mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1)));
  for (; i < n; ++i) s += q[i] * static_cast<float>(codes[i]);
  return s;
}

}  // namespace brivak::memory
