/*
 * Checks distances by their exact bits rather than within a tolerance: float sums change with the
 * order of the additions, so equal bits also show which kernel and order served a pair. The tests
 * build on each other: dimension kernels are held to models and to the level's kernels,
 * calculate_distance to those kernels or to small hand-worked results, and QueryDistance to
 * calculate_distance. Where a test walks processor levels, a ScopedSimdLevel stays alive while
 * both sides are measured, since the level in force takes part in choosing the kernel.
 */
#include "index/src/vector_distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "index/src/dimension_kernels.h"
#include "index/src/distance_kernel.h"
#include "index/src/distance_levels.h"
#include "index/src/half_float.h"
#include "index/src/internal/kernel_test_support.h"
#include "index/src/internal/sum_scheme_model.h"

namespace brivak::index {
namespace {

using internal::model_cosine;
using internal::model_sum;
using internal::same_float;
using internal::spread_values;
using internal::Term;

constexpr auto kCos = DistanceMetric::kCosine;
constexpr auto kL2 = DistanceMetric::kEuclidean;
constexpr auto kDot = DistanceMetric::kDotProduct;

// Gives the values as stored, after any narrowing to 16 bits, so that a float kernel can be run on
// the same inputs the widening path measures.
std::vector<float> widened(const QuantizedVector& v) {
  std::vector<float> out;
  fill_f32(out, v);
  return out;
}

// Asks what the processor has, not which level is in force, because the tests call the AVX2
// kernels directly.
bool has_avx2_fma() { return detected_cpu_features().avx2_fma(); }

TEST(DimensionKernels, DedicatedKernelsAddInTheirOwnOrder) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  using F = float (*)(const float*, const float*);
  struct Case {
    std::string name;
    std::size_t n;
    F kernel;
    // Computes the expected result in the kernel's own summation order. A plain left-to-right loop
    // would round differently and fail the bit comparison.
    float (*model)(const float*, const float*, std::size_t);
  };
  const std::vector<Case> cases = {
      {"cosine 128 (three single accumulators)", 128, cosine_distance_avx2_unrolled_128,
       [](const float* a, const float* b, std::size_t n) {
         return model_cosine(internal::kSingle8Scheme, a, b, n);
       }},
      {"cosine 768 (even/odd pairs)", 768, cosine_distance_avx2_unrolled_768,
       [](const float* a, const float* b, std::size_t n) {
         return model_cosine(internal::kPaired8Scheme, a, b, n);
       }},
      {"cosine 1536 (even/odd pairs)", 1536, cosine_distance_avx2_unrolled_1536,
       [](const float* a, const float* b, std::size_t n) {
         return model_cosine(internal::kPaired8Scheme, a, b, n);
       }},
      {"euclidean 128", 128, l2_distance_avx2_unrolled_128,
       [](const float* a, const float* b, std::size_t n) {
         // The model returns the squared distance while the kernel returns the distance, so the
         // root is taken here.
         return std::sqrt(model_sum(internal::kSingle8Scheme, Term::kSquaredDifference, a, b, n));
       }},
      {"euclidean 768", 768, l2_distance_avx2_unrolled_768,
       [](const float* a, const float* b, std::size_t n) {
         return std::sqrt(model_sum(internal::kSingle8Scheme, Term::kSquaredDifference, a, b, n));
       }},
      {"dot 128", 128, dot_product_avx2_unrolled_128,
       [](const float* a, const float* b, std::size_t n) {
         return model_sum(internal::kSingle8Scheme, Term::kProduct, a, b, n);
       }},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : cases) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
      // The second seed is offset by 50 so that the two sides differ. With equal sides the dot
      // product and both norms would be the same sum, and a kernel that mixed them up could still
      // pass.
      std::vector<float> a = spread_values(c.n, seed), b = spread_values(c.n, seed + 50);
      // The kernels take no length, so reading beyond n would go unnoticed in an ordinary vector.
      internal::GuardedArray<float> ga(a), gb(b);  // exactly n elements readable
      EXPECT_TRUE(same_float(c.kernel(ga.data(), gb.data()), c.model(a.data(), b.data(), c.n)));
      // Index n - 3 lies in the last block of eight, for example 125 in the block 120 to 127 when
      // n is 128. A kernel that left out its final block would return a number here.
      a[c.n - 3] = nan;
      EXPECT_TRUE(std::isnan(c.kernel(a.data(), b.data())));
    }
  }
  // Cosine with an all-zero side is exactly 1, even against a NaN.
  for (std::size_t n : {128, 768, 1536}) {
    // The products 0 * NaN make the dot product NaN, and so is the norm of v. A result of exactly
    // 1 therefore requires the zero norm of the other side to decide before any division.
    std::vector<float> zero(n, 0.0f), v = spread_values(n, 9);
    v[7] = nan;
    F cosine = n == 128 ? cosine_distance_avx2_unrolled_128
                        : n == 768 ? cosine_distance_avx2_unrolled_768
                                   : cosine_distance_avx2_unrolled_1536;
    EXPECT_EQ(cosine(zero.data(), v.data()), 1.0f) << n;
    EXPECT_EQ(cosine(zero.data(), zero.data()), 1.0f) << n;
  }
}

