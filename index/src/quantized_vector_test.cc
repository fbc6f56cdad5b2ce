/*
 * Checks how stored vectors are built, copied, moved and multiplied, and how the per-thread decode
 * buffers behave. Expected values come from calling the scalar conversions or a chosen kernel
 * directly, and are then compared with what the dispatching code returns. Inputs built by
 * spread_values take a length and a seed, so two vectors of one test differ by their seed. Where a
 * test widens a vector itself, it does so into a local list and leaves the decode buffers to the
 * function under test.
 */
#include "index/src/quantized_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "index/src/decode_buffers.h"
#include "index/src/distance_kernel.h"
#include "index/src/half_float.h"
#include "index/src/internal/kernel_test_support.h"

namespace brivak::index {
namespace {

using internal::same_float;
using internal::spread_values;

// Returns a list of its own, so two widened vectors can be alive at once and compared with ==,
// whatever form each is stored in.
std::vector<float> widened(const QuantizedVector& v) {
  std::vector<float> out;
  fill_f32(out, v);
  return out;
}

TEST(QuantizedVector, FromF32ChoosesTheFormByPrecision) {
  struct Case {
    std::uint8_t precision;
    VectorPrecision form;
  };
  const Case cases[] = {{0, VectorPrecision::kF32},  {1, VectorPrecision::kF16},
                        {2, VectorPrecision::kBF16}, {3, VectorPrecision::kBF16},
                        {200, VectorPrecision::kBF16}};
  // 1.00390625 is 1 + 1/256: half precision holds it exactly, while bfloat16 has only 7 fraction
  // bits and must round it. 65520 lies halfway between 65504, the largest finite half, and 65536.
  // The two values therefore tell the three forms apart.
  const std::vector<float> values = {1.0f, -2.5f, 1.00390625f, 65520.0f, 0.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.precision));
    QuantizedVector v = QuantizedVector::from_f32(values, c.precision);
    EXPECT_EQ(v.precision(), c.form);
    ASSERT_EQ(v.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      float expected = values[i];
      if (c.form == VectorPrecision::kF16) expected = f16_to_f32(f32_to_f16(values[i]));
      if (c.form == VectorPrecision::kBF16) expected = bf16_to_f32(f32_to_bf16(values[i]));
      EXPECT_TRUE(same_float(v.widened(i), expected)) << i;
    }
  }
  // F32 takes the list over without copying it.
  std::vector<float> owned = {3.0f, 4.0f};
  // The address is taken before the move, since `owned` gives up its buffer in the call. Equal
  // addresses show that the same buffer arrived in the result.
  const float* data = owned.data();
  EXPECT_EQ(QuantizedVector::from_f32(std::move(owned), 0).f32().data(), data);
}

