#pragma once
// ProductQuantizationCodebook: `segments` sub-vector positions with 2^bits centroids each,
// found by k-means; a vector is reduced to one centroid number (a byte) per segment, and the
// distance from a 32-bit query to a vector is read from a per-query table of partial squared
// distances. All sums run in element order with every difference and square rounded, so a
// codebook trained on the same vectors is the same bit for bit.
// Thread safety: immutable once trained; share it freely.

#include <cstdint>
#include <span>
#include <vector>

#include "index/src/hnsw_error.h"

namespace brivak::index {

class ProductQuantizationCodebook {
 public:
  static constexpr std::uint64_t kMinTrainingVectors = 1000;
  static constexpr int kMaxIterations = 50;

  // k-means per segment over `vectors` (all of the first vector's length). Errors: fewer than
  // 1000 vectors; 0 segments or more than 8 bits (codes are single bytes); a dimension that
  // the segments do not divide; fewer vectors than 2^bits clusters.
  static HnswResult<ProductQuantizationCodebook> train(
      const std::vector<std::vector<float>>& vectors, std::uint64_t segments,
      std::uint64_t bits);

  // The nearest centroid of each segment of `v` (at least segments * segment_dim floats).
  std::vector<std::uint8_t> encode(std::span<const float> v) const;

  // Distance from `a` to the encoding of `b` under `metric` (0 cosine, 1 euclidean, other
  // values dot product), on the scale of the exact distances; smaller is nearer.
  float distance(std::uint8_t metric, std::span<const float> a, std::span<const float> b) const;

  std::uint64_t segments() const { return segments_; }
  std::uint64_t bits() const { return bits_; }
  std::uint64_t segment_dim() const { return segment_dim_; }
  std::uint64_t centroid_count() const { return std::uint64_t{1} << bits_; }
  // Centroid c of segment s: segment_dim floats.
  std::span<const float> centroid(std::uint64_t s, std::uint64_t c) const {
    return {centroids_.data() + (s * centroid_count() + c) * segment_dim_, segment_dim_};
  }

 private:
  ProductQuantizationCodebook(std::uint64_t segments, std::uint64_t bits,
                              std::uint64_t segment_dim)
      : segments_(segments), bits_(bits), segment_dim_(segment_dim) {}

  std::uint64_t segments_;
  std::uint64_t bits_;
  std::uint64_t segment_dim_;
  std::vector<float> centroids_;  // [segment][centroid][element]
};

}  // namespace brivak::index
