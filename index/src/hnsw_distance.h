#pragma once
// The graph code's access to the distance kernels and stored vectors, in one place.
// Thread safety: all functions are pure or use the calling thread's decode buffers.

#include <cstddef>
#include <cstdint>
#include <span>

#include "index/src/distance_kernel.h"
#include "index/src/quantized_vector.h"
#include "index/src/vector_distance.h"

namespace brivak::index::hnsw_kernels {

// Dispatched dot product and squared Euclidean distance over n floats.
inline float dot(const float* a, const float* b, std::size_t n) {
  return cached_kernel().dot_product({a, n}, {b, n});
}
inline float l2_squared(const float* a, const float* b, std::size_t n) {
  return cached_kernel().l2_squared({a, n}, {b, n});
}

// The index's distance between two stored vectors (smaller is nearer).
inline float distance(std::uint8_t metric, bool normalize_cosine, bool pq_trained,
                      const QuantizedVector& a, const QuantizedVector& b) {
  return calculate_distance(static_cast<DistanceMetric>(metric), normalize_cosine, pq_trained,
                            a, b);
}

// Distance from one dot product, for unit-length vectors.
inline float distance_normalized(std::uint8_t metric, const QuantizedVector& a,
                                 const QuantizedVector& b) {
  return calculate_distance_normalized(static_cast<DistanceMetric>(metric), a, b);
}

// The float payload of a 32-bit vector, or null for the 16-bit forms.
inline const float* f32_data(const QuantizedVector& v) {
  return v.precision() == VectorPrecision::kF32 ? v.f32().data() : nullptr;
}

}  // namespace brivak::index::hnsw_kernels
