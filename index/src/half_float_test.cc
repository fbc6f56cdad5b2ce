/*
 * Checks narrowing, widening and the 16-bit dot products for exact results, since candidate order
 * depends on the low bits. The first tests pin the scalar conversions to hand-picked encodings,
 * then run through every 16-bit word, or a wide sweep of floats, to hold the bulk forms to the
 * scalar ones. The kernel tests build on that: they widen the inputs with the conversions and
 * compare each kernel with a reference sum in the same order. The last test takes the general
 * mixed kernels as reference for the paired and fixed-length forms, feeding them generated inputs
 * that table rows edit. Hardware paths run only where the processor has the features.
 */
#include "index/src/half_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "index/src/distance_levels.h"
#include "index/src/internal/half_float_f16c.h"
#include "index/src/internal/kernel_test_support.h"
#include "index/src/internal/sum_scheme_model.h"
#include "index/src/simd_capability.h"

namespace brivak::index {
namespace {

using internal::same_float;

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
// Comparing as integers tells -0.0 from +0.0 and one NaN payload from another; float equality
// would merge the zeros and reject even identical NaNs.
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// The text needs 11 bytes with its terminator: "0x", eight digits and the zero.
std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// The input is kept as bits so that a NaN's payload and signalling state are stated exactly in the
// table.
struct NarrowCase {
  const char* name;
  std::uint32_t input;  // float bits
  std::uint16_t expected;
};

TEST(HalfFloat, NarrowsWithRoundToNearestEven) {
  // The finite limit lies between 65519 and 65520. 65519 is 0x477fef00; rebased it is 0x0f7fef00,
  // and adding 0x1000 (the kept part is odd) gives 0x0f7fff00, which still shifts down to 0x7bff.
  // 65520 is 0x477ff000, the first value the infinity branch takes.
  const NarrowCase cases[] = {
      {"1", bits_of(1.0f), 0x3c00},
      {"65504 (largest half)", bits_of(65504.0f), 0x7bff},
      {"65519 rounds down", bits_of(65519.0f), 0x7bff},
      {"65520 is infinity", bits_of(65520.0f), 0x7c00},
      {"-65520 is -infinity", bits_of(-65520.0f), 0xfc00},
      {"FLT_MAX", bits_of(FLT_MAX), 0x7c00},
      {"+inf", 0x7f800000, 0x7c00},
      {"-inf", 0xff800000, 0xfc00},
      {"1 + 2^-11 ties to even (down)", bits_of(1.0f + 0x1p-11f), 0x3c00},
      {"1 + 3 * 2^-11 ties to even (up)", bits_of(1.0f + 3 * 0x1p-11f), 0x3c02},
      {"1 + 2^-11 + 2^-23 rounds up", bits_of(1.0f + 0x1p-11f + 0x1p-23f), 0x3c01},
      {"2^-14 (smallest normal)", bits_of(0x1p-14f), 0x0400},
      {"2^-14 - 2^-25 ties up into the normals", bits_of(0x1p-14f - 0x1p-25f), 0x0400},
      {"2^-24 (smallest subnormal)", bits_of(0x1p-24f), 0x0001},
      {"2^-25 ties to zero", bits_of(0x1p-25f), 0x0000},
      {"-2^-25 ties to -0", bits_of(-0x1p-25f), 0x8000},
      {"just above 2^-25", bits_of(0x1p-25f) + 1, 0x0001},
      {"3 * 2^-25 ties to even (2)", bits_of(3 * 0x1p-25f), 0x0002},
      {"5 * 2^-25 ties to even (2)", bits_of(5 * 0x1p-25f), 0x0002},
      {"1e-10 underflows", bits_of(1e-10f), 0x0000},
      {"float subnormal", 0x00000001, 0x0000},
      {"-0", 0x80000000, 0x8000},
      {"quiet NaN", 0x7fc00000, 0x7e00},
      {"negative NaN keeps its sign", 0xffc00000, 0xfe00},
      {"NaN keeps the top 10 fraction bits", 0x7fc02000 | (0x155u << 13), 0x7e00 | 0x155},
      {"signalling NaN is quieted", 0x7fa00000, 0x7f00},
      {"NaN with only low bits stays NaN", 0x7f800001, 0x7e00},
  };
  for (const NarrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f32_to_f16(from_bits(c.input)), c.expected);
    // Without F16C the bulk call would only repeat the scalar loop just checked. A length of 1
    // reaches the one-element tail of the F16C code, not its blocks of eight.
    if (detected_cpu_features().f16c) {
      std::uint16_t out = 0;
      float in = from_bits(c.input);
      f32_to_f16_n(&in, &out, 1);  // F16C
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(HalfFloat, WidensExactlyAndQuietsNaN) {
  struct Case {
    std::uint16_t half;
    std::uint32_t expected;
  };
  // 0x03ff shows the normalising loop: one shift gives 0x7fe and lowers the exponent field from
  // 113 to 112, so the value is 2^-15 * 1023/512, which is 1023 * 2^-24. 0x0001 needs ten shifts
  // and ends at field 103, which is 2^-24.
  const Case cases[] = {
      {0x3c00, bits_of(1.0f)},      {0x7bff, bits_of(65504.0f)},
      {0x0001, bits_of(0x1p-24f)},  {0x03ff, bits_of(1023 * 0x1p-24f)},
      {0x0400, bits_of(0x1p-14f)},  {0x8000, 0x80000000},
      {0x7c00, 0x7f800000},         {0xfc00, 0xff800000},
      {0x7e00, 0x7fc00000},         {0x7c01, 0x7fc02000},  // signalling: quiet bit set
      {0xfd55, 0xffc00000 | (0x155u << 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.half));
    EXPECT_EQ(bits_of(f16_to_f32(c.half)), c.expected) << hex(bits_of(f16_to_f32(c.half)));
  }
}

TEST(HalfFloat, EveryHalfRoundTripsAndF16cAgreesWithPortable) {
  std::vector<std::uint16_t> all(65536);
  for (std::uint32_t h = 0; h < 65536; ++h) all[h] = static_cast<std::uint16_t>(h);
  std::vector<float> widened(all.size());
  {
    // The scalar level is held only inside these braces: the round trip below must start from
    // portable widening, while the later bulk call must be free to use F16C.
    ScopedSimdLevel portable(SimdCapability::kScalar);
    f16_to_f32_n(all.data(), widened.data(), all.size());
  }
  for (std::uint32_t h = 0; h < 65536; ++h) {
    std::uint16_t expected = static_cast<std::uint16_t>(h);
    // Infinities have the same full exponent but a zero fraction, so they must return unchanged;
    // 0x7c01 returns as 0x7e01.
    if ((h & 0x7c00) == 0x7c00 && (h & 0x03ff) != 0) expected |= 0x0200;  // quieted NaN
    ASSERT_EQ(f32_to_f16(widened[h]), expected) << hex(h);
  }
  // The skip comes after the round trip so that the portable conversions are still checked on a
  // processor without F16C.
  if (!detected_cpu_features().f16c) GTEST_SKIP() << "no F16C";
  std::vector<float> hw(all.size());
  f16_to_f32_n(all.data(), hw.data(), all.size());
  for (std::uint32_t h = 0; h < 65536; ++h) {
    ASSERT_EQ(bits_of(hw[h]), bits_of(widened[h])) << hex(h);
  }
}

// Every float with one of the rounding-critical low patterns, over all sign/exponent/high
// fraction bits: F16C and the portable code agree bit for bit.
TEST(HalfFloat, F16cNarrowingMatchesPortableAcrossTheFloatRange) {
  if (!detected_cpu_features().f16c) GTEST_SKIP() << "no F16C";
  // A normal half drops 13 bits, and 0x1000 is exactly half way. The list holds the tie, its two
  // neighbours, both ends of the range and the smallest nonzero remainder.
  const std::uint32_t lows[] = {0x0000, 0x0001, 0x0fff, 0x1000, 0x1001, 0x1fff};
  std::vector<float> in;
  in.reserve(std::size(lows) << 19);
  // The 19 high bits are the sign, 8 exponent bits and the 10 fraction bits a normal half keeps.
  // With six low patterns this makes 3,145,728 inputs, among them ties with an even and with an
  // odd kept fraction.
  for (std::uint32_t high = 0; high < (1u << 19); ++high) {
    for (std::uint32_t low : lows) in.push_back(from_bits((high << 13) | low));
  }
  // Random words add low patterns outside the six, which matters for subnormal halves, where 14 to
  // 24 bits are dropped. The fixed seed makes a failure repeatable.
  std::mt19937 rng(3);
  for (int i = 0; i < 200000; ++i) in.push_back(from_bits(rng()));
  std::vector<std::uint16_t> hw(in.size());
  f32_to_f16_n(in.data(), hw.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(hw[i], f32_to_f16(in[i])) << hex(bits_of(in[i]));
  }
}

TEST(Bfloat16, NarrowsWithRoundToNearestEvenAndQuietNaN) {
  // 1.00390625 is 0x3f808000: bit 15 is set, but bit 16 and bits 0 to 14 are clear, so the tie
  // stays at 0x3f80. 1.01171875 is 0x3f818000, where bit 16 is set, so it goes up to 0x3f82. The
  // last row guards the early NaN return: rounding 0x7fffffff would carry 0x7fff into 0x8000,
  // which is negative zero.
  const NarrowCase cases[] = {
      {"1", bits_of(1.0f), 0x3f80},
      {"1.00390625 ties to even (down)", bits_of(1.00390625f), 0x3f80},
      {"1.01171875 ties to even (up)", bits_of(1.01171875f), 0x3f82},
      {"just above 1.00390625", bits_of(1.00390625f) + 1, 0x3f81},
      {"FLT_MAX becomes infinity", bits_of(FLT_MAX), 0x7f80},
      {"-FLT_MAX becomes -infinity", bits_of(-FLT_MAX), 0xff80},
      {"+inf", 0x7f800000, 0x7f80},
      {"-0", 0x80000000, 0x8000},
      {"smallest subnormal truncates", 0x00000001, 0x0000},
      {"quiet NaN", 0x7fc00000, 0x7fc0},
      {"NaN with only low bits stays NaN", 0x7f800001, 0x7fc0},
      {"signalling NaN keeps payload, quiet bit set", 0xff810000, 0xffc1},
      {"NaN is not rounded", 0x7fffffff, 0x7fff},
  };
  for (const NarrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f32_to_bf16(from_bits(c.input)), c.expected);
  }
}

TEST(Bfloat16, WidensByShiftingAndQuietsNaN) {
  EXPECT_EQ(bf16_to_f32(0x3f80), 1.0f);
  EXPECT_EQ(bits_of(bf16_to_f32(0x7f80)), 0x7f800000u);
  EXPECT_EQ(bits_of(bf16_to_f32(0x7f81)), 0x7fc10000u);
  EXPECT_EQ(bits_of(bf16_to_f32(0xff81)), 0xffc10000u);
  // A subnormal needs no normalising here, because bfloat16 has the same exponent field as a
  // 32-bit float.
  EXPECT_EQ(bits_of(bf16_to_f32(0x8001)), 0x80010000u);
  // A widened word has 16 zero low bits, so narrowing has nothing to round, and the quiet bit of a
  // NaN is the one permitted change.
  for (std::uint32_t h = 0; h < 65536; ++h) {
    std::uint16_t expected = static_cast<std::uint16_t>(h);
    if ((h & 0x7fff) > 0x7f80) expected |= 0x0040;
    ASSERT_EQ(f32_to_bf16(bf16_to_f32(static_cast<std::uint16_t>(h))), expected) << hex(h);
  }
}

std::vector<std::uint16_t> halves(std::size_t n, std::uint32_t seed) {
  std::vector<float> v = internal::spread_values(n, seed);
  std::vector<std::uint16_t> h(n);
  // The division keeps magnitudes below 4193280 (65520 * 64) from narrowing to infinity.
  for (std::size_t i = 0; i < n; ++i) h[i] = f32_to_f16(v[i] / 64.0f);
  return h;
}

// Uses the scalar conversion, which does not look at the processor features, so the reference
// inputs are the same whatever level is in force.
std::vector<float> widen(const std::vector<std::uint16_t>& h) {
  std::vector<float> f(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) f[i] = f16_to_f32(h[i]);
  return f;
}

// The two paths add in different orders, so each has its own expected value; comparing them with
// each other would fail on rounding alone.
TEST(HalfFloatKernels, FollowTheAvx2OrderWithF16cAndAPortableSumWithout) {
  std::vector<std::size_t> lengths;
  // Lengths 0 to 63 give every mix of 0 to 3 leftover blocks and 0 to 7 tail elements, first with
  // no group of 32 and then with one; 63 is 32 + 3 * 8 + 7.
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n : {128, 384, 768, 1536}) lengths.push_back(n);
  const bool f16c = detected_cpu_features().f16c_avx2_fma();
  for (std::size_t n : lengths) {
    SCOPED_TRACE("n=" + std::to_string(n));
    std::vector<std::uint16_t> a = halves(n, 31), b = halves(n, 32);
    // Index 5 is in the tail for lengths 6 and 7 and in the first block from 8 up, so both paths
    // meet the NaN.
    if (n > 5) a[5] = 0x7e00;  // a NaN in one run
    std::vector<float> fa = widen(a), fb = widen(b);
    {
      ScopedSimdLevel portable(SimdCapability::kScalar);
      float s = 0.0f;  // the portable half sum starts at +0.0
      for (std::size_t i = 0; i < n; ++i) s += fa[i] * fb[i];
      EXPECT_TRUE(same_float(dot_product_f16(a, b), s));
    }
    if (f16c) {
      using internal::Term;
      EXPECT_TRUE(same_float(dot_product_f16(a, b),
                             internal::model_sum(internal::kAvx2Scheme, Term::kProduct,
                                                 fa.data(), fb.data(), n)));
      // This function has no portable branch, so it may be called only under the feature check.
      EXPECT_TRUE(same_float(l2_squared_f16_avx2(a, b),
                             internal::model_sum(internal::kAvx2Scheme,
                                                 Term::kSquaredDifference, fa.data(),
                                                 fb.data(), n)));
      // The results are dropped on purpose: the values were compared above, and these calls test
      // only how far the kernels read.
      internal::GuardedArray<std::uint16_t> ga(a), gb(b);
      dot_product_f16({ga.data(), n}, {gb.data(), n});  // faults if it reads past the end
      l2_squared_f16_avx2({ga.data(), n}, {gb.data(), n});
    }
  }
}

TEST(Bfloat16, BulkWideningGivesTheScalarBitsAtEveryLevel) {
  // The five extra words make the length 65541, which leaves a tail of five after the blocks of
  // eight. The first loop's values survive only in those five places, as the second loop
  // overwrites the rest with every possible word.
  std::vector<std::uint16_t> words(65536 + 5);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i * 40503u);
  for (std::uint32_t h = 0; h < 65536; ++h) words[h] = static_cast<std::uint16_t>(h);
  for (SimdCapability level : internal::kAllLevels) {
    if (!machine_supports(level)) continue;
    SCOPED_TRACE(internal::level_name(level));
    ScopedSimdLevel forced(level);
    // Every word, then a length whose tail is not a whole block.
    for (std::size_t n : {words.size(), std::size_t{13}}) {
      std::vector<float> out(n);
      bf16_to_f32_n(words.data(), out.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits_of(out[i]), bits_of(bf16_to_f32(words[i]))) << hex(words[i]);
      }
    }
  }
}

