#include "storage/src/internal/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace brivak::storage::internal {
namespace {

// The table-driven fold must give zlib's CRC for every length on both sides of the switch
// to zlib (256 bytes), at every alignment, and when a CRC is continued across a split.
TEST(Crc32, AgreesWithZlibAtEveryLengthAlignmentAndSplit) {
  std::mt19937 rng(11);
  std::vector<uint8_t> bytes(700);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  bytes[3] = 0x00;
  bytes[4] = 0xff;
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n + offset <= 600; ++n) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << n);
      const uint8_t* p = bytes.data() + offset;
      const auto want = static_cast<uint32_t>(crc32_z(0, p, n));
      ASSERT_EQ(crc32_update(0, p, n), want);
      const size_t split = n / 3;
      ASSERT_EQ(crc32_update(crc32_update(0, p, split), p + split, n - split), want);
      ASSERT_EQ(crc32_update(0x12345678u, p, n), static_cast<uint32_t>(crc32_z(0x12345678u, p, n)));
    }
  }
}

}  // namespace
}  // namespace brivak::storage::internal
