/*
 * Learns a codebook by k-means and uses it to estimate distances. Training first rejects unusable
 * settings, then handles the segments one after another, alternating a parallel assignment pass
 * with a sequential averaging pass. Encoding uses the same nearest-centroid search as training, so
 * both break ties alike. Distance encodes only its second vector, sums the squared distances from
 * the first to the chosen centroids, and converts that sum to the requested metric.
 */
#include "index/src/hnsw_product_quantization.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace brivak::index {
namespace {

// Squared distance summed from +0.0 in element order, each difference and square rounded.
float squared_distance(const float* x, const float* c, std::uint64_t n) {
  float s = 0.0f;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float d = x[i] - c[i];
    const float sq = d * d;
    s = s + sq;
  }
  return s;
}

// Nearest of `k` centroids stored back to back: strict improvement over +infinity, so ties
// keep the lowest number and a NaN distance never wins.
std::uint32_t nearest_centroid(const float* x, const float* centroids, std::uint64_t k,
                               std::uint64_t dim) {
  float best = std::numeric_limits<float>::infinity();
  std::uint32_t best_c = 0;
  for (std::uint64_t c = 0; c < k; ++c) {
    const float d = squared_distance(x, centroids + c * dim, dim);
    if (d < best) {
      best = d;
      best_c = static_cast<std::uint32_t>(c);
    }
  }
  return best_c;
}

float squared_norm(std::span<const float> v) {
  // -0.0 is the exact identity of float addition: adding it changes no value, not even the sign of
  // a zero.
  float s = -0.0f;
  for (float x : v) {
    const float sq = x * x;
    s = s + sq;
  }
  return s;
}

}  // namespace

HnswResult<ProductQuantizationCodebook> ProductQuantizationCodebook::train(
    const std::vector<std::vector<float>>& vectors, std::uint64_t segments, std::uint64_t bits) {
  const std::uint64_t n = vectors.size();
  if (n < kMinTrainingVectors) {
    return make_err(HnswError{HnswErrorKind::kInsufficientTrainingVectors, n, 0});
  }
  if (segments == 0) {
    return make_err(HnswError{HnswErrorKind::kInvalidCodebookSettings, segments, bits});
  }
  const std::uint64_t dim = vectors.front().size();
  if (dim % segments != 0) {
    return make_err(HnswError{HnswErrorKind::kDimensionNotDivisible, dim, segments});
  }
  for (const auto& v : vectors) {
    if (v.size() != dim) {
      return make_err(HnswError{HnswErrorKind::kVectorDimensionMismatch, dim, v.size()});
    }
  }
  // Shifting by 64 or more is undefined, so such widths skip this test and fall to the byte limit
  // below. With 1000 vectors, 10 bits fail here (1024 clusters), while 9 bits pass (512) and are
  // refused by that limit.
  if (bits < 64 && n < (std::uint64_t{1} << bits)) {
    return make_err(HnswError{HnswErrorKind::kNotEnoughDataPoints, n, std::uint64_t{1} << bits});
  }
  // Codes are single bytes.
  if (bits > 8) {
    return make_err(HnswError{HnswErrorKind::kInvalidCodebookSettings, segments, bits});
  }
  const std::uint64_t segment_dim = dim / segments;
  const std::uint64_t k = std::uint64_t{1} << bits;

  ProductQuantizationCodebook book(segments, bits, segment_dim);
  book.centroids_.assign(segments * k * segment_dim, 0.0f);
  std::vector<float> points(n * segment_dim);
  std::vector<std::uint32_t> assignment(n);
  std::vector<std::uint32_t> counts(k);

  for (std::uint64_t s = 0; s < segments; ++s) {
    for (std::uint64_t i = 0; i < n; ++i) {
      std::copy_n(vectors[i].data() + s * segment_dim, segment_dim,
                  points.data() + i * segment_dim);
    }
    float* centroids = book.centroids_.data() + s * k * segment_dim;
    for (std::uint64_t c = 0; c < k; ++c) {
      // Spreads the starting centroids evenly over the input order: with n = 1000 and k = 256, c =
      // 1 takes point 3 and c = 255 takes point 996. Since n >= k, no point is picked twice.
      const std::uint64_t p = c * n / k;
      std::copy_n(points.data() + p * segment_dim, segment_dim, centroids + c * segment_dim);
    }
    // Numbers left from the previous segment would make the first pass's change test meaningless.
    std::fill(assignment.begin(), assignment.end(), 0);
    for (int iter = 0; iter < kMaxIterations; ++iter) {
      // Each point's assignment is independent of the others, so the parallel pass gives the
      // same centroids as a sequential one. Isolated: the caller may hold the insert lock.
      std::atomic<bool> changed{false};
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 256), [&](const auto& r) {
          bool local = false;
          for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
            const std::uint32_t c =
                nearest_centroid(points.data() + i * segment_dim, centroids, k, segment_dim);
            if (c != assignment[i]) {
              assignment[i] = c;
              local = true;
            }
          }
          if (local) changed.store(true, std::memory_order_relaxed);
        });
      });
      if (!changed.load()) break;
      // The old centroids are not needed once the assignment is fixed, so their storage becomes
      // the accumulator for the new sums.
      std::fill(counts.begin(), counts.end(), 0);
      std::fill(centroids, centroids + k * segment_dim, 0.0f);
      // Kept sequential: float addition depends on order, and a parallel sum could round
      // differently from run to run.
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t c = assignment[i];
        ++counts[c];
        float* dst = centroids + c * segment_dim;
        const float* src = points.data() + i * segment_dim;
        for (std::uint64_t e = 0; e < segment_dim; ++e) dst[e] = dst[e] + src[e];
      }
      for (std::uint64_t c = 0; c < k; ++c) {
        // An empty cluster keeps the zero vector from the fill above; 0 / 0 would make its
        // coordinates NaN.
        if (counts[c] == 0) continue;
        const float count = static_cast<float>(counts[c]);
        float* dst = centroids + c * segment_dim;
        for (std::uint64_t e = 0; e < segment_dim; ++e) dst[e] = dst[e] / count;
      }
    }
  }
  return book;
}

