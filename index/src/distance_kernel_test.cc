#include "index/src/distance_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "index/src/distance_levels.h"
#include "index/src/internal/kernel_test_support.h"
#include "index/src/internal/sum_scheme_model.h"

namespace brivak::index {
namespace {

using internal::GuardedArray;
using internal::model_cosine;
using internal::model_sum;
using internal::same_float;
using internal::spread_values;
using internal::Term;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<std::size_t> test_lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n : {127, 128, 129, 256, 384, 512, 768, 1000, 1024, 1536, 3072, 3075}) {
    lengths.push_back(n);
  }
  return lengths;
}

class LevelTest : public ::testing::TestWithParam<SimdCapability> {
 protected:
  void SetUp() override {
    if (!machine_supports(GetParam())) {
      GTEST_SKIP() << "this processor lacks " << internal::level_name(GetParam());
    }
  }
  DistanceKernel kernel() const { return DistanceKernel(GetParam()); }
  internal::SumScheme dot_scheme() const { return internal::dot_scheme(GetParam()); }
  internal::SumScheme l2_scheme() const { return internal::l2_scheme(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(AllLevels, LevelTest, ::testing::ValuesIn(internal::kAllLevels),
                         [](const auto& info) { return internal::level_name(info.param); });

TEST_P(LevelTest, SumsAddInTheLevelsOrderBitForBit) {
  for (std::size_t n : test_lengths()) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
      std::vector<float> a = spread_values(n, seed);
      std::vector<float> b = spread_values(n, seed + 100);
      EXPECT_TRUE(same_float(kernel().dot_product(a, b),
                             model_sum(dot_scheme(), Term::kProduct, a.data(), b.data(), n)));
      EXPECT_TRUE(same_float(
          kernel().l2_squared(a, b),
          model_sum(l2_scheme(), Term::kSquaredDifference, a.data(), b.data(), n)));
      EXPECT_TRUE(same_float(kernel().cosine_distance(a, b),
                             model_cosine(dot_scheme(), a.data(), b.data(), n)));
    }
  }
}

// Guards the test above: on its data the levels' orders give different bits, so a kernel
// that added in another level's order would be caught.
TEST(SumSchemeModel, LevelsDisagreeOnOrderSensitiveData) {
  const internal::SumScheme schemes[] = {internal::kPortable, internal::kSse41Scheme,
                                         internal::kAvx2Scheme, internal::kAvx512DotScheme};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = i + 1; j < 4; ++j) {
      bool differ = false;
      for (std::uint32_t seed = 1; seed <= 10 && !differ; ++seed) {
        std::vector<float> a = spread_values(1536, seed);
        std::vector<float> b = spread_values(1536, seed + 100);
        differ = model_sum(schemes[i], Term::kProduct, a.data(), b.data(), 1536) !=
                 model_sum(schemes[j], Term::kProduct, a.data(), b.data(), 1536);
      }
      EXPECT_TRUE(differ) << "schemes " << i << " and " << j;
    }
  }
}

