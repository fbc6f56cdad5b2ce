#pragma once
// H2ClientWatch: follows the frames of an HTTP/2 connection in both directions, without
// buffering them, and tells the relay in front of grpc when to stop forwarding.
//
// grpc 1.51 creates a call for every HEADERS frame before any handler sees it and has no
// defence against a client that opens and at once resets streams ("rapid reset"): a few
// connections doing so queue hundreds of thousands of calls and keep the server busy for
// a minute. Real clients reset streams too (deadlines, hedged requests, closed
// subscriptions), but mostly streams the server has already answered, or long-lived ones.
// So the watch charges only premature resets: an RST_STREAM from the client for a stream
// it opened less than `premature_within` ago and the server has not yet answered (sent
// no HEADERS on it). They go to a token bucket (a burst of `reset_burst`, refilled at
// `resets_per_second`); once it is spent, the connection is closed only while premature
// resets are also at least `premature_share` of the streams it opened lately (both
// counts decay by half every `share_half_life`). A flood of HEADERS+RST_STREAM is all
// premature resets and is closed after the burst; a client that cancels thousands of
// answered streams is never charged.
//
// PING and SETTINGS frames (not their acknowledgements) cost the server an answer each
// that a client which never reads leaves queued: they share a second bucket
// (`control_burst`, `control_per_second`), past which the connection is closed.
//
// It also checks the client connection preface ("PRI * HTTP/2.0..."), so the relay can
// refuse a connection that does not speak HTTP/2 before grpc is handed anything, and it
// counts the streams open on the connection, so the relay can tell an idle connection.
//
// Memory: one entry per stream open on the connection, at most `max_tracked_streams`
// (grpc refuses streams beyond its concurrency cap with RST_STREAM, which ends them here).
// A reset of a stream not tracked because the table was full counts as premature.
//
// Thread safety: none; one watch per connection, fed by that connection's relay thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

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

// Reads HTTP/2 frame headers out of a byte stream split anywhere, skipping payloads.
class H2FrameCursor {
 public:
  struct Header {
    uint32_t length;
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
  };

  // Consumes bytes from `bytes` starting at `at` up to the end of the next frame header;
  // true (and `out` set) when a whole header was read. The payload is skipped on later
  // calls.
  bool next(std::span<const uint8_t> bytes, size_t& at, Header& out);

 private:
  uint8_t header_[9] = {};
  size_t header_seen_ = 0;
  uint32_t payload_left_ = 0;
};

class H2ClientWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    double reset_burst = 1000;  // premature resets
    double resets_per_second = 100;
    std::chrono::milliseconds premature_within{1000};
    double premature_share = 0.5;
    std::chrono::milliseconds share_half_life{10'000};
    double control_burst = 1000;  // PING and SETTINGS frames
    double control_per_second = 100;
    size_t max_tracked_streams = 512;  // twice grpc's concurrent streams per connection
  };

  enum class Verdict : uint8_t {
    kForward,              // pass the bytes on
    kBadPreface,           // not an HTTP/2 client: close without forwarding
    kTooManyResets,        // rapid reset: close the connection
    kTooManyControlFrames, // PING or SETTINGS flood: close the connection
  };

  explicit H2ClientWatch(Limits limits, Clock::time_point now = Clock::now());

  // Follows `bytes`, the next bytes the client sent. Once a verdict other than kForward
  // is given, later calls keep returning it.
  Verdict feed(std::span<const uint8_t> bytes, Clock::time_point now);

  // Follows `bytes`, the next bytes the server sent to the client (after the preface).
  void feed_server(std::span<const uint8_t> bytes, Clock::time_point now);

  // True once the whole 24-byte preface has arrived intact.
  bool preface_complete() const { return preface_seen_ == kPrefaceSize; }

  // Every RST_STREAM frame the client sent so far, and the premature ones among them
  // (the relay also charges those to the peer address).
  uint64_t resets_seen() const { return resets_; }
  uint64_t premature_resets() const { return premature_; }

  // Streams open now (opened by the client, not yet ended on both sides nor reset), and
  // when a stream last opened or ended: the connection carries no call while the first
  // is 0.
  size_t open_streams() const { return streams_.size(); }
  Clock::time_point last_stream_change() const { return last_change_; }

  static constexpr size_t kPrefaceSize = 24;

 private:
  struct Stream {
    Clock::time_point opened_at;
    bool answered = false;
    bool client_ended = false;
    bool server_ended = false;
  };

  void on_client_frame(const H2FrameCursor::Header& h, Clock::time_point now);
  void on_server_frame(const H2FrameCursor::Header& h, Clock::time_point now);
  void on_reset(uint32_t stream, Clock::time_point now);
  void end_stream(std::unordered_map<uint32_t, Stream>::iterator it, Clock::time_point now);
  void decay(Clock::time_point now);

  const Limits limits_;
  Verdict verdict_ = Verdict::kForward;
  size_t preface_seen_ = 0;
  H2FrameCursor client_frames_;
  H2FrameCursor server_frames_;
  TokenBucket resets_allowed_;
  TokenBucket control_allowed_;
  uint64_t resets_ = 0;
  uint64_t premature_ = 0;
  std::unordered_map<uint32_t, Stream> streams_;
  uint32_t last_client_stream_ = 0;
  // A stream went untracked (the table was full) within the premature lifetime.
  Clock::time_point overflowed_at_{};
  bool overflowed_ = false;
  // Streams opened and premature resets lately, both halved every share_half_life.
  double opened_lately_ = 0;
  double premature_lately_ = 0;
  Clock::time_point decayed_at_;
  Clock::time_point last_change_;
};

}  // namespace brivak::grpc
