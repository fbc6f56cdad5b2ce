/*
 * Exercises EmbeddingTable through its public calls: a row larger than a storage block,
 * replacement and ordered visits, and scans running while another thread stores. Rows hold a
 * single repeated value, so an element from the wrong row shows up as a wrong number. The first
 * two cases run on one thread; the last checks what readers may see during `put`.
 */
#include "memory/src/embedding_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace brivak::memory {
namespace {

std::vector<float> filled(size_t n, float x) { return std::vector<float>(n, x); }

TEST(EmbeddingTable, RowsStoredAfterAnOversizedRowLeaveItWhole) {
  EmbeddingTable t;
  // 1,048,576 floats fill a 4 MiB block exactly, so one more forces a block of its own.
  const size_t big = (size_t{4} << 20) / sizeof(float) + 1;  // over one block
  t.put(1, filled(4, 1.0f));
  t.put(2, filled(big, 2.0f));
  // These 37 rows of 4,000 bytes are cut from a shared block; if the arena went on cutting from
  // the oversized one, they would overwrite row 2.
  for (uint64_t id = 3; id < 40; ++id) t.put(id, filled(1000, 3.0f));
  const std::span<const float> row = t.get(2);
  ASSERT_EQ(row.size(), big);
  EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](float x) { return x == 2.0f; }));
  EXPECT_EQ(t.get(1)[3], 1.0f);
  EXPECT_EQ(t.get(39)[999], 3.0f);
}

TEST(EmbeddingTable, StoresReplacesAndVisitsInIdOrder) {
  EmbeddingTable t;
  EXPECT_TRUE(t.empty());
  const uint64_t far = EmbeddingTable::kDirectIds + 5;
  struct Put {
    uint64_t id;
    size_t size;
    float value;
  };
  // Stored out of order, so the ascending visits below must come from the table; kChunkSlots + 1
  // lands in the second chunk.
  const Put puts[] = {{7, 3, 7.0f}, {0, 2, 0.5f}, {EmbeddingTable::kChunkSlots + 1, 3, 2.0f},
                      {far, 1, 9.0f}, {7, 4, 8.0f}, {3, 0, 0.0f}};
  for (const Put& p : puts) t.put(p.id, filled(p.size, p.value));
  EXPECT_EQ(t.size(), 5u);  // id 7 was replaced, not added
  bool found = false;
  EXPECT_EQ(t.get(7, &found).size(), 4u);
  EXPECT_TRUE(found);
  EXPECT_EQ(t.get(7)[3], 8.0f);
  EXPECT_TRUE(t.contains(3));  // an empty vector is stored too
  EXPECT_TRUE(t.get(3, &found).empty());
  EXPECT_TRUE(found);
  EXPECT_FALSE(t.contains(4));
  EXPECT_EQ(t.get(far)[0], 9.0f);

  std::vector<uint64_t> ids;
  t.for_each(0, UINT64_MAX, [&](uint64_t id, std::span<const float>) { ids.push_back(id); });
  t.for_each_far([&](uint64_t id, std::span<const float>) { ids.push_back(id); });
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 3, 7, EmbeddingTable::kChunkSlots + 1, far}));
  ids.clear();
  t.for_each(1, 8, [&](uint64_t id, std::span<const float>) { ids.push_back(id); });
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 7}));
}

TEST(EmbeddingTable, ScansDuringStoresSeeOnlyWholeRows) {
  // Every row of id i holds i in all its elements, and is stored twice; a scan running
  // meanwhile must never see a row in part.
  EmbeddingTable t;
  constexpr uint64_t kIds = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 2; ++round) {
      // The second round publishes new rows over ones a scan may still be reading.
      for (uint64_t id = 1; id <= kIds; ++id) t.put(id, filled(64, static_cast<float>(id)));
    }
    done = true;
  });
  size_t torn = 0;
  while (!done) {
    t.for_each(0, UINT64_MAX, [&](uint64_t id, std::span<const float> v) {
      if (v.size() != 64) ++torn;
      // Adds one per wrong element; ids up to 20,000 are exact as floats.
      for (float x : v) torn += x != static_cast<float>(id);
    });
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(t.size(), kIds);
}

}  // namespace
}  // namespace brivak::memory
