#include "index/src/vector_distance.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "index/src/decode_buffers.h"
#include "index/src/dimension_kernels.h"
#include "index/src/distance_kernel.h"
#include "index/src/distance_levels.h"
#include "index/src/half_float.h"

namespace brivak::index {
namespace {

using F32Fn = float (*)(const float*, const float*);

struct DimensionRow {
  F32Fn cosine;
  F32Fn euclidean;
  F32Fn dot;  // plain dot product; negated by the caller
};

// Rule 2: the dimension-specialised path for two F32 vectors of length n. Returns false
// when n has no such path.
bool dimension_distance(DistanceMetric metric, std::span<const float> a,
                        std::span<const float> b, float* out) {
  const std::size_t n = a.size();
  DimensionRow row;
  switch (n) {
    case 128:
      row = {cosine_distance_avx2_unrolled_128, l2_distance_avx2_unrolled_128,
             dot_product_avx2_unrolled_128};
      break;
    case 256:
      row = {cosine_distance_avx2_unrolled_256, l2_distance_avx2_unrolled_256,
             dot_product_avx2_unrolled_256};
      break;
    case 384:
      row = {cosine_distance_avx2_unrolled_384, l2_distance_avx2_unrolled_384,
             dot_product_avx2_unrolled_384};
      break;
    case 512:
      row = {cosine_distance_avx2_unrolled_512, l2_distance_avx2_unrolled_512,
             dot_product_avx2_unrolled_512};
      break;
    case 768:
      row = {cosine_distance_avx2_unrolled_768, l2_distance_avx2_unrolled_768,
             dot_product_avx2_unrolled_768};
      break;
    case 1536:
      row = {cosine_distance_avx2_unrolled_1536, l2_distance_avx2_unrolled_1536,
             dot_product_avx2_unrolled_1536};
      break;
    case 1024:
    case 3072:
      switch (metric) {
        case DistanceMetric::kCosine:
          *out = cached_kernel().cosine_distance(a, b);
          return true;
        case DistanceMetric::kEuclidean:
          *out = std::sqrt(cached_kernel().l2_squared(a, b));
          return true;
        case DistanceMetric::kDotProduct:
          break;
      }
      *out = -dot_product_avx2(a.data(), b.data(), n);
      return true;
    default:
      return false;
  }
  switch (metric) {
    case DistanceMetric::kCosine:
      *out = row.cosine(a.data(), b.data());
      return true;
    case DistanceMetric::kEuclidean:
      *out = row.euclidean(a.data(), b.data());
      return true;
    case DistanceMetric::kDotProduct:
      break;
  }
  *out = -row.dot(a.data(), b.data());
  return true;
}

float f16_cosine(const QuantizedVector& a, const QuantizedVector& b) {
  float dot = dot_product_f16(a.words(), b.words());
  float na = std::sqrt(dot_product_f16(a.words(), a.words()));
  float nb = std::sqrt(dot_product_f16(b.words(), b.words()));
  if (nb < kCosineNormEpsilon || na < kCosineNormEpsilon) return 1.0f;
  return 1.0f - dot / (na * nb);
}

float f16_euclidean(const QuantizedVector& a, const QuantizedVector& b) {
  if (cpu_features().f16c_avx2_fma()) return std::sqrt(l2_squared_f16_avx2(a.words(), b.words()));
  std::span<const std::uint16_t> wa = a.words();
  std::span<const std::uint16_t> wb = b.words();
  const std::size_t n = std::min(wa.size(), wb.size());
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float d = f16_to_f32(wa[i]) - f16_to_f32(wb[i]);
    s += d * d;
  }
  return std::sqrt(s);
}

// Values other than 0 and 1 measure as the dot product.
DistanceMetric effective(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::kCosine:
    case DistanceMetric::kEuclidean:
      return metric;
    case DistanceMetric::kDotProduct:
      break;
  }
  return DistanceMetric::kDotProduct;
}

}  // namespace

float calculate_distance(DistanceMetric metric, bool normalize_cosine, bool pq_trained,
                         const QuantizedVector& a, const QuantizedVector& b) {
  metric = effective(metric);
  if (!pq_trained && metric == DistanceMetric::kCosine && normalize_cosine) {
    return 1.0f - dot_product_quantized(a, b);
  }
  const bool both_f32 =
      a.precision() == VectorPrecision::kF32 && b.precision() == VectorPrecision::kF32;
  const bool both_f16 =
      a.precision() == VectorPrecision::kF16 && b.precision() == VectorPrecision::kF16;
  // Dimension kernels read N elements of both arrays: only a pair of equal lengths takes
  // them.
  if (both_f32 && a.size() == b.size() && cpu_features().avx2_fma()) {
    float d;
    if (dimension_distance(metric, a.f32(), b.f32(), &d)) return d;
  }
  switch (metric) {
    case DistanceMetric::kCosine: {
      if (both_f16) return f16_cosine(a, b);
      if (both_f32) return cached_kernel().cosine_distance(a.f32(), b.f32());
      DecodeBuffers::Lease lease = DecodeBuffers::borrow();
      fill_f32(lease.first(), a);
      fill_f32(lease.second(), b);
      return cached_kernel().cosine_distance(lease.first(), lease.second());
    }
    case DistanceMetric::kEuclidean: {
      if (both_f16) return f16_euclidean(a, b);
      if (both_f32) return std::sqrt(cached_kernel().l2_squared(a.f32(), b.f32()));
      DecodeBuffers::Lease lease = DecodeBuffers::borrow();
      fill_f32(lease.first(), a);
      fill_f32(lease.second(), b);
      return std::sqrt(cached_kernel().l2_squared(lease.first(), lease.second()));
    }
    case DistanceMetric::kDotProduct:
      break;
  }
  return -dot_product_quantized(a, b);
}

float calculate_distance_normalized(DistanceMetric metric, const QuantizedVector& a,
                                    const QuantizedVector& b) {
  float d = dot_product_quantized(a, b);
  switch (effective(metric)) {
    case DistanceMetric::kCosine:
      return 1.0f - d;
    case DistanceMetric::kEuclidean: {
      float s = 2.0f - (d + d);
      if (s < 0.0f) s = 0.0f;  // a unit dot product may round above 1; NaN passes through
      return std::sqrt(s);
    }
    case DistanceMetric::kDotProduct:
      break;
  }
  return -d;
}

}  // namespace brivak::index
