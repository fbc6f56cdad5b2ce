#include "memory/src/episode_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivak::memory {
namespace {

// Records across the growing chunks and well into the fixed ones: each id finds its own
// record, ids outside 1..size find none, and no stored record moves while others are added,
// whether each chunk is made by the append that needs it or ahead, as the store does (a
// chunk offered when none is wanted is left with the caller).
TEST(EpisodeRecords, IdsFindTheirRecordsAndRecordsNeverMove) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "chunks made ahead" : "chunks made by append");
    EpisodeRecords records;
    EXPECT_EQ(records.find(0), nullptr);
    EXPECT_EQ(records.find(1), nullptr);
    std::vector<const Episode*> addresses;
    constexpr size_t kRecords = 20000;  // past the 8,176 held by the growing chunks
    for (size_t i = 1; i <= kRecords; ++i) {
      Episode e;
      e.id = 999;  // replaced by the next id
      e.text = "episode " + std::to_string(i);
      const Episode& stored = records.append(std::move(e));
      ASSERT_EQ(stored.id, i);
      addresses.push_back(&stored);
      const size_t wanted = records.chunk_wanted();
      if (!ahead || wanted == 0) continue;
      std::unique_ptr<Episode[]> chunk = EpisodeRecords::make_chunk(wanted);
      records.add_chunk(chunk, wanted);
      ASSERT_EQ(chunk, nullptr) << i;
      EXPECT_EQ(records.chunk_wanted(), 0u);
      chunk = EpisodeRecords::make_chunk(wanted);
      records.add_chunk(chunk, wanted);  // the next chunk is there already
      EXPECT_NE(chunk, nullptr) << i;
    }
    EXPECT_EQ(records.size(), kRecords);
    for (size_t i = 1; i <= kRecords; ++i) {
      SCOPED_TRACE(i);
      const Episode* found = records.find(i);
      ASSERT_EQ(found, addresses[i - 1]);
      EXPECT_EQ(found->id, i);
      EXPECT_EQ(found->text, "episode " + std::to_string(i));
    }
    EXPECT_EQ(records.find(0), nullptr);
    EXPECT_EQ(records.find(kRecords + 1), nullptr);
    EXPECT_EQ(records.find(~uint64_t{0}), nullptr);
  }
}

}  // namespace
}  // namespace brivak::memory