// Widening first and then calling the plain float kernel is the reference, so the mixed kernels
// must match it in both conversion and summation order.
TEST(HalfFloatKernels, MixedKernelsGiveTheBitsOfWideningThenTheAvx2DotProduct) {
  if (!detected_cpu_features().f16c_avx2_fma()) GTEST_SKIP() << "no F16C, AVX2 and FMA";
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n : {128, 768, 1536}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    SCOPED_TRACE("n=" + std::to_string(n));
    std::vector<float> a = internal::spread_values(n, 41);
    std::vector<std::uint16_t> h = halves(n, 42);
    std::vector<std::uint16_t> bf(n);
    std::vector<float> b = internal::spread_values(n, 43);
    f32_to_bf16_n(b.data(), bf.data(), n);
    // Index 6 is in the tail at length 7 and in the first block from 8 up. The block path for
    // bfloat16 multiplies the signalling word 0x7f810000 as it is, while the reference multiplies
    // the quieted 0x7fc10000.
    if (n > 6) {
      h[6] = 0x7c01;   // a signalling half NaN
      bf[6] = 0x7f81;  // a signalling bfloat16 NaN
    }
    std::vector<float> wh = widen(h);
    std::vector<float> wb(n);
    bf16_to_f32_n(bf.data(), wb.data(), n);
    internal::GuardedArray<float> ga(a);
    internal::GuardedArray<std::uint16_t> gh(h), gbf(bf);
    EXPECT_TRUE(same_float(internal::dot_product_f32_f16_avx2(ga.data(), gh.data(), n),
                           dot_product_avx2(a.data(), wh.data(), n)));
    EXPECT_TRUE(same_float(internal::dot_product_f32_bf16_avx2(ga.data(), gbf.data(), n),
                           dot_product_avx2(a.data(), wb.data(), n)));
    // The AVX-512 kernel sums in groups of 64 with 16 lanes, so its reference is the AVX-512 float
    // kernel; the AVX2 sum may differ in the low bits.
    if (detected_cpu_features().avx512f) {
      EXPECT_TRUE(same_float(dot_product_f32_bf16_avx512(ga.data(), gbf.data(), n),
                             dot_product_avx512(a.data(), wb.data(), n)));
    }
  }
}