// These entries have no summation order of their own to model: each must match the general kernel
// of the level in force. The null fields at 768 and 1536 mark metrics that do have their own
// order.
TEST(DimensionKernels, OtherEntriesReturnTheLevelKernelsBits) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  using F = float (*)(const float*, const float*);
  struct Row {
    std::size_t n;
    F cosine, euclidean, dot;  // null: a dedicated kernel, tested above
  };
  const Row rows[] = {
      {256, cosine_distance_avx2_unrolled_256, l2_distance_avx2_unrolled_256,
       dot_product_avx2_unrolled_256},
      {384, cosine_distance_avx2_unrolled_384, l2_distance_avx2_unrolled_384,
       dot_product_avx2_unrolled_384},
      {512, cosine_distance_avx2_unrolled_512, l2_distance_avx2_unrolled_512,
       dot_product_avx2_unrolled_512},
      {768, nullptr, nullptr, dot_product_avx2_unrolled_768},
      {1536, nullptr, l2_distance_avx2_unrolled_1536, dot_product_avx2_unrolled_1536},
  };
  for (SimdCapability level : {SimdCapability::kAvx2, SimdCapability::kAvx512}) {
    if (!machine_supports(level)) continue;
    // The entries receive only two pointers, so they can learn the level only from the one in
    // force. It is forced to the level that k is built for, so that both sides use the same
    // kernel.
    ScopedSimdLevel forced(level);
    DistanceKernel k(level);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(internal::level_name(level)) + " n=" + std::to_string(r.n));
      std::vector<float> a = spread_values(r.n, 71), b = spread_values(r.n, 72);
      if (r.cosine) {
        EXPECT_TRUE(same_float(r.cosine(a.data(), b.data()), k.cosine_distance(a, b)));
      }
      if (r.euclidean) {
        // The level kernel stops at the squared sum, whereas the dimension entry returns its root.
        EXPECT_TRUE(same_float(r.euclidean(a.data(), b.data()), std::sqrt(k.l2_squared(a, b))));
      }
      // Needs no null check because every row names a dot product entry.
      EXPECT_TRUE(same_float(r.dot(a.data(), b.data()), k.dot_product(a, b)));
    }
  }
}

