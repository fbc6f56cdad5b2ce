/*
 * Checks the integer helpers at and just beyond the limits of their types. Table rows run the same
 * operands through the checked and the saturating form, so an overflow must give nullopt in one
 * and the nearer limit in the other. Further cases cover narrow types, conversions between integer
 * types, and floating-point values around the powers of two where clamping begins.
 */
#include "core/src/checked_math.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace brivak {
namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
// The range is lopsided: kMin64 is -kMax64 - 1, so its negation does not fit, which several rows
// below rely on.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

TEST(CheckedMath, SignedCheckedAndSaturatingArithmetic) {
  // Wherever add, sub or mul is nullopt, the matching sat_ column holds a limit; otherwise the two
  // are equal.
  struct Case {
    int64_t a, b;
    std::optional<int64_t> add, sub, mul;
    int64_t sat_add, sat_sub, sat_mul;
  };
  // In the third row kMin64 * -1 is 2^63, one above the maximum, so the product clamps to kMax64
  // although kMin64 is an operand. Likewise kMax64 / 2 + 1 is 2^62, and doubling it just
  // overflows. The row after it doubles -(2^62 + 1) and overflows downward.
  const std::vector<Case> cases = {
      {2, 3, 5, -1, 6, 5, -1, 6},
      {kMax64, 1, std::nullopt, kMax64 - 1, kMax64, kMax64, kMax64 - 1, kMax64},
      {kMin64, -1, std::nullopt, kMin64 + 1, std::nullopt, kMin64, kMin64 + 1, kMax64},
      {kMin64, 1, kMin64 + 1, std::nullopt, kMin64, kMin64 + 1, kMin64, kMin64},
      {0, kMin64, kMin64, std::nullopt, 0, kMin64, kMax64, 0},
      {kMax64 / 2 + 1, 2, kMax64 / 2 + 3, kMax64 / 2 - 1, std::nullopt, kMax64 / 2 + 3,
       kMax64 / 2 - 1, kMax64},
      {-(kMax64 / 2 + 2), 2, -(kMax64 / 2), -(kMax64 / 2 + 4), std::nullopt, -(kMax64 / 2),
       -(kMax64 / 2 + 4), kMin64},
      {-3, -kMax64, std::nullopt, kMax64 - 3, std::nullopt, kMin64, kMax64 - 3, kMax64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " , " << c.b);
    EXPECT_EQ(checked_add(c.a, c.b), c.add);
    EXPECT_EQ(checked_sub(c.a, c.b), c.sub);
    EXPECT_EQ(checked_mul(c.a, c.b), c.mul);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sat_add);
    EXPECT_EQ(saturating_sub(c.a, c.b), c.sat_sub);
    EXPECT_EQ(saturating_mul(c.a, c.b), c.sat_mul);
  }
}

TEST(CheckedMath, UnsignedCheckedAndSaturatingArithmetic) {
  struct Case {
    uint64_t a, b;
    std::optional<uint64_t> add, sub, mul;
    uint64_t sat_add, sat_sub, sat_mul;
  };
  // Unsigned subtraction fails below zero: 2 - 3 is nullopt when checked and 0 when saturating.
  // 2^32 * 2^32 is 2^64, one past kMaxU64.
  const std::vector<Case> cases = {
      {2, 3, 5, std::nullopt, 6, 5, 0, 6},
      {kMaxU64, 1, std::nullopt, kMaxU64 - 1, kMaxU64, kMaxU64, kMaxU64 - 1, kMaxU64},
      {1ull << 32, 1ull << 32, 1ull << 33, 0, std::nullopt, 1ull << 33, 0, kMaxU64},
      {0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " , " << c.b);
    EXPECT_EQ(checked_add(c.a, c.b), c.add);
    EXPECT_EQ(checked_sub(c.a, c.b), c.sub);
    EXPECT_EQ(checked_mul(c.a, c.b), c.mul);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sat_add);
    EXPECT_EQ(saturating_sub(c.a, c.b), c.sat_sub);
    EXPECT_EQ(saturating_mul(c.a, c.b), c.sat_mul);
  }
  // Narrow types are not promoted past their own range.
  EXPECT_EQ(checked_add<uint8_t>(200, 56), std::nullopt);
  // The sum is 256, which an int would hold, but the limit that counts is that of uint8_t.
  EXPECT_EQ(saturating_add<uint8_t>(200, 56), 255);
  // 256 * 128 is 32768, one past the int16_t maximum of 32767.
  EXPECT_EQ(checked_mul<int16_t>(256, 128), std::nullopt);
}