// One 16-bit format's kernels, and words of it that the special rows plant.
struct MixedFormat {
  const char* name;
  std::uint16_t (*narrow)(float);
  // The reference for the three forms below, which must return its bits.
  float (*general)(const float*, const std::uint16_t*, std::size_t);
  float (*fixed_128)(const float*, const std::uint16_t*);
  void (*pair_128)(const float*, const std::uint16_t*, const std::uint16_t*, float*);
  void (*pair)(const float*, const std::uint16_t*, const std::uint16_t*, std::size_t, float*);
  std::uint16_t nan_a, nan_b;  // NaNs with payloads (signalling ones are quieted)
  std::uint16_t infinity;      // +infinity; the sign bit gives -infinity
  // The fraction bits of the format. A random word masked with these and the sign has a zero
  // exponent field, so it is a subnormal or a zero.
  std::uint16_t subnormal_mask;
  bool avx512 = false;  // the kernels need AVX-512F
};

// Query q with vectors a and b of one format.
struct MixedInput {
  // The three vectors have equal length, and the row edits index all of them by the size of q.
  std::vector<float> q;
  std::vector<std::uint16_t> a, b;
};

using RowEdit = void (*)(const MixedFormat&, MixedInput&, std::mt19937&);

// An edit runs on vectors already filled with values, so it may replace a few elements, all of
// them or none.
struct MixedRow {
  const char* name;
  RowEdit edit;
};

