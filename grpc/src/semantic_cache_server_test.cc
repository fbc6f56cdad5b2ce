#include "grpc/src/semantic_cache_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace brivak::grpc {
namespace {

class SemanticCacheTest : public ::testing::Test {
 protected:
  v1::SemanticCachePutResponse put(const std::string& key, const std::string& value,
                                   std::vector<float> embedding, uint64_t ttl = 0,
                                   const std::string& cache = "c") {
    v1::SemanticCachePutRequest req;
    req.set_cache_name(cache);
    req.set_key(key);
    req.set_value(value);
    req.mutable_key_embedding()->Add(embedding.begin(), embedding.end());
    req.set_ttl_seconds(ttl);
    return server.put(req);
  }
  v1::SemanticCacheGetResponse get(std::vector<float> query, float threshold = 0,
                                   const std::string& cache = "c") {
    v1::SemanticCacheGetRequest req;
    req.set_cache_name(cache);
    req.set_query("ignored");
    req.mutable_query_embedding()->Add(query.begin(), query.end());
    req.set_similarity_threshold(threshold);
    return server.get(req);
  }
  v1::SemanticCacheStatsResponse stats(const std::string& cache = "c") {
    v1::SemanticCacheStatsRequest req;
    req.set_cache_name(cache);
    return server.get_stats(req);
  }
  uint32_t invalidate(const std::string& pattern, const std::string& cache = "c") {
    v1::SemanticCacheInvalidateRequest req;
    req.set_cache_name(cache);
    req.set_pattern(pattern);
    return server.invalidate(req).invalidated_count();
  }

  SemanticCacheServer server;
};

TEST_F(SemanticCacheTest, UnknownCachesMissOnGetAndAnswerZerosElsewhere) {
  const auto stats_before = stats("new");
  EXPECT_EQ(stats_before.SerializeAsString(), "");  // all four fields 0
  EXPECT_EQ(invalidate("", "new"), 0u);
  const auto miss = get({1, 0}, 0, "new");
  EXPECT_FALSE(miss.hit());
  EXPECT_EQ(miss.SerializeAsString(), "");
  const auto after = stats("new");
  EXPECT_EQ(after.miss_count(), 1u);
  EXPECT_EQ(after.hit_count(), 0u);
  EXPECT_EQ(after.hit_rate(), 0.0f);
}

TEST_F(SemanticCacheTest, ThresholdsBelowOrEqualZeroAndNanMeanTheDefault) {
  // Against the query (1, 0): (3, 4) has similarity exactly 0.6f, (12, 5) 12/13.
  ASSERT_TRUE(put("k", "v", {3, 4}).success());
  ASSERT_TRUE(put("close", "w", {12, 5}, 0, "d").success());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string cache;
    float threshold;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"c", 0.5f, true},  {"c", 0.6f, true},  {"c", 0.61f, false}, {"c", 0.0f, false},
      {"c", -1.0f, false}, {"c", nan, false}, {"d", 0.0f, true},   {"d", nan, true},
      {"d", -3.0f, true},  {"d", 0.95f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache + " " + std::to_string(c.threshold));
    const auto r = get({1, 0}, c.threshold, c.cache);
    EXPECT_EQ(r.hit(), c.hit);
    if (!r.hit()) {
      EXPECT_EQ(r.SerializeAsString(), "");
      continue;
    }
    EXPECT_EQ(r.matched_key(), c.cache == "c" ? "k" : "close");
    EXPECT_EQ(r.value(), c.cache == "c" ? "v" : "w");
    EXPECT_EQ(r.similarity(), c.cache == "c" ? 0.6f : 12.0f / 13.0f);
  }
}