TEST(CalculateDistance, SmallerIsNearerForEveryMetric) {
  struct Case {
    std::string name;
    DistanceMetric metric;
    std::vector<float> a, b;
    float expected;
  };
  // The inputs are small integers that all three storage forms hold exactly, so one expected value
  // serves them all. For {0, 0} and {3, 4} the squares add up to 9 + 16 = 25, root 5; for {1, 2}
  // and {3, 4} the dot product is 3 + 8 = 11, returned as -11 so that a larger product counts as
  // nearer.
  const std::vector<Case> cases = {
      {"euclidean takes the root", kL2, {0, 0}, {3, 4}, 5.0f},
      {"dot product is negated", kDot, {1, 2}, {3, 4}, -11.0f},
      {"metric 7 measures as dot product", static_cast<DistanceMetric>(7), {1, 2}, {3, 4},
       -11.0f},
      {"cosine of parallel vectors", kCos, {1, 0}, {2, 0}, 0.0f},
      {"cosine of orthogonal vectors", kCos, {1, 0}, {0, 5}, 1.0f},
      {"cosine with a zero vector", kCos, {0, 0}, {1, 1}, 1.0f},
  };
  for (const Case& c : cases) {
    // The codes stand for F32, F16 and BF16 in that order, and both sides share one form here.
    // Pairs of different forms are measured in later tests.
    for (std::uint8_t precision : {0, 1, 2}) {
      SCOPED_TRACE(c.name + " precision " + std::to_string(precision));
      QuantizedVector a = QuantizedVector::from_f32(c.a, precision);
      QuantizedVector b = QuantizedVector::from_f32(c.b, precision);
      EXPECT_EQ(calculate_distance(c.metric, false, false, a, b), c.expected);
    }
  }
}

// The vectors are deliberately not of unit length, which makes the two cosine rules easy to tell
// apart: the shortcut gives 1 - 11 = -10, the full cosine about 1 - 11 / 11.18 = 0.016.
TEST(CalculateDistance, NormalizedCosineIndexUsesOneDotProductUntilPqIsTrained) {
  QuantizedVector a = QuantizedVector::from_f32({1, 2}, 0);
  QuantizedVector b = QuantizedVector::from_f32({3, 4}, 0);
  // Not unit length, still 1 - dot.
  EXPECT_EQ(calculate_distance(kCos, true, false, a, b), 1.0f - 11.0f);
  // A trained PQ turns the shortcut off even though normalize_cosine is still set, so the norms
  // are taken again.
  EXPECT_EQ(calculate_distance(kCos, true, true, a, b),
            cached_kernel().cosine_distance(a.f32(), b.f32()));
  EXPECT_EQ(calculate_distance(kCos, false, false, a, b),
            cached_kernel().cosine_distance(a.f32(), b.f32()));
  // The shortcut is for cosine only.
  EXPECT_EQ(calculate_distance(kL2, true, false, a, b), std::sqrt(8.0f));
}