TEST(CheckedMath, CheckedCastRefusesValuesOutsideTheTarget) {
  // The comparison is by value: an ordinary conversion would turn -1 into 4294967295, which seems
  // to fit.
  EXPECT_EQ(checked_cast<uint32_t>(int64_t{-1}), std::nullopt);
  EXPECT_EQ(checked_cast<uint32_t>(int64_t{1} << 32), std::nullopt);
  // 2^32 - 1 is the largest value that fits, one below the refused value above.
  EXPECT_EQ(checked_cast<uint32_t>(int64_t{(int64_t{1} << 32) - 1}), 0xFFFFFFFFu);
  EXPECT_EQ(checked_cast<int64_t>(kMaxU64), std::nullopt);
  EXPECT_EQ(checked_cast<int64_t>(uint64_t{42}), 42);
  EXPECT_EQ(checked_cast<int8_t>(-128), int8_t{-128});
  EXPECT_EQ(checked_cast<int8_t>(-129), std::nullopt);
}

TEST(CheckedMath, SaturatingCastFromDouble) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int64_t i64;
    uint64_t u64;
    int32_t i32;
    uint8_t u8;
  };
  // Near 2^63 and 2^64 doubles are widely spaced, so the rows use neighbouring representable
  // values: 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, and converts
  // exactly, while 2^63 itself clamps for int64_t but still fits uint64_t. For uint8_t the limit
  // is 256: 255.9 truncates to 255, and 256.0 clamps to 255.
  const std::vector<Case> cases = {
      {0.0, 0, 0, 0, 0},
      {-0.0, 0, 0, 0, 0},
      {1.9, 1, 1, 1, 1},
      {-1.9, -1, 0, -1, 0},
      {-0.5, 0, 0, 0, 0},
      {255.9, 255, 255, 255, 255},
      {256.0, 256, 256, 256, 255},
      {kNaN, 0, 0, 0, 0},
      {-kNaN, 0, 0, 0, 0},
      {kInf, kMax64, kMaxU64, 2147483647, 255},
      {-kInf, kMin64, 0, -2147483647 - 1, 0},
      {9223372036854775808.0, kMax64, 9223372036854775808ull, 2147483647, 255},
      {9223372036854774784.0, 9223372036854774784, 9223372036854774784ull, 2147483647, 255},
      {-9223372036854775808.0, kMin64, 0, -2147483647 - 1, 0},
      {-9223372036854777856.0, kMin64, 0, -2147483647 - 1, 0},
      {18446744073709551616.0, kMax64, kMaxU64, 2147483647, 255},
      {18446744073709549568.0, kMax64, 18446744073709549568ull, 2147483647, 255},
      {2147483647.5, 2147483647, 2147483647, 2147483647, 255},
      {-2147483648.9, -2147483648, 0, -2147483647 - 1, 0},
      {1e300, kMax64, kMaxU64, 2147483647, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(saturating_cast<int64_t>(c.v), c.i64);
    EXPECT_EQ(saturating_cast<uint64_t>(c.v), c.u64);
    EXPECT_EQ(saturating_cast<int32_t>(c.v), c.i32);
    EXPECT_EQ(saturating_cast<uint8_t>(c.v), c.u8);
  }
  // From 32-bit floats, whose bounds round differently.
  EXPECT_EQ(saturating_cast<int32_t>(2147483648.0f), 2147483647);
  // 2^31 - 128 is the largest float below 2^31, so it must come through unclamped.
  EXPECT_EQ(saturating_cast<int32_t>(2147483520.0f), 2147483520);
  // 2^32 is one above the uint32_t maximum, which a float cannot represent exactly.
  EXPECT_EQ(saturating_cast<uint32_t>(4294967296.0f), 4294967295u);
  EXPECT_EQ(saturating_cast<int64_t>(std::numeric_limits<float>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace brivak