// Each result carries at most one NaN payload, so its bits do not depend on which operand
// an instruction takes its NaN from.
const MixedRow kMixedRows[] = {
    {"random", [](const MixedFormat&, MixedInput&, std::mt19937&) {}},
    {"random, all of one magnitude",  // every addition rounds
     [](const MixedFormat& f, MixedInput& in, std::mt19937& rng) {
       // All values are positive, so the sums grow without cancelling.
       std::uniform_real_distribution<float> unit(0.5f, 1.0f);
       for (std::size_t i = 0; i < in.q.size(); ++i) {
         in.q[i] = unit(rng);
         in.a[i] = f.narrow(unit(rng));
         in.b[i] = f.narrow(unit(rng));
       }
     }},
    {"NaN payloads, a different one in a and b",
     [](const MixedFormat& f, MixedInput& in, std::mt19937&) {
       const std::size_t n = in.q.size();
       // With no elements, n - 1 would wrap round and index far outside the vector.
       if (n == 0) return;
       // Both places in a get the same word, so it does not matter which NaN a sum meets first. At
       // length 33 they are index 16, in a block, and index 32, in the tail.
       in.a[n / 2] = f.nan_a;
       in.a[n - 1] = f.nan_a;  // the tail, where there is one
       in.b[n / 3] = f.nan_b;
     }},
    {"NaN in the query",
     [](const MixedFormat&, MixedInput& in, std::mt19937&) {
       // This NaN takes part in both results of a pair, so the shared query must carry its payload
       // into each sum.
       if (!in.q.empty()) in.q[in.q.size() - 1] = from_bits(0xffc01234);
     }},
    {"infinities, their sums and products with zero",
     [](const MixedFormat& f, MixedInput& in, std::mt19937&) {
       for (std::size_t i = 0; i < in.q.size(); ++i) {
         // Later lines win where the indices meet: a[10] ends as negative infinity, and q[26] as
         // negative infinity, not zero. At index 0 infinity times zero gives the processor's
         // default NaN, so no second payload arises.
         if (i % 5 == 0) in.a[i] = f.infinity;
         if (i % 7 == 3) in.a[i] = f.infinity | 0x8000;
         if (i % 11 == 2) in.b[i] = f.infinity;
         if (i % 13 == 0) in.q[i] = 0.0f;
         if (i % 17 == 9) in.q[i] = -std::numeric_limits<float>::infinity();
       }
     }},
    {"signed zeros",
     [](const MixedFormat&, MixedInput& in, std::mt19937& rng) {
       for (std::size_t i = 0; i < in.q.size(); ++i) {
         // With a all zeros too, the sum over q and a has only signed zeros to add. Accumulators
         // that start at +0.0 keep +0.0, so a form starting from -0.0 could differ in the sign bit
         // alone.
         in.q[i] = (rng() & 1) ? -0.0f : 0.0f;
         in.a[i] = (rng() & 1) ? 0x8000 : 0x0000;
         if (i % 3 == 0) in.b[i] = (rng() & 1) ? 0x8000 : 0x0000;
       }
     }},
    {"subnormal halves",
     [](const MixedFormat& f, MixedInput& in, std::mt19937& rng) {
       for (std::size_t i = 0; i < in.q.size(); ++i) {
         in.a[i] = static_cast<std::uint16_t>(rng() & (0x8000 | f.subnormal_mask));
         in.b[i] = static_cast<std::uint16_t>(rng() & (0x8000 | f.subnormal_mask));
         // The smallest bfloat16 subnormal is 2^-133; against a query value of 1 scaled by 2^100
         // the product is 2^-33, well inside the normal range.
         in.q[i] = std::ldexp(in.q[i], 100);  // products far above the float subnormals
       }
     }},
};

