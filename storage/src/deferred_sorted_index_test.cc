#include "storage/src/deferred_sorted_index.h"

#include <atomic>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brivak::storage {
namespace {

using Keys = std::vector<std::string>;

TEST(DeferredSortedIndex, RangeFromSortsAndDropsDuplicates) {
  DeferredSortedIndex idx;
  for (const char* k : {"b", "a", "b"}) idx.insert(k);
  EXPECT_EQ(idx.range_from(""), (Keys{"a", "b"}));
}

TEST(DeferredSortedIndex, RangeFromStartKeys) {
  DeferredSortedIndex idx;
  for (const char* k : {"b", "ab", "a", "d"}) idx.insert(k);
  struct Case {
    const char* start;
    Keys want;
  };
  const Case cases[] = {
      {"", {"a", "ab", "b", "d"}}, {"a", {"a", "ab", "b", "d"}}, {"aa", {"ab", "b", "d"}},
      {"c", {"d"}},                {"e", {}},                    {"b", {"b", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(idx.range_from(c.start), c.want);
  }
}

TEST(DeferredSortedIndex, UnsignedByteOrder) {
  DeferredSortedIndex idx;
  idx.insert(std::string("\x80", 1));
  idx.insert(std::string("\x7f", 1));
  idx.insert(std::string("\x00", 1));
  idx.insert("");
  EXPECT_EQ(idx.range_from(""),
            (Keys{"", std::string("\x00", 1), std::string("\x7f", 1), std::string("\x80", 1)}));
}

TEST(DeferredSortedIndex, TheTenThousandthPendingKeySetsTheFlag) {
  DeferredSortedIndex idx;
  for (int i = 0; i < 9'999; ++i) idx.insert("k" + std::to_string(i));
  EXPECT_FALSE(idx.needs_compaction());
  idx.insert("k9999");
  EXPECT_TRUE(idx.needs_compaction());
  EXPECT_EQ(idx.pending_size(), 10'000u);  // insert alone never compacts
  EXPECT_EQ(idx.sorted_size(), 0u);
  EXPECT_EQ(idx.range_from("k9999").size(), 1u);
  EXPECT_FALSE(idx.needs_compaction());
  EXPECT_EQ(idx.pending_size(), 0u);
  EXPECT_EQ(idx.sorted_size(), 10'000u);
}

TEST(DeferredSortedIndex, LaterInsertsMergeInOrder) {
  DeferredSortedIndex idx;
  for (const char* k : {"c", "a"}) idx.insert(k);
  EXPECT_EQ(idx.range_from(""), (Keys{"a", "c"}));
  for (const char* k : {"b", "c", "d", "a"}) idx.insert(k);
  EXPECT_EQ(idx.range_from(""), (Keys{"a", "b", "c", "d"}));
  EXPECT_EQ(idx.range_prefix("b"), (Keys{"b"}));
  EXPECT_EQ(idx.range_prefix(""), (Keys{"a", "b", "c", "d"}));
}

// Keys that share their first 16 bytes, end inside them, hold zero bytes or bytes above
// 0x7f, inserted in batches both small and large beside the list already sorted (and
// again, as duplicates): every read equals a plain sort of the distinct keys.
TEST(DeferredSortedIndex, LongSharedPrefixesZeroAndHighBytesSortAsBytes) {
  const std::string alphabet("\x00\x01a\x7f\x80\xff", 6);
  std::mt19937 rng(7);
  auto random_key = [&] {
    static const std::string stems[] = {"", "t/", std::string(15, 'p'), std::string(16, 'p'),
                                        std::string(17, 'p'), std::string("t/\x00\x00", 4)};
    std::string k = stems[rng() % std::size(stems)];
    for (size_t n = rng() % 20; n > 0; --n) k += alphabet[rng() % alphabet.size()];
    return k;
  };
  DeferredSortedIndex idx;
  std::set<std::string> want;
  for (const size_t batch : {size_t{3000}, size_t{20}, size_t{2500}, size_t{1}, size_t{4000}}) {
    SCOPED_TRACE(batch);
    for (size_t i = 0; i < batch; ++i) {
      std::string k = random_key();
      want.insert(k);
      idx.insert(k);
      idx.insert(std::move(k));
    }
    EXPECT_EQ(idx.range_from(""), Keys(want.begin(), want.end()));
  }
  const std::string prefix(16, 'p');
  Keys with_prefix;
  for (const std::string& k : want) {
    if (k.starts_with(prefix)) with_prefix.push_back(k);
  }
  EXPECT_EQ(idx.range_prefix(prefix), with_prefix);
}

// Every key whose insert finished before a range read began is in that read.
TEST(DeferredSortedIndex, ConcurrentReadsMissNoFinishedInsert) {
  DeferredSortedIndex idx;
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20'000; ++i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "k%08d", i);
      idx.insert(buf);
      done.store(i + 1);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const int before = done.load();
        const size_t n = idx.range_from("").size();
        if (n < static_cast<size_t>(before)) failures++;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(idx.range_from("").size(), 20'000u);
}

}  // namespace
}  // namespace brivak::storage