// Expected values worked out by hand, independent of the model.
TEST_P(LevelTest, FoldsLanesPairwiseAndFusesOnlyWhereTheLevelDoes) {
  struct Case {
    std::string name;
    std::size_t n;
    std::vector<std::pair<std::size_t, std::pair<float, float>>> elements;  // i -> (a, b)
    float expected[4];  // by level
  };
  const float big = 16777216.0f;  // 2^24: big + 1 rounds back to big
  const float p = 1.0f + 0x1p-12f;  // p * p = 1 + 2^-11 + 2^-24, a tie that rounds to 1 + 2^-11
  const std::vector<Case> cases = {
      // Products 2^24, 1, -2^24, 1 in lanes 0..3: the lane fold (l0 + l2) + (l1 + l3) gives
      // 2, a sum in index order 1 (the first 1 is lost against 2^24). AVX-512 has no full
      // block at n = 8 and adds all eight in order.
      {"fold of lanes 0..3", 8, {{0, {big, 1}}, {1, {1, 1}}, {2, {-big, 1}}, {3, {1, 1}}},
       {1, 2, 2, 1}},
      // -(1 + 2^-11) in lane 0, then p * p into the same lane and accumulator: fused keeps
      // the 2^-24 that the separately rounded product drops. AVX2 sends block 4 (element 32)
      // into acc_0 beside block 0; AVX-512 adds element 32 in its tail.
      {"fused at element 32", 40, {{0, {-(1.0f + 0x1p-11f), 1}}, {32, {p, p}}},
       {0, 0, 0x1p-24f, 0}},
      // AVX-512 sends 16-block 4 (element 64) into acc_0 beside block 0.
      {"fused at element 64", 80, {{0, {-(1.0f + 0x1p-11f), 1}}, {64, {p, p}}},
       {0, 0, 0x1p-24f, 0x1p-24f}},
      // All products -0: the portable sum starts at -0.0 and stays there; SIMD sums start
      // at +0.0 (n = 3 has no block on any level, only the tail).
      {"negative zero products", 3, {{0, {-0.0f, 1}}, {1, {-0.0f, 1}}, {2, {-0.0f, 1}}},
       {-0.0f, 0.0f, 0.0f, 0.0f}},
      {"empty", 0, {}, {-0.0f, 0.0f, 0.0f, 0.0f}},
  };
  const int level = static_cast<int>(GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> a(c.n, 0.0f), b(c.n, 0.0f);
    for (const auto& [i, ab] : c.elements) {
      a[i] = ab.first;
      b[i] = ab.second;
    }
    float got = kernel().dot_product(a, b);
    EXPECT_TRUE(same_float(got, c.expected[level])) << got << " vs " << c.expected[level];
  }
}

TEST_P(LevelTest, SpecialValuesPropagateInTheLevelsOrder) {
  struct Case {
    std::string name;
    float value;
    bool nan_result;  // for both dot product and squared distance
  };
  const std::vector<Case> cases = {
      {"NaN", kNaN, true},
      {"+inf", kInf, false},
      {"-inf", -kInf, false},
      {"+0", 0.0f, false},
      {"-0", -0.0f, false},
  };
  for (std::size_t n : {1, 3, 7, 16, 17, 37, 40, 64, 70, 128, 131}) {
    for (const Case& c : cases) {
      for (std::size_t pos : {std::size_t{0}, n / 2, n - 1}) {
        SCOPED_TRACE(c.name + " at " + std::to_string(pos) + " of " + std::to_string(n));
        std::vector<float> a = spread_values(n, 11);
        std::vector<float> b = spread_values(n, 12);
        a[pos] = c.value;
        float dot = kernel().dot_product(a, b);
        float l2 = kernel().l2_squared(a, b);
        EXPECT_TRUE(
            same_float(dot, model_sum(dot_scheme(), Term::kProduct, a.data(), b.data(), n)));
        EXPECT_TRUE(same_float(
            l2, model_sum(l2_scheme(), Term::kSquaredDifference, a.data(), b.data(), n)));
        EXPECT_EQ(std::isnan(dot), c.nan_result);
        EXPECT_EQ(std::isnan(l2), c.nan_result);
        if (std::isinf(c.value)) {
          EXPECT_EQ(l2, kInf);
        }
      }
    }
  }
  // Infinities of both signs in different lanes meet in the fold: not a number.
  std::vector<float> a(16, 1.0f), b(16, 1.0f);
  a[0] = kInf;
  a[5] = -kInf;
  EXPECT_TRUE(std::isnan(kernel().dot_product(a, b)));
  // inf - inf inside a squared distance.
  std::vector<float> c(16, kInf);
  EXPECT_TRUE(std::isnan(kernel().l2_squared(c, c)));
}