// One call uses the seeds from seed to seed + 3, so callers should space their seeds at least four
// apart to keep the draws separate.
MixedInput mixed_input(const MixedFormat& f, const MixedRow& row, std::size_t n,
                       std::uint32_t seed) {
  MixedInput in{internal::spread_values(n, seed), std::vector<std::uint16_t>(n),
                std::vector<std::uint16_t>(n)};
  std::vector<float> a = internal::spread_values(n, seed + 1);
  std::vector<float> b = internal::spread_values(n, seed + 2);
  for (std::size_t i = 0; i < n; ++i) {
    in.a[i] = f.narrow(a[i] / 64.0f);
    in.b[i] = f.narrow(b[i] / 64.0f);
  }
  std::mt19937 rng(seed + 3);
  // The edit must come last, or the default fill would overwrite the special values.
  row.edit(f, in, rng);
  return in;
}

// Bit for bit, NaN payloads included.
void expect_same_bits(float actual, float expected, const char* what) {
  EXPECT_EQ(std::memcmp(&actual, &expected, sizeof(float)), 0)
      << what << ": " << hex(bits_of(actual)) << " vs general kernel " << hex(bits_of(expected));
}

// The pair form against two calls of the general kernel, and at n = 128 the fixed forms too;
// the arrays end at an unmapped page, so a read past n faults.
void expect_general_bits(const MixedFormat& f, const MixedInput& in) {
  const std::size_t n = in.q.size();
  internal::GuardedArray<float> q(in.q);
  internal::GuardedArray<std::uint16_t> a(in.a), b(in.b);
  const float expected_a = f.general(q.data(), a.data(), n);
  const float expected_b = f.general(q.data(), b.data(), n);
  // The filler makes a result slot that a kernel never wrote show up as a mismatch.
  float out[2] = {-1.0f, -1.0f};
  f.pair(q.data(), a.data(), b.data(), n, out);
  expect_same_bits(out[0], expected_a, "pair, first");
  expect_same_bits(out[1], expected_b, "pair, second");
  // The fixed forms take no length and read 128 elements, so a shorter array would be overrun and
  // a longer one summed only in part.
  if (n != 128) return;
  expect_same_bits(f.fixed_128(q.data(), a.data()), expected_a, "128");
  expect_same_bits(f.fixed_128(q.data(), b.data()), expected_b, "128");
  float out_128[2] = {-1.0f, -1.0f};
  f.pair_128(q.data(), a.data(), b.data(), out_128);
  expect_same_bits(out_128[0], expected_a, "128 pair, first");
  expect_same_bits(out_128[1], expected_b, "128 pair, second");
}

