#include "grpc/src/security/rate_limiter.h"

#include <algorithm>

#include "core/src/checked_math.h"

namespace brivak::grpc {

std::optional<uint64_t> RateLimiter::check_at(std::string_view principal_id, Clock::time_point now) {
  MutexLock lock(mu_);
  auto it = buckets_.find(principal_id);
  if (it == buckets_.end()) {
    const double burst = static_cast<double>(burst_);
    it = buckets_.emplace(std::string(principal_id), TokenBucket{burst, static_cast<double>(rate_), burst, now}).first;
  }
  TokenBucket& b = it->second;
  const double elapsed =
      now > b.last_refill ? std::chrono::duration<double>(now - b.last_refill).count() : 0.0;
  b.tokens = std::min(b.tokens + elapsed * b.rate, b.capacity);
  // Keep the later instant: moving the mark back would credit the time between the two
  // readings a second time.
  b.last_refill = std::max(b.last_refill, now);
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return std::nullopt;
  }
  // A zero rate gives an infinite wait, which saturates to the largest value.
  return saturating_cast<uint64_t>((1.0 - b.tokens) / b.rate * 1000.0);
}

size_t RateLimiter::bucket_count() const {
  MutexLock lock(mu_);
  return buckets_.size();
}

}  // namespace brivak::grpc