TEST_P(LevelTest, CosineDistanceRules) {
  std::vector<float> zero(19, 0.0f);
  std::vector<float> v = spread_values(19, 5);
  std::vector<float> with_nan = v;
  with_nan[4] = kNaN;
  EXPECT_EQ(kernel().cosine_distance(zero, v), 1.0f);
  EXPECT_EQ(kernel().cosine_distance(v, zero), 1.0f);
  EXPECT_EQ(kernel().cosine_distance(zero, zero), 1.0f);
  // A norm below 1e-10 counts as zero; a not-a-number norm does not.
  std::vector<float> tiny(19, 0.0f);
  tiny[3] = 1e-11f;
  EXPECT_EQ(kernel().cosine_distance(tiny, v), 1.0f);
  EXPECT_EQ(kernel().cosine_distance(with_nan, zero), 1.0f);
  EXPECT_TRUE(std::isnan(kernel().cosine_distance(with_nan, v)));
  // Not clamped: identical vectors give 1 - dot / (na * nb), at or near 0.
  float self = kernel().cosine_distance(v, v);
  EXPECT_NEAR(self, 0.0f, 1e-6f);
  EXPECT_TRUE(same_float(self, model_cosine(dot_scheme(), v.data(), v.data(), 19)));
  std::vector<float> opposite(v);
  for (float& x : opposite) x = -x;
  EXPECT_NEAR(kernel().cosine_distance(v, opposite), 2.0f, 1e-6f);
}

TEST_P(LevelTest, KernelsReadNoFurtherThanTheShorterArray) {
  for (std::size_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE("n=" + std::to_string(n));
    GuardedArray<float> a(spread_values(n, 21));
    GuardedArray<float> b(spread_values(n, 22));
    std::span<const float> sa(a.data(), n), sb(b.data(), n);
    // A fault here (SIGSEGV) means a kernel read past the end of an array.
    EXPECT_TRUE(same_float(kernel().dot_product(sa, sb),
                           model_sum(dot_scheme(), Term::kProduct, a.data(), b.data(), n)));
    kernel().l2_squared(sa, sb);
    kernel().cosine_distance(sa, sb);
    if (n > 0) {
      // Unequal lengths: only the shorter length is summed; each norm runs over its own.
      std::vector<float> longer = spread_values(n + 9, 23);
      EXPECT_TRUE(same_float(kernel().dot_product(longer, sb),
                             kernel().dot_product(std::span(longer).first(n), sb)));
      kernel().l2_squared(longer, sb);
      kernel().cosine_distance(longer, sb);
      kernel().cosine_distance(sb, longer);
    }
  }
}

TEST(SimdDispatch, DetectionPrefersTheWidestUsableLevel) {
  struct Case {
    CpuFeatures features;
    SimdCapability expected;
  };
  const Case cases[] = {
      {{}, SimdCapability::kScalar},
      {{.sse41 = true}, SimdCapability::kSse41},
      {{.sse41 = true, .avx2 = true}, SimdCapability::kSse41},  // AVX2 without FMA
      {{.sse41 = true, .fma = true}, SimdCapability::kSse41},
      {{.sse41 = true, .avx2 = true, .fma = true}, SimdCapability::kAvx2},
      {{.avx2 = true, .fma = true}, SimdCapability::kAvx2},
      {{.avx512f = true}, SimdCapability::kAvx512},
      {{.sse41 = true, .avx2 = true, .fma = true, .f16c = true, .avx512f = true},
       SimdCapability::kAvx512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(internal::level_name(c.expected));
    EXPECT_EQ(detect_simd_capability(c.features), c.expected);
  }
}

TEST(SimdDispatch, CachedKernelFollowsTheLevelInForceAndTheHookRestoresIt) {
  const SimdCapability detected = detect_simd_capability(detected_cpu_features());
  EXPECT_EQ(simd_capability(), detected);
  EXPECT_EQ(cached_kernel().capability(), detected);
  EXPECT_TRUE(machine_supports(SimdCapability::kScalar));
  EXPECT_TRUE(machine_supports(detected));
  {
    ScopedSimdLevel scalar(SimdCapability::kScalar);
    EXPECT_EQ(cached_kernel().capability(), SimdCapability::kScalar);
    CpuFeatures f = cpu_features();
    EXPECT_FALSE(f.sse41 || f.avx2 || f.fma || f.f16c || f.avx512f);
  }
  EXPECT_EQ(cached_kernel().capability(), detected);
  const CpuFeatures& d = detected_cpu_features();
  EXPECT_EQ(cpu_features().avx2_fma(), d.avx2_fma());
  EXPECT_EQ(cpu_features().f16c, d.f16c);
}

}  // namespace
}  // namespace brivak::index
