/*
 * Measures the distance between two stored vectors, choosing a kernel by metric, storage form,
 * length and processor level. calculate_distance makes the choice on each call: first one minus
 * the dot product, then kernels dedicated to a length, then a route by storage form, with mixed
 * pairs widened into the thread's decode buffers. QueryDistance makes much of the same choice once
 * for a fixed query and keeps function pointers for later calls. The two sets of tests mirror each
 * other, so a change to the order in one needs the same change in the other. QueryDistance points
 * at its query, which must stay alive while it is used.
 */
#include "index/src/vector_distance.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "index/src/decode_buffers.h"
#include "index/src/dimension_kernels.h"
#include "index/src/distance_kernel.h"
#include "index/src/distance_levels.h"
#include "index/src/half_float.h"
#include "index/src/internal/half_float_f16c.h"

namespace brivak::index {
namespace {

using F32Fn = float (*)(const float*, const float*);

// The signatures carry no length: each kernel reads its fixed count from both pointers, so the
// caller must have checked both lengths first.
struct DimensionRow {
  F32Fn cosine;
  F32Fn euclidean;
  F32Fn dot;  // plain dot product; negated by the caller
};

// The kernels dedicated to length n, or null when n has none.
const DimensionRow* dimension_row(std::size_t n) {
  // The rows are static, so the returned pointer stays valid for the whole run.
  static constexpr DimensionRow k128{cosine_distance_avx2_unrolled_128,
                                     l2_distance_avx2_unrolled_128, dot_product_avx2_unrolled_128};
  static constexpr DimensionRow k256{cosine_distance_avx2_unrolled_256,
                                     l2_distance_avx2_unrolled_256, dot_product_avx2_unrolled_256};
  static constexpr DimensionRow k384{cosine_distance_avx2_unrolled_384,
                                     l2_distance_avx2_unrolled_384, dot_product_avx2_unrolled_384};
  static constexpr DimensionRow k512{cosine_distance_avx2_unrolled_512,
                                     l2_distance_avx2_unrolled_512, dot_product_avx2_unrolled_512};
  static constexpr DimensionRow k768{cosine_distance_avx2_unrolled_768,
                                     l2_distance_avx2_unrolled_768, dot_product_avx2_unrolled_768};
  static constexpr DimensionRow k1536{cosine_distance_avx2_unrolled_1536,
                                      l2_distance_avx2_unrolled_1536,
                                      dot_product_avx2_unrolled_1536};
  switch (n) {
    case 128: return &k128;
    case 256: return &k256;
    case 384: return &k384;
    case 512: return &k512;
    case 768: return &k768;
    case 1536: return &k1536;
    default: return nullptr;
  }
}

// The kernel of `row` for `metric` and whether its result is negated (the dot product).
F32Fn row_kernel(const DimensionRow& row, DistanceMetric metric, bool* negate) {
  *negate = false;
  switch (metric) {
    case DistanceMetric::kCosine:
      return row.cosine;
    case DistanceMetric::kEuclidean:
      return row.euclidean;
    case DistanceMetric::kDotProduct:
      break;
  }
  *negate = true;
  return row.dot;
}

// Rule 2: the dimension-specialised path for two F32 vectors of length n. Returns false
// when n has no such path.
bool dimension_distance(DistanceMetric metric, std::span<const float> a,
                        std::span<const float> b, float* out) {
  // The length is read from `a` alone. The caller has already checked that both lengths are equal
  // and that AVX2 and FMA are in force, and the kernels reached from here depend on both.
  const std::size_t n = a.size();
  if (const DimensionRow* row = dimension_row(n)) {
    bool negate;
    const float d = row_kernel(*row, metric, &negate)(a.data(), b.data());
    *out = negate ? -d : d;
    return true;
  }
  // 1024 and 3072 have no row, yet they still differ from the general route: their dot product
  // goes to dot_product_avx2 even when a higher level is in force, while cosine and Euclidean use
  // the cached kernel.
  if (n != 1024 && n != 3072) return false;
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
}

// Makes three passes: the dot product and one squared norm for each vector. For (3, 4) and (4, 3)
// the dot product is 24 and both norms are 5, so the result is 1 - 24/25, about 0.04. A norm under
// the epsilon gives 1 instead of a division by nearly zero. A NaN norm fails both comparisons and
// carries through to the result.
float f16_cosine(const QuantizedVector& a, const QuantizedVector& b) {
  float dot = dot_product_f16(a.words(), b.words());
  float na = std::sqrt(dot_product_f16(a.words(), a.words()));
  float nb = std::sqrt(dot_product_f16(b.words(), b.words()));
  if (nb < kCosineNormEpsilon || na < kCosineNormEpsilon) return 1.0f;
  return 1.0f - dot / (na * nb);
}

// The AVX2 kernel is used when F16C, AVX2 and FMA are all in force; otherwise a plain loop widens
// each pair and adds the squares in index order, up to the shorter length.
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
  // One minus the dot product equals the cosine distance only for unit-length vectors, so this
  // route relies on vectors that were scaled when stored: a dot product of 0.6 gives 0.4. With
  // pq_trained set, the full cosine below divides by the norms instead.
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
      // The lease lives inside this case, after the routes that need no widening. The routes that
      // call dot_product_quantized stay outside any lease, because that function borrows the same
      // buffers itself and requires that the thread holds none.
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
  // Negated so that a larger dot product sorts as a smaller distance. Pairs of any form end here,
  // since dot_product_quantized does its own widening.
  return -dot_product_quantized(a, b);
}

// Gets all three metrics from one dot product, which holds only when both vectors have unit
// length. The squared distance is then 1 + 1 - 2d: for d = 0.5 it is 1, and so is its root.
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

namespace {

// Room for one widened stored vector per thread; it keeps its capacity.
std::vector<float>& widen_buffer() {
  // Separate from the decode buffers, so widening here takes no lease. The next use on the same
  // thread overwrites the contents.
  thread_local std::vector<float> buffer;
  return buffer;
}

}  // namespace

QueryDistance::QueryDistance(DistanceMetric metric, bool normalize_cosine, bool pq_trained,
                             const QuantizedVector& query)
    : metric_(effective(metric)),
      normalize_cosine_(normalize_cosine),
      pq_trained_(pq_trained),
      query_(&query),
      n_(query.size()) {
  // The features and level are read once here. The kernels picked below stay in use even if the
  // level in force changes during the object's life.
  const CpuFeatures features = cpu_features();
  const SimdCapability level = simd_capability();
  dot_ = level_kernels(level).dot_product;
  // The 128-element copies of the level dot products add in the same order.
  dot_n_ = dot_;
  // dot_ stays the general kernel because shortcut() may pass it fewer than 128 elements when a
  // stored vector is shorter. Only dot_n_ takes the fixed-length copy.
  if (n_ == 128 && dot_ == &dot_product_avx2) dot_n_ = &dot_product_avx2_128;
  if (n_ == 128 && dot_ == &dot_product_avx512) dot_n_ = &dot_product_avx512_128;
  f16_avx2_ = features.f16c_avx2_fma();
  // Requires exactly kAvx2. At kAvx512 the level's dot product is another kernel, so the AVX2
  // kernels for stored words would not add in its order. Two half vectors are the exception and
  // need only f16_avx2_.
  fused_avx2_ = f16_avx2_ && level == SimdCapability::kAvx2;
  if (query.precision() == VectorPrecision::kF32) {
    q_ = query.f32().data();
  } else {
    fill_f32(widened_, query);
    q_ = widened_.data();
  }
  if (!pq_trained_ && metric_ == DistanceMetric::kCosine && normalize_cosine_) {
    fn_ = &shortcut;
    if (dot_n_ == &dot_product_avx2_128) {
      // The lambda drops the length argument so that the fixed-length kernel fits the pointer
      // type, and the unary plus turns it into a plain function pointer.
      pair_ = +[](const float* q, const float* a, const float* b, std::size_t, float* out) {
        dot_product_avx2_128_pair(q, a, b, out);
      };
    } else if (dot_n_ == &dot_product_avx2) {
      pair_ = &dot_product_avx2_pair;
    } else if (dot_n_ == &dot_product_avx512_128) {
      pair_ = +[](const float* q, const float* a, const float* b, std::size_t, float* out) {
        dot_product_avx512_128_pair(q, a, b, out);
      };
    } else if (dot_n_ == &dot_product_avx512) {
      pair_ = &dot_product_avx512_pair;
    }
    // Returning here keeps the shortcut ahead of the dimension kernels, as in calculate_distance,
    // even for a length such as 768 that has a row.
    return;
  }
  // A query in another form never takes a dimension kernel in calculate_distance, so it must not
  // take one here, although its widened values would fit.
  if (query.precision() == VectorPrecision::kF32 && features.avx2_fma()) {
    if (const DimensionRow* row = dimension_row(n_)) {
      dimension_fn_ = row_kernel(*row, metric_, &negate_);
      fn_ = &dimension;
    }
  }
}

// Replaces the query but keeps the length and the kernels chosen at construction, so the new query
// needs the same length and form as the first. q_ is read again after the fill because the buffer
// may have moved while growing.
void QueryDistance::retarget(const QuantizedVector& query) {
  query_ = &query;
  if (query.precision() == VectorPrecision::kF32) {
    q_ = query.f32().data();
  } else {
    fill_f32(widened_, query);
    q_ = widened_.data();
  }
}

// Gives callers that hold raw words the kernels that shortcut() would reach, or a default Words
// when there is no such kernel. Each choice here must match shortcut() and dot_widened(), or the
// same pair would measure differently by route.
QueryDistance::Words QueryDistance::words(VectorPrecision stored) const {
  Words w;
  if (fn_ != &shortcut) return w;
  // The kernels shortcut() reaches for these forms: bfloat16 words where the level's dot
  // product is dot_product_avx512; float16 words against a float16 query whenever F16C, AVX2
  // and FMA are in force; otherwise (bfloat16, or another query form) only where the level's
  // dot product is dot_product_avx2.
  if (stored == VectorPrecision::kF32) return w;
  // Taken at the time of the call, so Words obtained before a retarget() still refer to the
  // earlier query.
  w.q_ = q_;
  w.n_ = n_;
  // Bfloat16 words where the level's dot product is dot_product_avx512: its order, widened
  // in registers.
  if (stored == VectorPrecision::kBF16 && dot_ == &dot_product_avx512) {
    if (n_ == 128) {
      w.single_ = +[](const float* q, const std::uint16_t* v, std::size_t) {
        return dot_product_f32_bf16_avx512_128(q, v);
      };
      w.pair_ = +[](const float* q, const std::uint16_t* a, const std::uint16_t* b, std::size_t,
                    float* out) { dot_product_f32_bf16_avx512_128_pair(q, a, b, out); };
      return w;
    }
    w.single_ = &dot_product_f32_bf16_avx512;
    w.pair_ = &dot_product_f32_bf16_avx512_pair;
    return w;
  }
  const bool both_f16 = stored == VectorPrecision::kF16 &&
                        query_->precision() == VectorPrecision::kF16;
  // At kAvx512 with F16C, a half query with half words passes this test, but a 32-bit query with
  // half words does not, since shortcut() widens that pair for the level's kernel. A fresh Words
  // is returned because w already has its query and length set.
  if (!(both_f16 ? f16_avx2_ : fused_avx2_)) return Words();
  const bool f16 = stored == VectorPrecision::kF16;
  if (n_ == 128) {
    // The 128-element forms add in the general kernels' order.
    w.single_ = f16 ? +[](const float* q, const std::uint16_t* v, std::size_t) {
      return internal::dot_product_f32_f16_avx2_128(q, v);
    } : +[](const float* q, const std::uint16_t* v, std::size_t) {
      return internal::dot_product_f32_bf16_avx2_128(q, v);
    };
    w.pair_ = f16 ? +[](const float* q, const std::uint16_t* a, const std::uint16_t* b,
                       std::size_t, float* out) {
      internal::dot_product_f32_f16_avx2_128_pair(q, a, b, out);
    } : +[](const float* q, const std::uint16_t* a, const std::uint16_t* b, std::size_t,
           float* out) { internal::dot_product_f32_bf16_avx2_128_pair(q, a, b, out); };
    return w;
  }
  w.single_ = f16 ? &internal::dot_product_f32_f16_avx2 : &internal::dot_product_f32_bf16_avx2;
  w.pair_ = f16 ? &internal::dot_product_f32_f16_avx2_pair : &internal::dot_product_f32_bf16_avx2_pair;
  return w;
}

// Starts from the stored query itself, not from q_, and makes the full choice again on each call.
float QueryDistance::general(const QueryDistance& self, const QuantizedVector& v) {
  return calculate_distance(self.metric_, self.normalize_cosine_, self.pq_trained_, *self.query_,
                            v);
}

// Expects half or bfloat16 words, since whatever is not bfloat16 is read as half, and m must not
// exceed either length. For example, half words at kAvx512 match neither direct route, so they are
// widened into the thread's buffer and passed to dot_.
float QueryDistance::dot_widened(const QuantizedVector& v, std::size_t m) const {
  if (fused_avx2_) {
    if (v.precision() == VectorPrecision::kBF16) {
      return internal::dot_product_f32_bf16_avx2(q_, v.words().data(), m);
    }
    return internal::dot_product_f32_f16_avx2(q_, v.words().data(), m);
  }
  if (v.precision() == VectorPrecision::kBF16 && dot_ == &dot_product_avx512) {
    return dot_product_f32_bf16_avx512(q_, v.words().data(), m);
  }
  std::vector<float>& buffer = widen_buffer();
  fill_f32(buffer, v);
  return dot_(q_, buffer.data(), m);
}

float QueryDistance::shortcut(const QueryDistance& self, const QuantizedVector& v) {
  // Vectors of unequal length are measured over their common prefix, which keeps the kernels
  // inside both payloads.
  const std::size_t m = std::min(self.n_, v.size());
  // Two 32-bit vectors, or a widened query with a 32-bit vector: the level's kernel.
  if (v.precision() == VectorPrecision::kF32) return 1.0f - self.dot_(self.q_, v.f32().data(), m);
  if (v.precision() == VectorPrecision::kF16 &&
      self.query_->precision() == VectorPrecision::kF16) {
    // dot_product_f16: the dot_product_avx2 order, or the portable sum from +0.0.
    if (self.f16_avx2_) {
      return 1.0f - internal::dot_product_f32_f16_avx2(self.q_, v.words().data(), m);
    }
    const std::uint16_t* w = v.words().data();
    float s = 0.0f;
    // q_ already holds the half query widened, so only the stored word is converted in the loop.
    for (std::size_t i = 0; i < m; ++i) s += self.q_[i] * f16_to_f32(w[i]);
    return 1.0f - s;
  }
  return 1.0f - self.dot_widened(v, m);
}

float QueryDistance::dimension(const QueryDistance& self, const QuantizedVector& v) {
  // The kernel reads exactly n_ floats from the stored vector, so any other form or length goes to
  // the general route.
  if (v.precision() != VectorPrecision::kF32 || v.size() != self.n_) return general(self, v);
  const float d = self.dimension_fn_(self.q_, v.f32().data());
  return self.negate_ ? -d : d;
}

}  // namespace brivak::index
