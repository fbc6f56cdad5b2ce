#include "grpc/src/security/rate_limiter.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivak::grpc {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

TEST(RateLimiter, BurstPassesThenOneTokenPerMillisecond) {
  RateLimiter limiter(1000, 100);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter.check_at("p", t0), std::nullopt) << i;
  // Exactly empty: a whole token is 1 ms away.
  EXPECT_EQ(limiter.check_at("p", t0), 1u);
  // Half a token back: truncated to 0 ms, and the refusal took nothing.
  EXPECT_EQ(limiter.check_at("p", t0 + 500us), 0u);
  EXPECT_EQ(limiter.check_at("p", t0 + 1ms), std::nullopt);
  EXPECT_EQ(limiter.check_at("p", t0 + 1ms), 1u);
  // A long pause refills only up to the burst.
  const Clock::time_point t1 = t0 + 10s;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter.check_at("p", t1), std::nullopt) << i;
  EXPECT_TRUE(limiter.check_at("p", t1).has_value());
}

TEST(RateLimiter, BucketsArePerPrincipalId) {
  RateLimiter limiter(1000, 2);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(limiter.check_at("a", t0), std::nullopt);
  EXPECT_EQ(limiter.check_at("a", t0), std::nullopt);
  EXPECT_TRUE(limiter.check_at("a", t0).has_value());
  EXPECT_EQ(limiter.check_at("b", t0), std::nullopt);
  EXPECT_EQ(limiter.bucket_count(), 2u);
}

TEST(RateLimiter, EarlierClockReadingRefillsNothing) {
  RateLimiter limiter(1000, 1);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(limiter.check_at("p", t0 + 5ms), std::nullopt);
  // A caller that read the clock before the last refill gets no credit for the gap...
  EXPECT_EQ(limiter.check_at("p", t0), 1u);
  // ...and does not move the refill mark back, which would credit the gap twice.
  EXPECT_EQ(limiter.check_at("p", t0 + 5ms + 500us), 0u);
  EXPECT_EQ(limiter.check_at("p", t0 + 6ms), std::nullopt);
}

TEST(RateLimiter, RetryAfterSaturatesWithoutRefill) {
  RateLimiter zero_rate(0, 1);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(zero_rate.check_at("p", t0), std::nullopt);
  EXPECT_EQ(zero_rate.check_at("p", t0 + 1h), std::numeric_limits<uint64_t>::max());
  RateLimiter no_burst(1000, 0);
  EXPECT_EQ(no_burst.check_at("p", t0), 1u);
}

TEST(RateLimiter, ConcurrentCallersNeverExceedTheBurst) {
  RateLimiter limiter(1, 100);  // one token a second: no refill within the test
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!limiter.check("shared")) allowed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(allowed.load(), 100);
  EXPECT_LE(allowed.load(), 101);  // a refill of one token may land during the run
}

}  // namespace
}  // namespace brivak::grpc
