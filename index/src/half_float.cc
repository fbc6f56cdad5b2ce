#include "index/src/half_float.h"

#include <algorithm>
#include <bit>

#include "index/src/internal/half_float_f16c.h"
#include "index/src/simd_capability.h"

namespace brivak::index {

std::uint16_t f32_to_f16(float value) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  std::uint32_t sign = (x >> 16) & 0x8000u;
  std::uint32_t ax = x & 0x7fffffffu;
  if (ax > 0x7f800000u) {  // not a number: quiet, top 10 fraction bits kept
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((ax >> 13) & 0x03ffu));
  }
  if (ax >= 0x477ff000u) {  // 65520 and up (infinity included) round to infinity
    return static_cast<std::uint16_t>(sign | 0x7c00u);
  }
  if (ax >= 0x38800000u) {  // 2^-14 and up: a normal half
    // Rebias the exponent (127 -> 15), then round the 13 dropped bits to nearest even; a
    // carry out of the fraction correctly steps the exponent.
    std::uint32_t m = ax - 0x38000000u;
    m += 0x0fffu + ((m >> 13) & 1u);
    return static_cast<std::uint16_t>(sign | (m >> 13));
  }
  if (ax < 0x33000000u) {  // below 2^-25 (or exactly half of the smallest half): zero
    return static_cast<std::uint16_t>(sign);
  }
  // A subnormal half: the value in units of 2^-24, rounded to nearest even. A round-up
  // from 0x3ff gives 0x400, the encoding of the smallest normal half.
  std::uint32_t exponent = ax >> 23;  // 102 ..= 112 here
  std::uint32_t mantissa = (ax & 0x007fffffu) | 0x00800000u;
  std::uint32_t shift = 126 - exponent;  // 14 ..= 24
  std::uint32_t q = mantissa >> shift;
  std::uint32_t rest = mantissa & ((1u << shift) - 1);
  std::uint32_t half_way = 1u << (shift - 1);
  if (rest > half_way || (rest == half_way && (q & 1u))) ++q;
  return static_cast<std::uint16_t>(sign | q);
}

float f16_to_f32(std::uint16_t half) {
  std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1fu;
  std::uint32_t mantissa = half & 0x03ffu;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
    if (mantissa != 0) bits |= 0x00400000u;  // a not-a-number comes out quiet
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal half: normalise
    std::uint32_t e = 113;
    while ((mantissa & 0x0400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mantissa & 0x03ffu) << 13);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t f32_to_bf16(float value) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  if ((x & 0x7fffffffu) > 0x7f800000u) {
    return static_cast<std::uint16_t>((x >> 16) | 0x0040u);
  }
  std::uint32_t r = x >> 16;
  // Round up when bit 15 is set and the result would not be a tie kept even: any of bits
  // 0..14 set (above half way) or bit 16 set (tie with an odd result).
  if ((x & 0x8000u) != 0 && (x & 0x17fffu) != 0) ++r;
  return static_cast<std::uint16_t>(r);
}

float bf16_to_f32(std::uint16_t word) {
  std::uint32_t h = word;
  if ((h & 0x7fffu) > 0x7f80u) h |= 0x0040u;
  return std::bit_cast<float>(h << 16);
}

void f32_to_f16_n(const float* in, std::uint16_t* out, std::size_t n) {
  if (cpu_features().f16c) {
    internal::f32_to_f16_f16c(in, out, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = f32_to_f16(in[i]);
}

void f16_to_f32_n(const std::uint16_t* in, float* out, std::size_t n) {
  if (cpu_features().f16c) {
    internal::f16_to_f32_f16c(in, out, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = f16_to_f32(in[i]);
}

void f32_to_bf16_n(const float* in, std::uint16_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = f32_to_bf16(in[i]);
}

void bf16_to_f32_n(const std::uint16_t* in, float* out, std::size_t n) {
  if (cpu_features().f16c_avx2_fma()) {
    internal::bf16_to_f32_avx2(in, out, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = bf16_to_f32(in[i]);
}

float dot_product_f16(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
  std::size_t n = std::min(a.size(), b.size());
  if (cpu_features().f16c_avx2_fma()) return internal::dot_product_f16_avx2(a.data(), b.data(), n);
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += f16_to_f32(a[i]) * f16_to_f32(b[i]);
  return s;
}

float l2_squared_f16_avx2(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
  return internal::l2_squared_f16_avx2(a.data(), b.data(), std::min(a.size(), b.size()));
}

}  // namespace brivak::index
