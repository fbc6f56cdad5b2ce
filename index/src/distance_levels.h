#pragma once
// The raw 32-bit float kernels of every processor level, over two arrays of n elements.
//
// Summation order (fixed: two kernels that add in different orders differ in the low bits,
// and the index orders its candidates by these bits):
// - block: `lanes` consecutive elements starting at a multiple of `lanes`.
// - fused step: acc = fma(x, y, acc), one rounding. Separate step: x*y rounded, then added.
// - squared distance: d = a[i] - b[i] is rounded before it is squared.
// - fold of 4 lanes: (l0 + l2) + (l1 + l3); of 8 lanes: l[i] += l[i + 4] for i < 4, then
//   the 4-lane fold; of 16 lanes: l[i] += l[i + 8] for i < 8, then the 8-lane fold.
// - tail: the elements after the last full block, added one at a time in index order to
//   the folded sum with separate steps.
// - SIMD accumulators start at +0.0; the portable sums start at -0.0.
//
// | kernel              | lanes | acc | main pass                                        |
// | *_portable          |   1   |  1  | separate steps in index order from -0.0          |
// | dot/l2 _sse41       |   4   |  1  | every block, separate steps                      |
// | dot/l2 _avx2        |   8   |  4  | groups of 4 blocks, block k into acc_k, fused;   |
// | dot_product_avx512  |  16   |  4  |   leftover 0-3 full blocks fused into acc_0;     |
// |                     |       |     |   combine (acc_2 + acc_3) + (acc_0 + acc_1)      |
// | l2_squared_avx512   |  16   |  1  | every block, fused                               |
//
// Preconditions: a and b each hold at least n elements (no kernel reads past n); a level's
// kernels run only where machine_supports(level). All kernels are pure and thread-safe.

#include <cstddef>
#include <cstdint>

namespace brivak::index {

float dot_product_portable(const float* a, const float* b, std::size_t n);
float l2_squared_portable(const float* a, const float* b, std::size_t n);

float dot_product_sse41(const float* a, const float* b, std::size_t n);
float l2_squared_sse41(const float* a, const float* b, std::size_t n);

float dot_product_avx2(const float* a, const float* b, std::size_t n);
float l2_squared_avx2(const float* a, const float* b, std::size_t n);
// dot_product_avx2 for n = 128 (the argument is ignored), bit for bit.
float dot_product_avx2_128(const float* a, const float* b, std::size_t n);
// out[0] = dot_product_avx2_128(q, a), out[1] = dot_product_avx2_128(q, b), bit for bit.
void dot_product_avx2_128_pair(const float* q, const float* a, const float* b, float* out);
// out[0] = dot_product_avx2(q, a, n), out[1] = dot_product_avx2(q, b, n), bit for bit.
void dot_product_avx2_pair(const float* q, const float* a, const float* b, std::size_t n,
                           float* out);

float dot_product_avx512(const float* a, const float* b, std::size_t n);
// dot_product_avx512 for n = 128 (the argument is ignored), bit for bit.
float dot_product_avx512_128(const float* a, const float* b, std::size_t n);
// out[0] = dot_product_avx512(q, a, n), out[1] = dot_product_avx512(q, b, n), bit for bit.
void dot_product_avx512_pair(const float* q, const float* a, const float* b, std::size_t n,
                             float* out);
// out[0] = dot_product_avx512_128(q, a), out[1] = dot_product_avx512_128(q, b), bit for bit.
void dot_product_avx512_128_pair(const float* q, const float* a, const float* b, float* out);
float l2_squared_avx512(const float* a, const float* b, std::size_t n);

// dot_product_avx512(q, w, n) where w is v's bfloat16 words widened by bf16_to_f32, bit for
// bit (NaN payloads included), without widening v first; v holds n words.
float dot_product_f32_bf16_avx512(const float* q, const std::uint16_t* v, std::size_t n);
// The same for n = 128.
float dot_product_f32_bf16_avx512_128(const float* q, const std::uint16_t* v);
// out[0] and out[1]: dot_product_f32_bf16_avx512 of q with a and with b, bit for bit.
void dot_product_f32_bf16_avx512_pair(const float* q, const std::uint16_t* a,
                                      const std::uint16_t* b, std::size_t n, float* out);
void dot_product_f32_bf16_avx512_128_pair(const float* q, const std::uint16_t* a,
                                          const std::uint16_t* b, float* out);

}  // namespace brivak::index