TEST_F(SemanticCacheTest, BestEntryWinsAndTiesKeepOneOfThem) {
  put("low", "1", {12, 5});
  put("high", "2", {40, 9});
  put("other length", "3", {1, 0, 0});
  auto r = get({1, 0});
  EXPECT_TRUE(r.hit());
  EXPECT_EQ(r.matched_key(), "high");
  EXPECT_EQ(r.value(), "2");

  put("twin a", "a", {2, 0}, 0, "tie");
  put("twin b", "b", {5, 0}, 0, "tie");
  const auto first = get({1, 0}, 0, "tie");
  EXPECT_TRUE(first.hit());
  EXPECT_EQ(first.similarity(), 1.0f);
  // The walk order is fixed while the cache is unchanged, so the answer is too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get({1, 0}, 0, "tie").matched_key(), first.matched_key());
}

TEST_F(SemanticCacheTest, QueriesOfZerosEmptyOrOtherLengthNeverHit) {
  put("k", "v", {1, 1});
  for (const auto& q : std::vector<std::vector<float>>{{0, 0}, {}, {1, 1, 1}, {1}}) {
    SCOPED_TRACE(q.size());
    EXPECT_FALSE(get(q, 1e-30f).hit());
  }
  put("zero", "z", {0, 0}, 0, "zeros");
  EXPECT_FALSE(get({1, 1}, 1e-30f, "zeros").hit());
  EXPECT_EQ(stats().miss_count(), 4u);
}

TEST_F(SemanticCacheTest, PutReplacesTheWholeEntryUnderOneKeyText) {
  put("k", "first", {1, 0}, 1);
  put("k", "second", {0, 1});
  put("", "empty key", {-1, 0}, 0, "");
  EXPECT_EQ(stats().entry_count(), 1u);
  const auto r = get({0, 1});
  EXPECT_TRUE(r.hit());
  EXPECT_EQ(r.value(), "second");
  EXPECT_FALSE(get({1, 0}).hit());
  // The empty text is a valid cache name and key.
  const auto e = get({-1, 0}, 0, "");
  EXPECT_TRUE(e.hit());
  EXPECT_EQ(e.matched_key(), "");
  EXPECT_EQ(e.value(), "empty key");
}

TEST_F(SemanticCacheTest, TtlsTooLargeForTheClockNeverExpire) {
  for (uint64_t ttl : {uint64_t{9223372036854775807ull}, std::numeric_limits<uint64_t>::max(),
                       uint64_t{9223372036ull}, uint64_t{3600}}) {
    SCOPED_TRACE(ttl);
    const std::string cache = "ttl" + std::to_string(ttl);
    EXPECT_TRUE(put("k", "v", {1}, ttl, cache).success());
    EXPECT_TRUE(get({1}, 0, cache).hit());
  }
}

TEST_F(SemanticCacheTest, InvalidateMatchesSubstringsCaseSensitivelyAndKeepsCounters) {
  put("user:1", "a", {1});
  put("superuser", "b", {1});
  put("User:2", "c", {1});
  put("other", "d", {1});
  get({1});
  get({});
  EXPECT_EQ(invalidate("user"), 2u);
  EXPECT_EQ(stats().entry_count(), 2u);
  EXPECT_EQ(invalidate("nothing"), 0u);
  EXPECT_EQ(invalidate(""), 2u);
  const auto s = stats();
  EXPECT_EQ(s.entry_count(), 0u);
  EXPECT_EQ(s.hit_count(), 1u);
  EXPECT_EQ(s.miss_count(), 1u);
  EXPECT_EQ(invalidate(""), 0u);
}

TEST_F(SemanticCacheTest, HitRateIsHitsOverLookups) {
  put("k", "v", {1});
  get({1});
  for (int i = 0; i < 3; ++i) get({-1});
  const auto s = stats();
  EXPECT_EQ(s.hit_count(), 1u);
  EXPECT_EQ(s.miss_count(), 3u);
  EXPECT_EQ(s.hit_rate(), 0.25f);
}

TEST_F(SemanticCacheTest, RacingFirstUsesOfOneCacheShareOneInstance) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        put("k" + std::to_string(t) + "-" + std::to_string(i), "v", {1}, 0, "shared");
        get({1}, 0, "shared");
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto s = stats("shared");
  EXPECT_EQ(s.entry_count(), uint64_t{kThreads * kPerThread});
  EXPECT_EQ(s.hit_count(), uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace brivak::grpc
