#pragma once
// The index's distance between two stored vectors (or a quantized query and a stored
// vector). For every metric a smaller distance means nearer: cosine gives 1 - cosine
// similarity, Euclidean the root of the squared distance, dot product the negated dot
// product. Not-a-number inputs propagate; nothing here reports an error.
// Thread safety: pure functions, except that mixed and BF16 pairs borrow the calling
// thread's decode buffers (decode_buffers.h): the caller must hold no lease on them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/src/distance_kernel.h"
#include "index/src/distance_levels.h"
#include "index/src/quantized_vector.h"

namespace brivak::index {

// The index's metric setting. Never renumber. Every value other than 0 and 1 measures as
// kDotProduct.
enum class DistanceMetric : std::uint8_t {
  kCosine = 0,
  kEuclidean = 1,
  kDotProduct = 2,
};

// Distance under `metric`; the first matching rule wins:
// 1. !pq_trained, kCosine and normalize_cosine: 1 - dot_product_quantized(a, b) (vectors of
//    such an index are stored at unit length; no norms are taken).
// 2. Both F32 of one length N, AVX2 and FMA in force (cpu_features()), N one of 128, 256,
//    384, 512, 768, 1536: the dimension kernel for N (dimension_kernels.h), the dot product
//    negated. N 1024 or 3072: cached_kernel()'s cosine distance or root of l2_squared, or
//    -dot_product_avx2 whatever the level.
// 3. kCosine: both F16: 1 - dot / (na * nb) from dot_product_f16 (exactly 1.0 when a root
//    norm is below 1e-10f); both F32: cached_kernel().cosine_distance; any other pair: both
//    widened into the decode buffers, then cached_kernel().cosine_distance.
//    kEuclidean: both F16: root of l2_squared_f16_avx2 when F16C, AVX2 and FMA are in
//    force, else the root of a portable sum from +0.0; both F32: root of
//    cached_kernel().l2_squared; any other pair: widened, then the same.
//    Other metrics: -dot_product_quantized(a, b).
float calculate_distance(DistanceMetric metric, bool normalize_cosine, bool pq_trained,
                         const QuantizedVector& a, const QuantizedVector& b);

// Distance from one dot product d = dot_product_quantized(a, b), for vectors already at
// unit length: kCosine 1 - d; kEuclidean sqrt(max(0, 2 - (d + d))), so a dot product a
// rounding step above 1 gives 0 rather than not-a-number (a not-a-number d still gives
// not-a-number); other metrics -d.
float calculate_distance_normalized(DistanceMetric metric, const QuantizedVector& a,
                                    const QuantizedVector& b);

// calculate_distance(metric, normalize_cosine, pq_trained, query, v) for one query against
// many vectors, with the rule, the processor level and the kernel chosen once, when the
// object is built, instead of on every call. Every call returns the same bits as
// calculate_distance would for the same pair: the kernels and summation orders are those
// of the rule, and a 16-bit query is widened once, exactly, instead of on every call. A
// vector of another form or length than the rule was chosen for takes the general path.
// The level in force is read once: build the object after any ScopedSimdLevel it is meant
// to see. `query` must outlive the object.
// Thread safety: calls may run on several threads at once; a call widening a 16-bit vector
// uses its own thread's buffer (never the decode buffers, so callers may hold a lease).
class QueryDistance {
 public:
  QueryDistance(DistanceMetric metric, bool normalize_cosine, bool pq_trained,
                const QuantizedVector& query);
  QueryDistance(const QueryDistance&) = delete;
  QueryDistance& operator=(const QueryDistance&) = delete;

  float operator()(const QuantizedVector& v) const { return fn_(*this, v); }

  // Measures from `query` from now on, with the rule and kernels chosen for the vector the
  // object was built for, which saves choosing them again for each of many queries.
  // Precondition: `query` has that vector's form and length. Words objects handed out
  // before measure from the old query: take them again.
  void retarget(const QuantizedVector& query);
  // Whether retarget(query) is allowed.
  bool retargets_to(const QuantizedVector& query) const {
    return query.precision() == query_->precision() && query.size() == n_;
  }

