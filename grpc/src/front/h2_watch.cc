#include "grpc/src/front/h2_watch.h"

#include <algorithm>
#include <cstring>

namespace brivak::grpc {
namespace {

constexpr uint8_t kPreface[H2ClientWatch::kPrefaceSize + 1] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kRstStream = 0x3;

}  // namespace

void TokenBucket::refill(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - refilled_at_).count();
  if (elapsed <= 0) return;
  tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
  refilled_at_ = now;
}

bool TokenBucket::take(double n, Clock::time_point now) {
  refill(now);
  if (tokens_ < n) {
    tokens_ = 0;
    return false;
  }
  tokens_ -= n;
  return true;
}

bool TokenBucket::full_at(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - refilled_at_).count();
  return tokens_ + std::max(0.0, elapsed) * per_second_ >= burst_;
}

H2ClientWatch::H2ClientWatch(Limits limits, Clock::time_point now)
    : resets_allowed_(limits.reset_burst, limits.resets_per_second, now) {}

H2ClientWatch::Verdict H2ClientWatch::feed(std::span<const uint8_t> bytes, Clock::time_point now) {
  size_t at = 0;
  const size_t n = bytes.size();
  while (at < n && verdict_ == Verdict::kForward) {
    if (preface_seen_ < kPrefaceSize) {
      const size_t take = std::min(kPrefaceSize - preface_seen_, n - at);
      if (std::memcmp(bytes.data() + at, kPreface + preface_seen_, take) != 0) {
        verdict_ = Verdict::kBadPreface;
        break;
      }
      preface_seen_ += take;
      at += take;
      continue;
    }
    if (payload_left_ > 0) {
      const size_t skip = std::min<size_t>(payload_left_, n - at);
      payload_left_ -= static_cast<uint32_t>(skip);
      at += skip;
      continue;
    }
    const size_t take = std::min(sizeof(header_) - header_seen_, n - at);
    std::memcpy(header_ + header_seen_, bytes.data() + at, take);
    header_seen_ += take;
    at += take;
    if (header_seen_ < sizeof(header_)) break;
    header_seen_ = 0;
    payload_left_ = (uint32_t{header_[0]} << 16) | (uint32_t{header_[1]} << 8) | header_[2];
    if (header_[3] == kRstStream) {
      ++resets_;
      if (!resets_allowed_.take(1, now)) verdict_ = Verdict::kTooManyResets;
    }
  }
  return verdict_;
}

}  // namespace brivak::grpc
