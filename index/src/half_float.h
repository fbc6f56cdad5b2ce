#pragma once
// Conversions between 32-bit floats and the two 16-bit storage forms, and the kernels that
// work on half floats directly.
//
// - float -> half: IEEE round to nearest, ties to even. Magnitudes from 65520 up become
//   infinity, magnitudes whose nearest half is zero become zero, both keeping the sign. A
//   not-a-number becomes the quiet not-a-number with the same sign and the top 10 fraction
//   bits of the float (quiet bit 0x0200 set).
// - half -> float: exact; a not-a-number gets the quiet bit set and keeps its payload.
// - float bits x -> bfloat16: not-a-number (|x| > 0x7f800000): (x >> 16) | 0x0040;
//   otherwise x >> 16 rounded to nearest, ties to even (so the largest finite floats
//   become infinity).
// - bfloat16 h -> float: h << 16, after setting bit 0x0040 of a not-a-number.
// The bulk forms use the processor's F16C instructions when cpu_features().f16c (bfloat16
// widening: AVX2, when cpu_features().f16c_avx2_fma()); the portable code gives identical
// bits.
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <span>

namespace brivak::index {

std::uint16_t f32_to_f16(float value);
float f16_to_f32(std::uint16_t half);
std::uint16_t f32_to_bf16(float value);
float bf16_to_f32(std::uint16_t word);

// Convert n elements; `out` holds at least n.
void f32_to_f16_n(const float* in, std::uint16_t* out, std::size_t n);
void f16_to_f32_n(const std::uint16_t* in, float* out, std::size_t n);
void f32_to_bf16_n(const float* in, std::uint16_t* out, std::size_t n);
void bf16_to_f32_n(const std::uint16_t* in, float* out, std::size_t n);

// Sum of widen(a[i]) * widen(b[i]) over the shorter length. With F16C, AVX2 and FMA in
// force: the order of dot_product_avx2 over the widened values; otherwise a portable sum
// from +0.0 with separate steps.
float dot_product_f16(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b);

// Sum of (widen(a[i]) - widen(b[i]))^2 over the shorter length, in the order of
// l2_squared_avx2. Precondition: cpu_features().f16c_avx2_fma().
float l2_squared_f16_avx2(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b);

}  // namespace brivak::index