TEST(QuantizedVector, FromF32NormalizedScalesToUnitLengthUnlessTheNormIsTiny) {
  struct Case {
    std::string name;
    std::vector<float> in;
    std::vector<float> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The norm of {3, 4} is sqrt(9 + 16) = 5, giving 3/5 and 4/5. The tiny pair has a norm of about
  // 2.2e-11, under the 1e-10 limit, so it comes back as it was. A NaN norm is not below the limit,
  // because comparisons with NaN are false, so the division runs and turns the 1 into NaN too.
  const std::vector<Case> cases = {
      {"3-4-5", {3.0f, 4.0f}, {0.6f, 0.8f}},
      {"zero stays zero", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {"norm below 1e-10 unchanged", {1e-11f, -2e-11f}, {1e-11f, -2e-11f}},
      {"empty", {}, {}},
      {"NaN norm divides", {nan, 1.0f}, {nan, nan}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantizedVector v = QuantizedVector::from_f32_normalized(c.in, 0);
    ASSERT_EQ(v.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_TRUE(same_float(v.f32()[i], c.expected[i])) << i << ": " << v.f32()[i];
    }
  }
  // The norm is taken before conversion; the scaled values are then converted.
  QuantizedVector h = QuantizedVector::from_f32_normalized({3.0f, 4.0f}, 1);
  EXPECT_EQ(h.precision(), VectorPrecision::kF16);
  EXPECT_EQ(h.words()[0], f32_to_f16(0.6f));
  EXPECT_EQ(h.words()[1], f32_to_f16(0.8f));
}

TEST(QuantizedVector, FillF32ReplacesEverythingTheBufferHeld) {
  std::vector<float> buffer;
  fill_f32(buffer, QuantizedVector::from_f32(spread_values(40, 1), 0));
  // Taken after 40 values were written, so the later fill with 3 values has spare room that it
  // must not give up. Those 3 values are exact in bfloat16, which allows a plain == below.
  std::size_t capacity = buffer.capacity();
  QuantizedVector shorter = QuantizedVector::from_f32({1.5f, -2.0f, 3.0f}, 2);
  fill_f32(buffer, shorter);
  EXPECT_EQ(buffer, (std::vector<float>{1.5f, -2.0f, 3.0f}));
  EXPECT_EQ(buffer.capacity(), capacity);
}

TEST(QuantizedVector, CopiesOwnTheirPayloadAndMovesKeepIt) {
  for (std::uint8_t precision : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(precision));
    QuantizedVector owned = QuantizedVector::from_f32(spread_values(37, 3), precision);
    // Read back after conversion, so the later comparisons are exact even for the forms that
    // rounded the input.
    const std::vector<float> values = widened(owned);

    // A borrowed view reads the storage in place; its copy reads a payload of its own, so
    // it survives the storage.
    std::vector<std::uint8_t> storage(owned.size() * QuantizedVector::element_bytes(owned.precision()));
    std::memcpy(storage.data(), owned.data(), storage.size());
    QuantizedVector view = QuantizedVector::borrow(owned.precision(), storage.data(), owned.size());
    EXPECT_EQ(view.data(), storage.data());
    QuantizedVector copy = view;
    EXPECT_NE(copy.data(), storage.data());
    // All bits set is a NaN in each of the three forms, and NaN equals nothing. A copy that still
    // read this storage would fail the next comparison.
    std::fill(storage.begin(), storage.end(), std::uint8_t{0xff});
    EXPECT_EQ(widened(copy), values);

    // Moving keeps the payload where it is and leaves an empty 32-bit vector behind.
    const void* payload = owned.data();
    QuantizedVector moved = std::move(owned);
    EXPECT_EQ(moved.data(), payload);
    EXPECT_EQ(widened(moved), values);
    EXPECT_EQ(owned.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(owned.precision(), VectorPrecision::kF32);

    // Copy assignment over a vector of another form takes the source's form.
    QuantizedVector other = QuantizedVector::from_f32({1.0f}, precision == 0 ? 1 : 0);
    other = moved;
    EXPECT_EQ(other.precision(), moved.precision());
    EXPECT_EQ(widened(other), values);
  }
}

TEST(DotProductQuantized, MixedAndBfloat16PairsEqualTheDotOfTheWidenedVectors) {
  // 0 covers empty vectors and 7 stays below one 8-lane register. 33 is 4 * 8 + 1 and 2 * 16 + 1,
  // so one element is left over at either width.
  for (std::size_t n : {0, 1, 7, 33, 128, 768}) {
    const std::vector<float> x = spread_values(n, 41), y = spread_values(n, 42);
    for (std::uint8_t pa : {0, 1, 2}) {
      for (std::uint8_t pb : {0, 1, 2}) {
        SCOPED_TRACE("n=" + std::to_string(n) + " forms " + std::to_string(pa) + "," +
                     std::to_string(pb));
        QuantizedVector a = QuantizedVector::from_f32(x, pa);
        QuantizedVector b = QuantizedVector::from_f32(y, pb);
        // Two half vectors have a kernel of their own, whose order of addition may differ from the
        // level's kernel, so the expected value must come from that same kernel. The other eight
        // pairs are compared with the level's kernel on widened values.
        float expected = (pa == 1 && pb == 1)
                             ? dot_product_f16(a.words(), b.words())
                             : cached_kernel().dot_product(widened(a), widened(b));
        EXPECT_TRUE(same_float(dot_product_quantized(a, b), expected));
      }
    }
  }
}

TEST(DotProductQuantized, UsesTheKernelOfTheLevelInForce) {
  const std::vector<float> x = spread_values(70, 43), y = spread_values(70, 44);
  QuantizedVector a = QuantizedVector::from_f32(x, 0);
  QuantizedVector b = QuantizedVector::from_f32(y, 2);
  std::vector<float> wb = widened(b);
  for (SimdCapability level : internal::kAllLevels) {
    // ScopedSimdLevel requires a level that the machine can run, so the others are skipped before
    // it is built.
    if (!machine_supports(level)) continue;
    SCOPED_TRACE(internal::level_name(level));
    ScopedSimdLevel forced(level);
    EXPECT_TRUE(same_float(dot_product_quantized(a, b), DistanceKernel(level).dot_product(x, wb)));
  }
}

TEST(DecodeBuffers, StartWithRoomFor1536AndKeepWhatTheyGrowTo) {
  std::size_t first_capacity = 0;
  {
    // The inner block ends this lease before the second borrow on the same thread.
    DecodeBuffers::Lease lease = DecodeBuffers::borrow();
    EXPECT_GE(lease.first().capacity(), DecodeBuffers::kInitialCapacity);
    EXPECT_GE(lease.second().capacity(), DecodeBuffers::kInitialCapacity);
    lease.first().resize(5000);
    first_capacity = lease.first().capacity();
  }
  DecodeBuffers::Lease again = DecodeBuffers::borrow();
  EXPECT_EQ(again.first().capacity(), first_capacity);
}

// Each thread widens into its own pair: concurrent mixed-form products never see another
// thread's values.
TEST(DecodeBuffers, ThreadsDoNotShareBuffers) {
  constexpr int kThreads = 4;
  std::vector<QuantizedVector> as, bs;
  std::vector<float> expected;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets its own length and seeds, 300 to 303 elements, so values leaking between
    // threads would change a product. A bfloat16 and a 32-bit vector form a mixed pair, which is
    // the case that goes through both decode buffers.
    as.push_back(QuantizedVector::from_f32(spread_values(300 + t, 50 + t), 2));
    bs.push_back(QuantizedVector::from_f32(spread_values(300 + t, 60 + t), 0));
    expected.push_back(dot_product_quantized(as.back(), bs.back()));
  }
  // Each thread writes only its own counter, and the counters are read after the joins, so they
  // need no lock.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (!same_float(dot_product_quantized(as[t], bs[t]), expected[t])) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
}  // namespace brivak::index
