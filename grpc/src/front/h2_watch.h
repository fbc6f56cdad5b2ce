#pragma once
// H2ClientWatch: follows the bytes a client sends on an HTTP/2 connection, frame by frame,
// without buffering them, and tells the relay in front of grpc when to stop forwarding.
//
// grpc 1.51 creates a call for every HEADERS frame before any handler sees it and has no
// defence against a client that opens and at once resets streams ("rapid reset"): a few
// connections doing so queue hundreds of thousands of calls and keep the server busy for
// a minute. The watch charges every RST_STREAM the client sends to a token bucket
// (a burst of `reset_burst`, refilled at `resets_per_second`); a client that spends it
// has its connection closed. A well-behaved client cancels calls far more slowly.
//
// It also checks the client connection preface ("PRI * HTTP/2.0..."), so the relay can
// refuse a connection that does not speak HTTP/2 before grpc is handed anything.
//
// Thread safety: none; one watch per connection, fed by that connection's reader.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brivak::grpc {

// A token bucket: `burst` tokens at first and at most, refilled at `per_second`.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double burst, double per_second, Clock::time_point now)
      : burst_(burst), per_second_(per_second), tokens_(burst), refilled_at_(now) {}

  // Takes `n` tokens; false (the bucket left empty) when there were fewer.
  bool take(double n, Clock::time_point now);
  // True when the bucket would be full at `now`: forgetting it changes nothing.
  bool full_at(Clock::time_point now) const;

 private:
  void refill(Clock::time_point now);

  double burst_;
  double per_second_;
  double tokens_;
  Clock::time_point refilled_at_;
};

class H2ClientWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    double reset_burst = 1000;
    double resets_per_second = 100;
  };

  enum class Verdict : uint8_t {
    kForward,        // pass the bytes on
    kBadPreface,     // not an HTTP/2 client: close without forwarding
    kTooManyResets,  // rapid reset: close the connection
  };

  explicit H2ClientWatch(Limits limits, Clock::time_point now = Clock::now());

  // Follows `bytes`, the next bytes the client sent. Once a verdict other than kForward
  // is given, later calls keep returning it.
  Verdict feed(std::span<const uint8_t> bytes, Clock::time_point now);

  // True once the whole 24-byte preface has arrived intact.
  bool preface_complete() const { return preface_seen_ == kPrefaceSize; }

  // Every RST_STREAM frame seen so far (the relay also charges them to the peer).
  uint64_t resets_seen() const { return resets_; }

  static constexpr size_t kPrefaceSize = 24;

 private:
  Verdict verdict_ = Verdict::kForward;
  size_t preface_seen_ = 0;
  // The frame header being read (9 bytes), then the payload bytes left to skip.
  uint8_t header_[9] = {};
  size_t header_seen_ = 0;
  uint32_t payload_left_ = 0;
  TokenBucket resets_allowed_;
  uint64_t resets_ = 0;
};

}  // namespace brivak::grpc
