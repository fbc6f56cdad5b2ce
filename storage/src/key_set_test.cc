#include "storage/src/key_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brivak::storage {
namespace {

std::string key_of(size_t i, size_t width) {
  std::string k = "k" + std::to_string(i);
  k.resize(std::max(width, k.size()), '.');
  return k;
}

// Short keys live inside the InlineKey, long ones on the heap; both must survive the
// table's growth and the array's moves, in the order they were added, each key once.
TEST(KeySet, HoldsEachKeyOnceInInsertionOrderAcrossGrowth) {
  for (size_t width : {1, 32, 33, 100}) {
    SCOPED_TRACE("key width " + std::to_string(width));
    KeySet set;
    constexpr size_t kKeys = 5000;
    for (size_t i = 0; i < kKeys; ++i) {
      EXPECT_TRUE(key_set_insert(set, key_of(i, width)));
      EXPECT_FALSE(key_set_insert(set, key_of(i / 2, width)));  // already held
    }
    ASSERT_EQ(set.size(), kKeys);
    EXPECT_GE(set.bucket_count() * 3, set.size() * 4);
    size_t at = 0;
    for (const InlineKey& k : set) EXPECT_EQ(k.view(), key_of(at++, width));
    for (size_t i = 0; i < kKeys; ++i) ASSERT_NE(set.find(key_of(i, width)), set.end());
    EXPECT_EQ(set.count(key_of(kKeys, width)), 0u);
    EXPECT_EQ(set.find(""), set.end());
  }
}

TEST(KeySet, CopiesAndMovesKeepTheKeys) {
  KeySet set;
  set.reserve(40);
  const size_t reserved = set.bucket_count();
  for (size_t i = 0; i < 40; ++i) set.emplace(key_of(i, i % 2 == 0 ? 8 : 48));
  EXPECT_EQ(set.bucket_count(), reserved);  // reserve made room for all 40
  set.emplace("");
  EXPECT_EQ(set.count(""), 1u);

  KeySet copy = set;
  KeySet moved = std::move(set);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.find("k1"), set.end());
  EXPECT_TRUE(set.emplace("k1").second);  // a moved-from set is usable
  for (const KeySet* s : {&copy, &moved}) {
    ASSERT_EQ(s->size(), 41u);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(s->count(key_of(i, i % 2 == 0 ? 8 : 48)), 1u);
  }
  copy = std::move(moved);
  EXPECT_EQ(copy.size(), 41u);
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace brivak::storage
