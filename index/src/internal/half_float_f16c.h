#pragma once
// F16C code behind half_float.h. The conversions (half_float_f16c.cc, built with -mf16c
// -mavx) require cpu_features().f16c; the kernels (half_float_avx2.cc, built with -mf16c
// -mavx2 -mfma) require cpu_features().f16c_avx2_fma(). Each reads exactly n elements of
// each array.

#include <cstddef>
#include <cstdint>

namespace brivak::index::internal {

void f32_to_f16_f16c(const float* in, std::uint16_t* out, std::size_t n);
void f16_to_f32_f16c(const std::uint16_t* in, float* out, std::size_t n);
float dot_product_f16_avx2(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);
float l2_squared_f16_avx2(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);
// bfloat16 widening with AVX2 (no F16C needed, but built in the same file); bits as
// bf16_to_f32.
void bf16_to_f32_avx2(const std::uint16_t* in, float* out, std::size_t n);
// Dot products of 32-bit floats with widened 16-bit words, in the order of dot_product_avx2:
// the same bits as widening b first and calling dot_product_avx2.
float dot_product_f32_f16_avx2(const float* a, const std::uint16_t* b, std::size_t n);
float dot_product_f32_bf16_avx2(const float* a, const std::uint16_t* b, std::size_t n);
// The same with n fixed at 128, fully unrolled: the bits of the general kernels at n = 128.
float dot_product_f32_f16_avx2_128(const float* a, const std::uint16_t* b);
float dot_product_f32_bf16_avx2_128(const float* a, const std::uint16_t* b);
// Two dot products of one query q with a and with b, computed together so that their
// chains overlap: out[0] and out[1] are the bits of the single kernels on (q, a) and (q, b).
// The _128 forms read 128 elements of each array, the others n; out holds two floats.
void dot_product_f32_f16_avx2_128_pair(const float* q, const std::uint16_t* a,
                                       const std::uint16_t* b, float* out);
void dot_product_f32_bf16_avx2_128_pair(const float* q, const std::uint16_t* a,
                                        const std::uint16_t* b, float* out);
void dot_product_f32_f16_avx2_pair(const float* q, const std::uint16_t* a,
                                   const std::uint16_t* b, std::size_t n, float* out);
void dot_product_f32_bf16_avx2_pair(const float* q, const std::uint16_t* a,
                                    const std::uint16_t* b, std::size_t n, float* out);

}  // namespace brivak::index::internal