// Which rule serves a pair, told apart by the bits each rule's summation order gives.
TEST(CalculateDistance, DimensionPathServesOnlyF32PairsOfTheListedSizes) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  const DistanceKernel k = cached_kernel();
  struct Case {
    std::string name;
    std::size_t n;
    DistanceMetric metric;
    std::uint8_t pa, pb;
    // The kernel is passed in as a parameter because only a lambda without captures converts to
    // this function pointer type.
    float (*expected)(const DistanceKernel&, std::span<const float>, std::span<const float>);
  };
  auto cosine = [](const DistanceKernel& k, std::span<const float> a, std::span<const float> b) {
    return k.cosine_distance(a, b);
  };
  auto euclid = [](const DistanceKernel& k, std::span<const float> a, std::span<const float> b) {
    return std::sqrt(k.l2_squared(a, b));
  };
  auto neg_dot = [](const DistanceKernel& k, std::span<const float> a, std::span<const float> b) {
    return -k.dot_product(a, b);
  };
  // Rows of a listed size with two F32 sides expect the dimension path. The others change one
  // thing, the length or the storage form of a side, and must fall back to the level's kernel. At
  // 128 and 768 the dedicated orders differ from the general one, so a 16-bit pair wrongly sent to
  // them would show in the bits.
  const std::vector<Case> cases = {
      {"cosine 128 F32", 128, kCos, 0, 0,
       [](const DistanceKernel&, std::span<const float> a, std::span<const float> b) {
         return cosine_distance_avx2_unrolled_128(a.data(), b.data());
       }},
      {"euclidean 768 F32", 768, kL2, 0, 0,
       [](const DistanceKernel&, std::span<const float> a, std::span<const float> b) {
         return l2_distance_avx2_unrolled_768(a.data(), b.data());
       }},
      {"dot 128 F32", 128, kDot, 0, 0,
       [](const DistanceKernel&, std::span<const float> a, std::span<const float> b) {
         return -dot_product_avx2_unrolled_128(a.data(), b.data());
       }},
      {"cosine 1536 F32", 1536, kCos, 0, 0,
       [](const DistanceKernel&, std::span<const float> a, std::span<const float> b) {
         return cosine_distance_avx2_unrolled_1536(a.data(), b.data());
       }},
      {"dot 1024 F32 is the 8-lane kernel at any level", 1024, kDot, 0, 0,
       [](const DistanceKernel&, std::span<const float> a, std::span<const float> b) {
         // Calls the AVX2 kernel by name instead of going through k, because on an AVX-512 machine
         // k may add in another order.
         return -dot_product_avx2(a.data(), b.data(), a.size());
       }},
      {"dot 3072 F32", 3072, kDot, 0, 0,
       [](const DistanceKernel&, std::span<const float> a, std::span<const float> b) {
         return -dot_product_avx2(a.data(), b.data(), a.size());
       }},
      {"cosine 1024 F32", 1024, kCos, 0, 0, cosine},
      {"euclidean 3072 F32", 3072, kL2, 0, 0, euclid},
      {"cosine 1000 F32 (no dimension path)", 1000, kCos, 0, 0, cosine},
      {"dot 1000 F32", 1000, kDot, 0, 0, neg_dot},
      {"cosine 128 F16 x F32 widens", 128, kCos, 1, 0, cosine},
      {"cosine 128 BF16 x BF16 widens", 128, kCos, 2, 2, cosine},
      {"euclidean 768 F32 x BF16 widens", 768, kL2, 0, 2, euclid},
      {"dot 128 F16 x BF16 widens", 128, kDot, 1, 2, neg_dot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantizedVector a = QuantizedVector::from_f32(spread_values(c.n, 81), c.pa);
    QuantizedVector b = QuantizedVector::from_f32(spread_values(c.n, 82), c.pb);
    // The expectation starts from the stored values, not from the original floats, since narrowing
    // to 16 bits has already rounded them.
    std::vector<float> wa = widened(a), wb = widened(b);
    EXPECT_TRUE(same_float(calculate_distance(c.metric, false, false, a, b), c.expected(k, wa, wb)));
  }
}

TEST(CalculateDistance, HalfPairsUseTheHalfKernels) {
  const std::vector<float> x = spread_values(100, 91), y = spread_values(100, 92);
  std::vector<float> xs(x), ys(y);
  // Makes the values 64 times smaller before they are narrowed to half floats, whose largest
  // finite value is 65504. Dividing by a power of two changes only the exponent, barring
  // underflow.
  for (float& v : xs) v /= 64.0f;
  for (float& v : ys) v /= 64.0f;
  QuantizedVector a = QuantizedVector::from_f32(xs, 1);
  QuantizedVector b = QuantizedVector::from_f32(ys, 1);
  std::vector<float> wa = widened(a), wb = widened(b);
  for (SimdCapability level : internal::kAllLevels) {
    if (!machine_supports(level)) continue;
    SCOPED_TRACE(internal::level_name(level));
    // Must come before the expected values are computed, because dot_product_f16 and
    // calculate_distance both depend on the level in force.
    ScopedSimdLevel forced(level);
    float dot = dot_product_f16(a.words(), b.words());
    float na = std::sqrt(dot_product_f16(a.words(), a.words()));
    float nb = std::sqrt(dot_product_f16(b.words(), b.words()));
    // Each norm is rooted on its own and the roots are then multiplied. One root of the product of
    // the squared norms could round differently and break the bit comparison.
    EXPECT_TRUE(same_float(calculate_distance(kCos, false, false, a, b), 1.0f - dot / (na * nb)));
    float l2;
    // Follows the same choice as the rule under test: the vector kernel where F16C, AVX2 and FMA
    // are all in force, otherwise one running sum in element order.
    if (cpu_features().f16c_avx2_fma()) {
      l2 = std::sqrt(l2_squared_f16_avx2(a.words(), b.words()));
    } else {
      float s = 0.0f;  // portable: from +0.0
      for (std::size_t i = 0; i < wa.size(); ++i) {
        float d = wa[i] - wb[i];
        s += d * d;
      }
      l2 = std::sqrt(s);
    }
    EXPECT_TRUE(same_float(calculate_distance(kL2, false, false, a, b), l2));
    EXPECT_TRUE(same_float(calculate_distance(kDot, false, false, a, b), -dot));
  }
  // A zero norm is below the 1e-10f limit, so the result is exactly 1 instead of the NaN that 0 /
  // 0 would give. The forced level has ended by now, so this runs at the default one.
  QuantizedVector zero = QuantizedVector::from_f32(std::vector<float>(100, 0.0f), 1);
  EXPECT_EQ(calculate_distance(kCos, false, false, zero, b), 1.0f);
}

