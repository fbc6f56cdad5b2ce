#include "index/src/hnsw_vector_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "index/src/internal/kernel_test_support.h"

namespace brivak::index {
namespace {

using internal::spread_values;

// Every slot keeps its vector and its address while the table grows over many chunks, in
// each storage form and for lengths whose payload is not a multiple of 4 bytes.
TEST(VectorTable, SlotsKeepTheirVectorsAndAddressesAcrossChunks) {
  struct Case {
    std::uint8_t precision;
    std::size_t dimension;
  };
  const Case cases[] = {{0, 128}, {1, 128}, {2, 768}, {1, 3}, {2, 1}, {0, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "precision " << int{c.precision} << " dim " << c.dimension);
    const auto precision = static_cast<VectorPrecision>(c.precision);
    VectorTable table(precision, c.dimension);
    std::vector<QuantizedVector> stored;
    std::vector<const std::byte*> addresses;
    // Grown a little at a time, as single inserts grow it, past several chunks.
    const std::uint32_t count = c.dimension >= 1000 ? 70 : 3000;
    for (std::uint32_t d = 0; d < count; ++d) {
      table.reserve(d + 1);
      ASSERT_GE(table.capacity(), d + 1u);
      stored.push_back(QuantizedVector::from_f32(spread_values(c.dimension, d), c.precision));
      table.store(d, stored.back());
      addresses.push_back(table.slot(d));
    }
    const VectorTable::Addressing slots = table.addressing();
    for (std::uint32_t d = 0; d < count; ++d) {
      ASSERT_EQ(table.slot(d), addresses[d]) << d;
      ASSERT_EQ(slots.slot(d), addresses[d]) << d;
      const QuantizedVector view = table.view(d);
      ASSERT_EQ(view.precision(), precision);
      ASSERT_EQ(view.size(), c.dimension);
      ASSERT_EQ(std::memcmp(view.data(), stored[d].data(),
                            c.dimension * QuantizedVector::element_bytes(precision)),
                0)
          << d;
      EXPECT_EQ(table.f32(d) != nullptr, precision == VectorPrecision::kF32);
    }
    // Neighbouring slots do not overlap, and 32-bit payloads stay 4-byte aligned.
    EXPECT_GE(static_cast<std::size_t>(addresses[1] - addresses[0]),
              c.dimension * QuantizedVector::element_bytes(precision));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(addresses[1]) % 4, 0u);
  }
}

TEST(VectorTable, DimensionZeroHoldsEmptyVectors) {
  VectorTable table(VectorPrecision::kF32, 0);
  table.reserve(40);
  table.store(39, QuantizedVector::from_f32({}, 0));
  EXPECT_EQ(table.view(39).size(), 0u);
}

}  // namespace
}  // namespace brivak::index