TEST(HalfFloatKernels, FixedLengthAndPairedFormsGiveTheGeneralKernelsBits) {
  if (!cpu_features().f16c_avx2_fma()) GTEST_SKIP() << "no F16C, AVX2 and FMA";
  // In each format the first NaN is signalling and the second is quiet and negative: 0x7d55 lacks
  // the half's quiet bit 0x0200, while 0xfe01 has it.
  const MixedFormat formats[] = {
      {"f16", f32_to_f16, internal::dot_product_f32_f16_avx2,
       internal::dot_product_f32_f16_avx2_128, internal::dot_product_f32_f16_avx2_128_pair,
       internal::dot_product_f32_f16_avx2_pair, 0x7d55, 0xfe01, 0x7c00, 0x03ff},
      {"bf16", f32_to_bf16, internal::dot_product_f32_bf16_avx2,
       internal::dot_product_f32_bf16_avx2_128, internal::dot_product_f32_bf16_avx2_128_pair,
       internal::dot_product_f32_bf16_avx2_pair, 0x7f81, 0xffe5, 0x7f80, 0x007f},
      {"bf16 avx512", f32_to_bf16, dot_product_f32_bf16_avx512, dot_product_f32_bf16_avx512_128,
       dot_product_f32_bf16_avx512_128_pair, dot_product_f32_bf16_avx512_pair, 0x7f81, 0xffe5,
       0x7f80, 0x007f, true},
  };
  for (const MixedFormat& f : formats) {
    // Leaves out just this format, so the AVX2 forms are still checked on a processor without
    // AVX-512F.
    if (f.avx512 && !cpu_features().avx512f) continue;
    // The lengths sit on and beside a block of 8, a group of 32 and the fixed 128. 127 uses every
    // stage of the AVX2 order: three groups, three single blocks and a tail of seven.
    for (std::size_t n : {0, 1, 7, 8, 31, 32, 33, 127, 128, 129, 768, 1000}) {
      for (const MixedRow& row : kMixedRows) {
        // Several draws, since one reordering of the sums changes only some results.
        for (std::uint32_t seed : {50, 60, 70, 80}) {
          SCOPED_TRACE(std::string(f.name) + " n=" + std::to_string(n) + " " + row.name +
                       " seed=" + std::to_string(seed));
          expect_general_bits(f, mixed_input(f, row, n, seed));
        }
      }
    }
  }
}

}  // namespace
}  // namespace brivak::index