// Does not check the length of `v`; `distance` does so before calling. Training caps bits at 8, so
// k is at most 256 and the cast to a byte loses nothing.
std::vector<std::uint8_t> ProductQuantizationCodebook::encode(std::span<const float> v) const {
  const std::uint64_t k = centroid_count();
  std::vector<std::uint8_t> codes(segments_);
  for (std::uint64_t s = 0; s < segments_; ++s) {
    codes[s] = static_cast<std::uint8_t>(
        nearest_centroid(v.data() + s * segment_dim_,
                         centroids_.data() + s * k * segment_dim_, k, segment_dim_));
  }
  return codes;
}

float ProductQuantizationCodebook::distance(std::uint8_t metric, std::span<const float> a,
                                            std::span<const float> b) const {
  const std::uint64_t needed = segments_ * segment_dim_;
  if (a.size() < needed || b.size() < needed) return std::numeric_limits<float>::quiet_NaN();
  // Only b is quantized while a keeps its full values, so swapping the arguments can change the
  // result.
  const std::vector<std::uint8_t> codes = encode(b);
  float t = 0.0f;
  for (std::uint64_t s = 0; s < segments_; ++s) {
    // Only the table entry of b's code is read, so only it is computed.
    const float part = squared_distance(a.data() + s * segment_dim_,
                                        centroid(s, codes[s]).data(), segment_dim_);
    t = t + part;
  }
  if (metric == 1) return std::sqrt(t);
  const float sa = squared_norm(a);
  const float sb = squared_norm(b);
  // The codebook estimates |a - b|^2; the dot product follows from the two norms.
  const float dot = (sa + sb - t) * 0.5f;
  // With a = b = (3, 4) and that point itself a centroid, t = 0 and sa = sb = 25, so dot = 25:
  // cosine gives 1 - 25 / 25 = 0 and dot product gives -25.
  if (metric == 0) {
    const float na = std::sqrt(sa);
    const float nb = std::sqrt(sb);
    if (na < 1e-10f || nb < 1e-10f) return 1.0f;
    return 1.0f - dot / (na * nb);
  }
  return -dot;
}

}  // namespace brivak::index
