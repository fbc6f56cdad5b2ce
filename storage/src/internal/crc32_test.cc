#include "storage/src/internal/crc32.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivak::storage {
namespace {

// The folding path against zlib's on every length around its 64-byte threshold and its
// 16-byte steps, at every alignment, continued from a running value and from 0.
TEST(Crc32, MatchesZlibOnEveryLengthAndAlignment) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> bytes(4096 + 16);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t n = 0; n <= 600; ++n) {
      for (const uint32_t start : {0u, 0xdeadbeefu}) {
        ASSERT_EQ(crc32_update(start, bytes.data() + offset, n),
                  crc32_update_portable(start, bytes.data() + offset, n))
            << "offset " << offset << " length " << n << " start " << start;
      }
    }
  }
  EXPECT_EQ(crc32_update(0, bytes.data(), 4096), crc32_update_portable(0, bytes.data(), 4096));
}

TEST(Crc32, KnownValuesAndSpecialBytes) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32_update(0, reinterpret_cast<const uint8_t*>(check.data()), check.size()),
            0xCBF43926u);
  EXPECT_EQ(crc32_update(0x1234u, nullptr, 0), 0x1234u);
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xff}}) {
    SCOPED_TRACE(int{fill});
    const std::vector<uint8_t> same(1000, fill);
    EXPECT_EQ(crc32_update(0, same.data(), same.size()),
              crc32_update_portable(0, same.data(), same.size()));
  }
  // A record's checksum taken in pieces equals the one over the whole.
  std::vector<uint8_t> all(300);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 31);
  const uint32_t whole = crc32_update(0, all.data(), all.size());
  EXPECT_EQ(crc32_update(crc32_update(0, all.data(), 25), all.data() + 25, 275), whole);
}

}  // namespace
}  // namespace brivak::storage
