/*
 * Pins the tokenizer's ids, the cache key hash and the behaviour of the count cache. The cache
 * cannot be inspected directly, so its tests read the hit and miss statistics after a fixed
 * sequence of calls. Small capacities and a zero lifetime bring about eviction and expiry without
 * waiting, and the last test shares one counter between threads.
 */
#include "query/src/text/exact_token_counter.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/src/siphash.h"

namespace brivak::query {
namespace {

using Ids = std::vector<uint32_t>;

TEST(ExactTokenCounter, TokenizeTable) {
  struct Case {
    std::string text;
    Ids want;
  };
  // Matching is greedy from the left, not optimal: "ation" takes "at" first, then 'i' and "on", so
  // "tion" is never tried. Three spaces become one double-space piece and a single space.
  // "<|endoftext|" lacks its last byte and falls apart into ordinary pieces.
  const Case cases[] = {
      {"", {}},
      {"the", {200}},
      {" the", {219}},
      {"The", {84, 104, 101}},
      {"hello world", {104, 101, 108, 108, 111, 32, 119, 211, 108, 100}},
      {"ation", {215, 105, 209}},
      {"and", {210, 100}},
      {" and", {223}},
      {"   ", {227, 32}},
      {"\t\tx", {229, 229, 120}},
      {"a<|endoftext|>b", {97, 100257, 98}},
      {"<|fim_prefix|><|fim_middle|><|fim_suffix|>", {100258, 100259, 100260}},
      {"<|endoftext|", {60, 124, 206, 100, 111, 102, 116, 101, 120, 116, 124}},
      {"\r\n", {13, 228}},
      {"\u00e9", {233}},
      {"\u20ac", {255}},
      {"\U0001F600", {255}},
      {"\x7f\x01", {127, 1}},
      {"\u00fe\u00ff", {254, 255}},
      {"```...->=>==!=", {230, 231, 232, 233, 234, 235}},
      {"\xff" "a", {255, 97}},  // an invalid byte is one fallback token
  };
  ExactTokenCounter counter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(counter.tokenize(c.text), c.want);
    EXPECT_EQ(counter.count_cached(c.text), c.want.size());
    EXPECT_EQ(count_tokens_exact(c.text), c.want.size());
  }
}

TEST(ExactTokenCounter, VocabularySizes) {
  EXPECT_EQ(BpeVocab::shared().token_ids.size(), 131u);
  EXPECT_EQ(BpeVocab::shared().special_tokens.size(), 4u);
  // Equal addresses show that the vocabulary is one shared object and is not rebuilt per call.
  EXPECT_EQ(&BpeVocab::shared(), &BpeVocab::shared());
}

TEST(ExactTokenCounter, CacheKeyIsSipHash13OfTextAndFF) {
  // The keys the cache uses; the vectors are SipHash-1-3 with zero keys.
  EXPECT_EQ(siphash13(std::string_view("\xff", 1)), 0x30406ea523c53defull);
  EXPECT_EQ(siphash13("hello world\xff"), 0x7161eb5598bec7cfull);
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cull);
}

TEST(ExactTokenCounter, CachesUpToMaxCachedLen) {
  ExactTokenCounter counter;
  // No piece contains 'x', so each byte is one token and the expected counts equal the lengths.
  const std::string fits(10000, 'x');
  const std::string too_long(10001, 'x');
  EXPECT_EQ(counter.count_cached(fits), 10000u);
  EXPECT_EQ(counter.stats().misses.load(), 1u);
  EXPECT_EQ(counter.stats().tokens_counted.load(), 10000u);
  EXPECT_EQ(counter.count_cached(fits), 10000u);
  EXPECT_EQ(counter.stats().hits.load(), 1u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(counter.count_cached(too_long), 10001u);
  EXPECT_EQ(counter.stats().hits.load(), 1u);
  // One miss from the first call and two from the long text, which is counted again each time.
  EXPECT_EQ(counter.stats().misses.load(), 3u);
  EXPECT_EQ(counter.stats().tokens_counted.load(), 10000u);  // uncached counts add nothing
}

TEST(ExactTokenCounter, FreshCountersShareNothing) {
  EXPECT_EQ(count_tokens_exact("hello world"), 10u);
  EXPECT_EQ(count_tokens_exact("hello world"), 10u);
  ExactTokenCounter a, b;
  (void)a.count_cached("x y");
  (void)b.count_cached("x y");
  // Counter `a` has already cached this text, so a hit here would mean that the two share a cache.
  EXPECT_EQ(b.stats().hits.load(), 0u);
  EXPECT_EQ(b.stats().misses.load(), 1u);
}

TEST(ExactTokenCounter, CacheBoundAndTimeToLive) {
  ExactTokenCounterConfig small;
  small.cache_capacity = 2;
  ExactTokenCounter counter(small);
  for (const char* t : {"one", "two", "three"}) (void)counter.count_cached(t);
  // "one" was the oldest write and made room for "three".
  (void)counter.count_cached("three");
  (void)counter.count_cached("two");
  // Both lookups hit, and neither refreshes its entry, because eviction follows write order and
  // not use.
  EXPECT_EQ(counter.stats().hits.load(), 2u);
  (void)counter.count_cached("one");
  EXPECT_EQ(counter.stats().hits.load(), 2u);
  // Three first-time misses plus the one for the evicted "one".
  EXPECT_EQ(counter.stats().misses.load(), 4u);

  ExactTokenCounterConfig expired;
  expired.time_to_live_secs = 0;  // every entry is dead at its write
  ExactTokenCounter short_lived(expired);
  for (int i = 0; i < 3; ++i) (void)short_lived.count_cached("again");
  EXPECT_EQ(short_lived.stats().hits.load(), 0u);
  EXPECT_EQ(short_lived.stats().misses.load(), 3u);

  ExactTokenCounterConfig none;
  none.cache_capacity = 0;
  ExactTokenCounter uncached(none);
  // With capacity 0 nothing is stored, yet the count must still be right.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(uncached.count_cached("the"), 1u);
  EXPECT_EQ(uncached.stats().hits.load(), 0u);
}

TEST(ExactTokenCounter, ConcurrentCountsOnOneCounter) {
  ExactTokenCounterConfig cfg;
  // 64 entries for 200 different texts keep eviction running while the threads overlap.
  cfg.cache_capacity = 64;
  ExactTokenCounter counter(cfg);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 200 share no factor, so each thread goes through all 200 texts ten times, starting
        // at a different offset.
        const std::string text = "text " + std::to_string((i * 7 + t) % 200);
        // tokenize() bypasses the cache, so it gives an independent value to check the cached
        // count against.
        EXPECT_EQ(counter.count_cached(text), counter.tokenize(text).size());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each of the 4 * 2000 calls adds to exactly one of the two statistics. How they split depends
  // on thread timing, so only the sum is fixed.
  EXPECT_EQ(counter.stats().hits.load() + counter.stats().misses.load(), 8000u);
}

}  // namespace
}  // namespace brivak::query
