/*
 * Exercises expiry arithmetic, the liveness rule, one namespace's map and the creation of key
 * spaces. Instants are built by hand and passed to each call, so entries expire without sleeping
 * and one test can look at the same entry before and after its expiry; only the clock test reads
 * real time. The namespace tests run on one thread, while the last test races several threads on
 * one store.
 */
#include "grpc/src/kv_store.h"

#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brivak::grpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::Pair;

constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

MonoInstant at(int64_t secs, int32_t nanos = 0) { return MonoInstant{secs, nanos}; }

TEST(KvExpiry, ExpiryIsNowPlusTtlWhenRepresentable) {
  struct Case {
    const char* label;
    MonoInstant now;
    uint64_t ttl;
    std::optional<MonoInstant> expected;
  };
  // From second 100 the largest time to live that fits is 2^63-1-100, which lands exactly on the
  // last representable second; one more yields nullopt. The nanoseconds pass through unchanged,
  // hence 5 on both sides.
  const Case cases[] = {
      {"zero ttl never expires", at(100, 5), 0, std::nullopt},
      {"one second", at(100, 5), 1, at(101, 5)},
      {"largest representable", at(100, 5), static_cast<uint64_t>(kMaxSecs - 100),
       at(kMaxSecs, 5)},
      {"one past the largest", at(100, 5), static_cast<uint64_t>(kMaxSecs - 100) + 1,
       std::nullopt},
      {"u64 max", at(100, 5), kMaxU64, std::nullopt},
      {"u64 max at time zero", at(0, 0), kMaxU64, std::nullopt},
      {"i64 max at time zero", at(0, 0), static_cast<uint64_t>(kMaxSecs), at(kMaxSecs, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(expiry_after(c.now, c.ttl), c.expected);
  }
}

// Instants compare by seconds first and nanoseconds second, so 9 s 999,999,999 ns is still before
// 10 s 500 ns. One nanosecond past the expiry is enough to end the entry.
TEST(KvExpiry, EntryIsLiveUpToAndIncludingItsExpiryInstant) {
  const KvEntryData e{"v", at(10, 500)};
  EXPECT_TRUE(e.live_at(at(9, 999'999'999)));
  EXPECT_TRUE(e.live_at(at(10, 500)));
  EXPECT_FALSE(e.live_at(at(10, 501)));
  EXPECT_FALSE(e.live_at(at(11, 0)));
  const KvEntryData forever{"v", std::nullopt};
  EXPECT_TRUE(forever.live_at(at(kMaxSecs, 999'999'999)));
}

TEST(KvExpiry, MonotonicClockDoesNotGoBack) {
  const MonoInstant a = mono_now();
  const MonoInstant b = mono_now();
  // Two readings in a row may be equal, so the check allows equality.
  EXPECT_LE(a, b);
  EXPECT_GE(a.nanos, 0);
  EXPECT_LT(a.nanos, 1'000'000'000);
}

TEST(NamespaceKv, GetRemovesExpiredEntryButPeekLeavesIt) {
  NamespaceKv kv;
  kv.put("k", "v", at(10));
  EXPECT_THAT(kv.get_removing_expired("k", at(10)), Optional(std::string("v")));

  // Looking at 11 and then at 10 tells a hidden entry from a removed one: had the first peek
  // removed it, the second would find nothing.
  EXPECT_EQ(kv.peek("k", at(11)), std::nullopt);
  EXPECT_THAT(kv.peek("k", at(10)), Optional(std::string("v")));  // still stored

  EXPECT_EQ(kv.get_removing_expired("k", at(11)), std::nullopt);
  EXPECT_FALSE(kv.erase("k"));  // the expired entry was removed by the read
}

TEST(NamespaceKv, EraseReportsExpiredEntryThatNoGetRemoved) {
  NamespaceKv kv;
  kv.put("k", "v", at(10));
  EXPECT_EQ(kv.peek("k", at(20)), std::nullopt);
  // The result of erase reflects storage, not liveness, so an expired entry still counts once.
  EXPECT_TRUE(kv.erase("k"));
  EXPECT_FALSE(kv.erase("k"));
}

TEST(NamespaceKv, PutReplacesValueAndExpiry) {
  NamespaceKv kv;
  kv.put("k", "old", at(10));
  kv.put("k", "new", std::nullopt);
  // Had the first put's expiry of 10 outlived the replacement, the entry would be long dead at
  // this instant.
  EXPECT_THAT(kv.get_removing_expired("k", at(kMaxSecs)), Optional(std::string("new")));
  kv.put("k", "short", at(5));
  EXPECT_EQ(kv.get_removing_expired("k", at(6)), std::nullopt);
}

TEST(NamespaceKv, EmptyKeyAndEmptyValueAreOrdinary) {
  NamespaceKv kv;
  kv.put("", "", std::nullopt);
  // A present empty value must differ from an absent one, so the match is on an engaged optional
  // holding an empty string.
  EXPECT_THAT(kv.get_removing_expired("", at(0)), Optional(std::string()));
  EXPECT_THAT(kv.scan("", 0, at(0)), ElementsAre(Pair("", "")));
  EXPECT_TRUE(kv.erase(""));
  EXPECT_EQ(kv.get_removing_expired("", at(0)), std::nullopt);
}

// Compared as signed chars, 0x80 would be negative and sort ahead of the letters; as unsigned it
// comes after 0x7f.
TEST(NamespaceKv, ScanOrdersKeysAsUnsignedBytes) {
  NamespaceKv kv;
  for (const char* k : {"\x80", "\x7f", "ab", "a", "b"}) kv.put(k, "v", std::nullopt);
  kv.put("", "v", std::nullopt);
  std::vector<std::string> keys;
  for (const auto& [k, v] : kv.scan("", 0, at(0))) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("", "a", "ab", "b", "\x7f", "\x80"));
}

TEST(NamespaceKv, ScanFiltersByPrefixAndLiveness) {
  NamespaceKv kv;
  kv.put("a", "1", std::nullopt);
  kv.put("ab", "2", at(100));
  kv.put("abc", "3", at(50));  // expired at 60
  kv.put("b", "4", std::nullopt);
  EXPECT_THAT(kv.scan("a", 0, at(60)), ElementsAre(Pair("a", "1"), Pair("ab", "2")));
  // Scanning at the earlier instant 10 finds "abc" live again, since its expiry is 50 and the scan
  // at 60 left it stored.
  EXPECT_THAT(kv.scan("ab", 0, at(10)), ElementsAre(Pair("ab", "2"), Pair("abc", "3")));
  EXPECT_THAT(kv.scan("c", 0, at(0)), IsEmpty());
  EXPECT_TRUE(kv.erase("abc"));  // the scan skipped it without removing it
}

TEST(NamespaceKv, ScanWithLimitKeepsTheSmallestKeys) {
  NamespaceKv kv;
  // Enough keys to fill every shard, inserted in a scrambled order.
  std::vector<std::string> sorted;
  for (int i = 0; i < 500; ++i) {
    char buf[8];
    // 37 shares no factor with 500, so the products modulo 500 hit each number from 0 to 499 once;
    // i = 14 gives 518, hence "k018". Zero padding makes byte order agree with numeric order.
    std::snprintf(buf, sizeof buf, "k%03d", (i * 37) % 500);
    kv.put(buf, std::string("v") + buf, std::nullopt);
  }
  // This key sorts between "k000" and "k001", so a scan that counted expired entries would return
  // it already at limit 3.
  kv.put("k000x", "expired", at(1));
  for (int i = 0; i < 500; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "k%03d", i);
    sorted.push_back(buf);
  }
  struct Case {
    uint32_t limit;
    size_t expected;
  };
  // Limits under 500 reach the comparison against a full heap, 500 just fills it, larger ones
  // never do, and 0 takes the path without a heap.
  const Case cases[] = {{1, 1}, {3, 3}, {499, 499}, {500, 500}, {501, 500},
                        {std::numeric_limits<uint32_t>::max(), 500}, {0, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto got = kv.scan("k", c.limit, at(2));
    // Stops the test on a wrong size, since a longer result would index past the end of `sorted`.
    ASSERT_EQ(got.size(), c.expected);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, sorted[i]);
      EXPECT_EQ(got[i].second, "v" + sorted[i]);
    }
  }
}

TEST(KvStore, ConcurrentFirstUsesCreateOneKeySpace) {
  KvStore store;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<NamespaceKv>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed; `t`
    // is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] { seen[t] = store.get_or_create_namespace("ns"); });
  }
  for (auto& th : threads) th.join();
  for (const auto& p : seen) EXPECT_EQ(p.get(), seen[0].get());
  // The empty name and "default" are distinct key spaces.
  EXPECT_NE(store.get_or_create_namespace("").get(),
            store.get_or_create_namespace("default").get());
}

}  // namespace
}  // namespace brivak::grpc