  // Whether f32() may be used: the rule chosen measures 32-bit vectors by their floats alone.
  bool f32_direct() const { return fn_ == &shortcut || fn_ == &dimension; }
  // The distance to a 32-bit vector of the query's length given by its floats: the bits of
  // operator() on that vector. Precondition: f32_direct().
  float f32(const float* v) const {
    if (fn_ == &shortcut) return 1.0f - dot_n_(q_, v, n_);
    const float d = dimension_fn_(q_, v);
    return negate_ ? -d : d;
  }

  // f32(a) and f32(b) into out[0] and out[1], the same bits; measured together where a
  // kernel for two vectors exists. Precondition: f32_direct().
  void f32_pair(const float* a, const float* b, float* out) const {
    if (pair_ != nullptr) {
      pair_(q_, a, b, n_, out);
      out[0] = 1.0f - out[0];
      out[1] = 1.0f - out[1];
      return;
    }
    out[0] = f32(a);
    out[1] = f32(b);
  }

  // The query's values as 32-bit floats (widened when stored in 16 bits).
  const float* query_f32() const { return q_; }

  // The distance to stored 16-bit vectors of one form and the query's length, given by
  // their words, where the rule measures them by one dot product of the query's floats with
  // the widened words: the bits of operator() on those vectors. Empty (false) where the
  // rule, form or processor has no such path. Valid while this object lives.
  class Words {
   public:
    explicit operator bool() const { return single_ != nullptr; }
    float operator()(const std::uint16_t* v) const { return 1.0f - single_(q_, v, n_); }
    // operator() of a and b into out[0] and out[1], measured together.
    void pair(const std::uint16_t* a, const std::uint16_t* b, float* out) const {
      pair_(q_, a, b, n_, out);
      out[0] = 1.0f - out[0];
      out[1] = 1.0f - out[1];
    }

   private:
    friend class QueryDistance;
    using Single = float (*)(const float*, const std::uint16_t*, std::size_t);
    using Pair = void (*)(const float*, const std::uint16_t*, const std::uint16_t*, std::size_t,
                          float*);
    Single single_ = nullptr;
    Pair pair_ = nullptr;
    const float* q_ = nullptr;
    std::size_t n_ = 0;
  };
  Words words(VectorPrecision stored) const;

 private:
  using Fn = float (*)(const QueryDistance&, const QuantizedVector&);
  static float general(const QueryDistance& self, const QuantizedVector& v);
  static float shortcut(const QueryDistance& self, const QuantizedVector& v);
  static float dimension(const QueryDistance& self, const QuantizedVector& v);
  // Level dot product of the query with v widened (the pair rule of two different forms or
  // of two bfloat16 vectors), over the first m elements.
  float dot_widened(const QuantizedVector& v, std::size_t m) const;

  Fn fn_ = &general;
  DistanceMetric metric_;
  bool normalize_cosine_;
  bool pq_trained_;
  const QuantizedVector* query_;
  const float* q_ = nullptr;  // the query's payload, or widened_
  std::size_t n_ = 0;
  LevelKernels::Fn dot_ = nullptr;
  LevelKernels::Fn dot_n_ = nullptr;  // dot_ for exactly n_ elements (a fixed-size copy)
  // The dot product of the query with two vectors at once, in dot_n_'s order, or null.
  void (*pair_)(const float*, const float*, const float*, std::size_t, float*) = nullptr;
  float (*dimension_fn_)(const float*, const float*) = nullptr;
  bool negate_ = false;
  bool f16_avx2_ = false;    // half-float kernels in the dot_product_avx2 order are in force
  bool fused_avx2_ = false;  // ... and the level's dot product is dot_product_avx2
  std::vector<float> widened_;
};

}  // namespace brivak::index
