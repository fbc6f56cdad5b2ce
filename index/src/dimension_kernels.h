#pragma once
// Distance kernels fixed to the common embedding dimensions 128, 256, 384, 512, 768 and
// 1536. Each reads exactly the first N elements of both arrays and requires AVX2 and FMA
// (cpu_features().avx2_fma()). Cosine kernels return 1 - dot / (|a| * |b|), or exactly 1.0
// when either root norm is below 1e-10f; Euclidean kernels return the root of the squared
// distance; dot-product kernels return the plain (not negated) dot product.
//
// Summation orders (see distance_levels.h for the terms), all 8 lanes and fused:
// - 128: cosine keeps one accumulator for each of a.b, a.a and b.b over blocks 0..15;
//   Euclidean and dot product one accumulator over every block; each 8-lane folded.
// - 768 and 1536 cosine: two accumulators per sum, one for the even and one for the odd
//   blocks; each sum is even + odd, then folded.
// - 768 Euclidean: one accumulator over every block, like 128.
// - Every other entry (256, 384 and 512 for all metrics, 768 dot product, 1536 Euclidean
//   and dot product) returns exactly what the level-dispatched kernel of the level in force
//   (simd_capability()) returns for N elements, the root taken for Euclidean. On an
//   AVX-512 machine these therefore run the 16-lane kernels.
// Thread safety: pure functions.

namespace brivak::index {

float cosine_distance_avx2_unrolled_128(const float* a, const float* b);
float l2_distance_avx2_unrolled_128(const float* a, const float* b);
float dot_product_avx2_unrolled_128(const float* a, const float* b);

float cosine_distance_avx2_unrolled_256(const float* a, const float* b);
float l2_distance_avx2_unrolled_256(const float* a, const float* b);
float dot_product_avx2_unrolled_256(const float* a, const float* b);

float cosine_distance_avx2_unrolled_384(const float* a, const float* b);
float l2_distance_avx2_unrolled_384(const float* a, const float* b);
float dot_product_avx2_unrolled_384(const float* a, const float* b);

float cosine_distance_avx2_unrolled_512(const float* a, const float* b);
float l2_distance_avx2_unrolled_512(const float* a, const float* b);
float dot_product_avx2_unrolled_512(const float* a, const float* b);

float cosine_distance_avx2_unrolled_768(const float* a, const float* b);
float l2_distance_avx2_unrolled_768(const float* a, const float* b);
float dot_product_avx2_unrolled_768(const float* a, const float* b);

float cosine_distance_avx2_unrolled_1536(const float* a, const float* b);
float l2_distance_avx2_unrolled_1536(const float* a, const float* b);
float dot_product_avx2_unrolled_1536(const float* a, const float* b);

}  // namespace brivak::index
