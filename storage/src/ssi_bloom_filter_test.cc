#include "storage/src/ssi_bloom_filter.h"

#include <xxhash.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/siphash.h"

namespace brivak::storage {
namespace {

TEST(SsiBloomFilter, SixtyFourItemsGiveSixHundredFortyBits) {
  SsiBloomFilter f;
  EXPECT_FALSE(f.allocated());
  EXPECT_EQ(f.bit_count(), 0u);
  f.insert("k");
  EXPECT_TRUE(f.allocated());
  EXPECT_EQ(f.bit_count(), 640u);
  EXPECT_EQ(f.num_hashes(), 7u);
}

TEST(SsiBloomFilter, SizingTable) {
  struct Case {
    size_t items;
    uint64_t bits;
  };
  const Case cases[] = {{0, 0}, {1, 64}, {6, 64}, {7, 128}, {64, 640}, {1000, 9600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    SsiBloomFilter f(c.items, 7);
    f.insert("x");
    EXPECT_EQ(f.bit_count(), c.bits);
    EXPECT_EQ(f.may_contain("x"), c.bits != 0);
  }
}

TEST(SsiBloomFilter, NeverInsertedContainsNothing) {
  SsiBloomFilter f;
  EXPECT_FALSE(f.may_contain("a"));
  EXPECT_FALSE(f.may_contain(""));
}

TEST(SsiBloomFilter, InsertedKeysAreFound) {
  SsiBloomFilter f;
  for (int i = 0; i < 64; ++i) f.insert("key" + std::to_string(i));
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(f.may_contain("key" + std::to_string(i)));
  int false_positives = 0;
  for (int i = 64; i < 1064; ++i) false_positives += f.may_contain("key" + std::to_string(i));
  EXPECT_LT(false_positives, 30);  // about 1% expected at 9.6 bits per item
}

TEST(SsiBloomFilter, HashesFollowThePart) {
  // h1: SipHash-1-3, zero keys, over the length (u64 LE) then the key.
  const std::string key = "abc";
  std::string framed(8, '\0');
  framed[0] = 3;
  framed += key;
  EXPECT_EQ(SsiBloomFilter::h1(key), siphash(framed, 1, 3));
  EXPECT_EQ(SsiBloomFilter::h2(key), XXH3_64bits(key.data(), key.size()));
  SsiBloomFilter f;
  f.insert(key);
  EXPECT_TRUE(f.may_contain(key));
}

// The probes are taken with additions in place of a division each: they must be the bits
// (h1 + i * h2 mod 2^64) mod m exactly, across the wrap of the sum and for any m.
TEST(SsiBloomFilter, ProbesAreTheModuloOfTheWrappingSum) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t ms[] = {1, 64, 640, 6400, 1'000'000'007, (uint64_t{1} << 62) - 64, uint64_t{1} << 62,
                         (uint64_t{1} << 62) + 64, kMax - 63};
  uint64_t x = 0x9e3779b97f4a7c15ull;
  auto next = [&] {  // splitmix64
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  for (uint64_t m : ms) {
    SCOPED_TRACE("m = " + std::to_string(m));
    for (int k = 0; k < 2000; ++k) {
      const uint64_t a = k < 4 ? kMax - static_cast<uint64_t>(k) : next();
      const uint64_t b = k % 3 == 0 ? kMax - static_cast<uint64_t>(k) : next();
      uint32_t i = 0;
      SsiBloomFilter::for_each_probe(a, b, m, 9, [&](uint64_t bit) {
        EXPECT_EQ(bit, (a + uint64_t{i} * b) % m) << "probe " << i;
        ++i;
        return true;
      });
      ASSERT_EQ(i, 9u);
    }
  }
}

// A filter answers as the bits its probes set, before and after every bit is set (a full
// filter stops hashing what it is given), and its copies answer alike.
TEST(SsiBloomFilter, AnswersAsItsProbedBitsBeforeAndAfterFilling) {
  for (const int inserted : {1, 40, 300, 3000}) {
    SCOPED_TRACE("inserted " + std::to_string(inserted));
    SsiBloomFilter f;
    std::vector<bool> bits(640);
    auto probe = [](const std::string& key, auto&& on_bit) {
      SsiBloomFilter::for_each_probe(SsiBloomFilter::h1(key), SsiBloomFilter::h2(key), 640, 7,
                                     [&](uint64_t bit) { return on_bit(bit); });
    };
    for (int i = 0; i < inserted; ++i) {
      const std::string key = "row/" + std::to_string(i);
      f.insert(key);
      probe(key, [&](uint64_t bit) { return bits[bit] = true; });
    }
    const SsiBloomFilter copy = f;
    for (int i = 0; i < 2000; ++i) {
      const std::string key = "other/" + std::to_string(i);
      bool want = true;
      probe(key, [&](uint64_t bit) { return want = bits[bit]; });
      ASSERT_EQ(f.may_contain(key), want) << key;
      ASSERT_EQ(copy.may_contain(key), want) << key;
    }
  }
}

TEST(SsiBloomFilter, AFilterMovedOutOfTakesInsertsWithoutFailing) {
  SsiBloomFilter a;
  a.insert("x");
  SsiBloomFilter b = std::move(a);
  a.insert("y");  // NOLINT(bugprone-use-after-move): a moved-from filter stays usable
  EXPECT_TRUE(b.may_contain("x"));
}

TEST(SsiBloomFilter, IntersectsNeedsBothArraysAndACommonBit) {
  SsiBloomFilter a, b, empty;
  a.insert("x");
  EXPECT_FALSE(a.intersects(empty));
  EXPECT_FALSE(empty.intersects(a));
  b.insert("x");
  EXPECT_TRUE(a.intersects(b));
}

// SipHash-2-4's published vectors (key 00..0f, message 00..n-1) through the round-count
// parameters of the shared implementation the filters use.
TEST(SsiBloomFilter, SipHashTwoFourVectors) {
  const uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  std::string msg;
  for (int i = 0; i < 16; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(std::string_view(msg.data(), 0), 2, 4, k0, k1), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(siphash(std::string_view(msg.data(), 1), 2, 4, k0, k1), 0x74f839c593dc67fdull);
  EXPECT_EQ(siphash(std::string_view(msg.data(), 15), 2, 4, k0, k1), 0xa129ca6149be45e5ull);
}

}  // namespace
}  // namespace brivak::storage
