/*
 * Checks a sharded hash map against exact expected results: single-key calls, whole-map visits,
 * the spread of keys over shards, and concurrent increments. Each test builds its own objects, so
 * none depends on the order the tests run in. Within a test the calls do build on each other, and
 * the expected values follow from the calls before them. The concurrent test joins its writers
 * before it stops the reader and adds up, because the total is exact only when no increment is
 * still running.
 */
#include "core/src/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brivak {
namespace {

TEST(KeyedHash, StringKeysHashAlikeWhateverTheirType) {
  KeyedHash<std::string> h;
  const std::string s = "tenant/agent-7";
  EXPECT_EQ(h(s), h(std::string_view(s)));
  EXPECT_EQ(h(s), h("tenant/agent-7"));
  // A seed that differs by one must change the hash, which shows that the seed takes part in the
  // result.
  KeyedHash<std::string> other{h.seed + 1};
  EXPECT_NE(h(s), other(s));
}

TEST(ShardedMap, ShardCountIsAPowerOfTwo) {
  // Each pair is the count asked for and the count expected. Requests round up to a power of two,
  // so 3 gives 4 and 17 gives 32, and 0 still gives one shard.
  const std::vector<std::pair<size_t, size_t>> cases = {{0, 1}, {1, 1}, {3, 4}, {16, 16},
                                                        {17, 32}};
  for (const auto& [asked, want] : cases) {
    SCOPED_TRACE(asked);
    EXPECT_EQ((ShardedMap<int, int>(asked).shard_count()), want);
  }
  const size_t def = ShardedMap<int, int>::default_shard_count();
  EXPECT_GE(def, 4u);
  // A power of two has a single set bit, which def - 1 lacks: 8 & 7 is 0, while 6 & 5 is 4.
  EXPECT_EQ(def & (def - 1), 0u);
}

TEST(ShardedMap, SingleKeyOperations) {
  ShardedMap<std::string, int> m(4);
  EXPECT_EQ(m.get("a"), std::nullopt);
  EXPECT_EQ(m.insert_or_assign("a", 1), std::nullopt);
  EXPECT_EQ(m.insert_or_assign("a", 2), 1);  // returns what it replaced
  EXPECT_EQ(m.get("a"), 2);
  EXPECT_FALSE(m.try_emplace("a", 3));  // present: unchanged
  EXPECT_EQ(m.get("a"), 2);
  EXPECT_TRUE(m.try_emplace("b", 3));
  EXPECT_TRUE(m.contains(std::string_view("b")));
  EXPECT_EQ(m.size(), 2u);

  EXPECT_EQ(m.with_read("a", [](const int* v) { return v ? *v * 10 : -1; }), 20);
  EXPECT_EQ(m.with_read("zz", [](const int* v) { return v ? *v : -1; }), -1);
  // The callback's result comes back through with_write and its change stays in the map: 3 + 4 is
  // read back as 7 below.
  EXPECT_TRUE(m.with_write("b", [](int* v) {
    if (v == nullptr) return false;
    *v += 4;
    return true;
  }));
  EXPECT_EQ(m.get("b"), 7);
  EXPECT_FALSE(m.with_write("zz", [](int* v) { return v != nullptr; }));
  EXPECT_FALSE(m.contains("zz"));  // with_write never inserts

  // A missing key starts from 0, so the first increment returns 1 and the second, on the stored
  // value, returns 2.
  EXPECT_EQ(m.upsert("c", [](int& v) { return ++v; }), 1);
  EXPECT_EQ(m.upsert("c", [](int& v) { return ++v; }), 2);

  int made = 0;
  // The factory may run only for the missing key; a second run would return 200 and leave made at
  // 2.
  EXPECT_EQ(m.get_or_insert_with("d", [&] { return ++made * 100; }), 100);
  EXPECT_EQ(m.get_or_insert_with("d", [&] { return ++made * 100; }), 100);
  EXPECT_EQ(made, 1);

  EXPECT_FALSE(m.erase_if("d", [](const int& v) { return v < 100; }));
  EXPECT_TRUE(m.erase_if("d", [](const int& v) { return v == 100; }));
  EXPECT_EQ(m.erase("a"), 2);
  EXPECT_EQ(m.erase("a"), std::nullopt);
  // With a and d erased, b and c are left.
  EXPECT_EQ(m.size(), 2u);
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(ShardedMap, MoveOnlyValuesAndNonTransparentKeys) {
  ShardedMap<int64_t, std::unique_ptr<int>> m(2);
  EXPECT_TRUE(m.try_emplace(7, std::make_unique<int>(70)));
  auto moved = std::make_unique<int>(71);
  EXPECT_FALSE(m.try_emplace(7, std::move(moved)));
  ASSERT_NE(moved, nullptr);  // not consumed when the key is present
  // An int argument is converted to the key type for the lookup.
  EXPECT_EQ(m.with_read(7, [](const std::unique_ptr<int>* v) { return **v; }), 70);
  auto removed = m.erase(int64_t{7});
  // This has to stop the test on failure, since the next line dereferences the optional.
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(**removed, 70);
}

TEST(ShardedMap, WholeMapVisitsMatchAnOrdinaryMap) {
  ShardedMap<int, int> m(8);
  std::map<int, int> want;
  for (int i = 0; i < 1000; ++i) {
    m.insert_or_assign(i, i * i);
    want[i] = i * i;
  }
  std::map<int, int> seen;
  m.for_each([&](const int& k, const int& v) { seen[k] = v; });
  EXPECT_EQ(seen, want);

  // The callback may change a value while it decides on the key. Of the keys 0 to 999, 334 are
  // multiples of 3, so 666 go, and key 3 ends with 9 + 1 = 10.
  EXPECT_EQ(m.retain([](const int& k, int& v) {
    v += 1;
    return k % 3 == 0;
  }), 666u);
  EXPECT_EQ(m.size(), 334u);
  EXPECT_EQ(m.get(3), 10);
  EXPECT_EQ(m.get(4), std::nullopt);
}

template <typename Map>
void expect_even_spread(const Map& m) {
  std::vector<int> per_shard(m.shard_count());
  constexpr int kKeys = 16000;
  for (int i = 0; i < kKeys; ++i) ++per_shard[m.shard_of(i)];
  // With 16 shards the mean is 1000, so a shard passes with 501 to 1999 keys.
  const int mean = kKeys / static_cast<int>(m.shard_count());
  for (size_t s = 0; s < per_shard.size(); ++s) {
    SCOPED_TRACE(s);
    // The expected deviation is about 30 keys; these bounds are far beyond chance.
    EXPECT_GT(per_shard[s], mean / 2);
    EXPECT_LT(per_shard[s], mean * 2);
  }
}

TEST(ShardedMap, SequentialKeysSpreadOverAllShards) {
  expect_even_spread(ShardedMap<int, int>(16));
  // Even the identity hash of std::hash<int> spreads: the shard comes from a re-mixed value.
  expect_even_spread(ShardedMap<int, int, std::hash<int>>(16));
}

TEST(ShardedMap, ConcurrentUpsertsLoseNoUpdate) {
  ShardedMap<std::string, int64_t> m(4);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  constexpr int kKeys = 37;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // Whole-map reads run beside the writers; bounded by the writers' end and a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      int64_t sum = 0;
      m.for_each([&](const std::string&, const int64_t& v) { sum += v; });
      EXPECT_GE(sum, 0);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the other captures
    // outlive the joins.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The offset t starts the threads on neighbouring keys, and with only 37 keys they keep
        // meeting on the same entries.
        m.upsert("key-" + std::to_string((i + t) % kKeys), [](int64_t& v) { ++v; });
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  int64_t total = 0;
  m.for_each([&](const std::string&, const int64_t& v) { total += v; });
  // All 4 * 5000 = 20000 increments must show up; a lost one would lower the sum.
  EXPECT_EQ(total, int64_t{kThreads} * kRounds);
  EXPECT_EQ(m.size(), static_cast<size_t>(kKeys));
}

}  // namespace
}  // namespace brivak