TEST(CalculateDistanceNormalized, DerivesEveryMetricFromOneDotProduct) {
  struct Case {
    std::string name;
    DistanceMetric metric;
    std::vector<float> a, b;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The next float above 1 is d = 1 + 2^-23. Then 2 - (d + d) is -2^-22, whose root would be NaN
  // without the clamp to 0. For opposite units d is -1, which gives 2 + 2 = 4 and root 2.
  const float above_one = std::nextafter(1.0f, 2.0f);
  const std::vector<Case> cases = {
      {"cosine", kCos, {0.6f, 0.8f}, {1, 0}, 1.0f - 0.6f},
      {"dot product", kDot, {0.6f, 0.8f}, {1, 0}, -0.6f},
      {"euclidean of orthogonal units", kL2, {1, 0}, {0, 1}, std::sqrt(2.0f)},
      {"euclidean of opposite units", kL2, {1, 0}, {-1, 0}, 2.0f},
      {"euclidean with a dot a rounding step above 1 is 0, not NaN", kL2, {above_one}, {1},
       0.0f},
      {"euclidean with a NaN dot stays NaN", kL2, {nan}, {1}, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantizedVector a = QuantizedVector::from_f32(c.a, 0);
    QuantizedVector b = QuantizedVector::from_f32(c.b, 0);
    // A NaN never equals itself, so EXPECT_EQ could not accept the last case.
    EXPECT_TRUE(same_float(calculate_distance_normalized(c.metric, a, b), c.expected))
        << calculate_distance_normalized(c.metric, a, b);
  }
}

// The distance bound once to a query must return, for every pair, the bits the per-call
// dispatch returns: same rule, same kernel, same order, at every level the machine has.
TEST(QueryDistance, GivesTheBitsOfCalculateDistanceForEveryRuleFormAndLevel) {
  // The value 7 is no named metric and must be bound as a dot product, just as the per-call
  // dispatch treats it.
  const DistanceMetric metrics[] = {kCos, kL2, kDot, static_cast<DistanceMetric>(7)};
  for (SimdCapability level : internal::kAllLevels) {
    if (!machine_supports(level)) continue;
    ScopedSimdLevel forced(level);
    // Length 0 covers empty vectors and 5 is less than one group of eight. 37 and 45 leave tails
    // of 5 and 13 after groups of sixteen, 128 and 768 reach dimension kernels, and 1024 takes the
    // level's kernel for cosine and Euclidean but the AVX2 one for dot products.
    for (std::size_t n : {0, 5, 37, 45, 128, 768, 1024}) {
      std::vector<float> qv = spread_values(n, 71);
      // Three stored vectors: an ordinary one, one that receives a NaN, and an all-zero one that
      // reaches the zero-norm case of cosine.
      std::vector<std::vector<float>> stored = {spread_values(n, 72), spread_values(n, 73),
                                                std::vector<float>(n, 0.0f)};
      // Shorter lengths have no element 3, so at length 0 the second vector stays without a NaN.
      if (n > 3) stored[1][3] = std::numeric_limits<float>::quiet_NaN();
      for (std::uint8_t qform : {0, 1, 2}) {
        const QuantizedVector q = QuantizedVector::from_f32(qv, qform);
        for (DistanceMetric metric : metrics) {
          for (bool normalize : {false, true}) {
            for (bool pq : {false, true}) {
              // Built after the level is forced, because the object reads the level once. It then
              // serves all three stored forms, so vectors of a form its rule was not chosen for
              // are measured too.
              const QueryDistance bound(metric, normalize, pq, q);
              for (std::uint8_t vform : {0, 1, 2}) {
                for (std::size_t k = 0; k < stored.size(); ++k) {
                  SCOPED_TRACE(std::string(internal::level_name(level)) + " n=" +
                               std::to_string(n) + " query form " + std::to_string(qform) +
                               " stored form " + std::to_string(vform) + " metric " +
                               std::to_string(static_cast<int>(metric)) + " normalize " +
                               std::to_string(normalize) + " pq " + std::to_string(pq) +
                               " vector " + std::to_string(k));
                  const QuantizedVector v = QuantizedVector::from_f32(stored[k], vform);
                  const float expected = calculate_distance(metric, normalize, pq, q, v);
                  EXPECT_TRUE(same_float(bound(v), expected));
                  // Both conditions are needed: f32() is allowed only when the bound rule works on
                  // plain floats, and only form 0 has floats to hand over.
                  if (bound.f32_direct() && vform == 0) {
                    EXPECT_TRUE(same_float(bound.f32(v.f32().data()), expected));
                    // Measured in a pair, beside another stored vector, in either place.
                    const QuantizedVector other =
                        QuantizedVector::from_f32(stored[(k + 1) % stored.size()], 0);
                    // The neighbour is the next stored vector, wrapping from the last to the
                    // first. For k = 0 it is the one with the NaN, so a pair kernel that mixed its
                    // two sums would spoil the ordinary vector's result.
                    float pair[2];
                    bound.f32_pair(v.f32().data(), other.f32().data(), pair);
                    EXPECT_TRUE(same_float(pair[0], expected));
                    bound.f32_pair(other.f32().data(), v.f32().data(), pair);
                    EXPECT_TRUE(same_float(pair[1], expected));
                  }
                  // The cosine shortcut of a 16-bit index on AVX2 has the words path.
                  if (level == SimdCapability::kAvx2 && cpu_features().f16c_avx2_fma() &&
                      metric == kCos && normalize && !pq && vform != 0) {
                    // Without this check, a words path that went missing would only skip the block
                    // below and the test would still pass.
                    EXPECT_TRUE(bound.words(v.precision()));
                  }
                  // An empty Words converts to false, which skips the combinations that have no
                  // such path.
                  if (const QueryDistance::Words words = bound.words(v.precision())) {
                    EXPECT_TRUE(same_float(words(v.words().data()), expected));
                    const QuantizedVector other =
                        QuantizedVector::from_f32(stored[(k + 1) % stored.size()], vform);
                    float pair[2];
                    words.pair(v.words().data(), other.words().data(), pair);
                    EXPECT_TRUE(same_float(pair[0], expected));
                    words.pair(other.words().data(), v.words().data(), pair);
                    EXPECT_TRUE(same_float(pair[1], expected));
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

// The rule is chosen for 128 elements, but the stored vector has 100. A kernel fixed at 128 would
// read 28 floats past its end, so the bound object has to notice the length and measure as
// calculate_distance does.
TEST(QueryDistance, VectorsOfAnotherLengthTakeTheGeneralPath) {
  const QuantizedVector q = QuantizedVector::from_f32(spread_values(128, 81), 0);
  const QuantizedVector shorter = QuantizedVector::from_f32(spread_values(100, 82), 0);
  for (DistanceMetric metric : {kCos, kL2, kDot}) {
    for (bool normalize : {false, true}) {
      SCOPED_TRACE("metric " + std::to_string(static_cast<int>(metric)) + " normalize " +
                   std::to_string(normalize));
      const QueryDistance bound(metric, normalize, false, q);
      EXPECT_TRUE(same_float(bound(shorter), calculate_distance(metric, normalize, false, q, shorter)));
    }
  }
}

}  // namespace
}  // namespace brivak::index
