#pragma once
// RateLimiter: one token bucket per principal id. A new bucket starts full (`burst`
// tokens) and refills at `rate` tokens per second up to `burst`; each allowed call takes
// one whole token, a refused call takes none and learns how many milliseconds remain
// until a whole token is back.
//
// Thread safety: all members may be called concurrently; every check takes the one table
// lock for a hash lookup and a few float operations. Buckets are never evicted.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/keyed_hash.h"
#include "core/src/mutex.h"

namespace brivak::grpc {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(uint64_t rate, uint64_t burst) : rate_(rate), burst_(burst) {}

  // Nothing when allowed; else the retry-after in milliseconds: (1 - tokens) / rate
  // seconds, truncated toward zero and saturated into 64 bits.
  std::optional<uint64_t> check(std::string_view principal_id) { return check_at(principal_id, Clock::now()); }

  // As check(), at the monotonic instant `now`. An instant before the bucket's last refill
  // (a caller that read the clock earlier but got the lock later) refills nothing.
  std::optional<uint64_t> check_at(std::string_view principal_id, Clock::time_point now);

  uint64_t rate() const { return rate_; }
  uint64_t burst() const { return burst_; }
  size_t bucket_count() const;

 private:
  struct TokenBucket {
    double tokens;
    double rate;
    double capacity;
    Clock::time_point last_refill;
  };

  // Immutable after construction.
  const uint64_t rate_;
  const uint64_t burst_;

  mutable Mutex mu_;
  std::unordered_map<std::string, TokenBucket, KeyedHash<std::string>, std::equal_to<>> buckets_
      BRIVAK_GUARDED_BY(mu_);
};

}  // namespace brivak::grpc
