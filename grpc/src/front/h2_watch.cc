/*
 * Reads both directions of one HTTP/2 connection as frame headers and keeps a table of open
 * streams, from which it judges whether the client may go on. Client bytes pass the preface check,
 * then a frame cursor, then the client frame handler, where resets and control frames draw on
 * token buckets. Server bytes go through a cursor of their own and mark the same table entries as
 * answered or ended. A reset is therefore judged by the server frames fed before it: an answer fed
 * later does not count.
 */
#include "grpc/src/front/h2_watch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brivak::grpc {
namespace {

// The extra element holds the literal's terminating NUL; comparisons stop at kPrefaceSize and
// never reach it.
constexpr uint8_t kPreface[H2ClientWatch::kPrefaceSize + 1] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kData = 0x0;
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kRstStream = 0x3;
constexpr uint8_t kSettings = 0x4;
constexpr uint8_t kPing = 0x6;
constexpr uint8_t kEndStream = 0x1;  // on DATA and HEADERS
constexpr uint8_t kAck = 0x1;        // on SETTINGS and PING

}  // namespace

void TokenBucket::refill(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - refilled_at_).count();
  // Leaving refilled_at_ alone when time stands still or runs back keeps the same interval from
  // being credited twice.
  if (elapsed <= 0) return;
  tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
  refilled_at_ = now;
}

bool TokenBucket::take(double n, Clock::time_point now) {
  refill(now);
  if (tokens_ < n) {
    // The remainder is forfeited: at 1 token per second, a caller asking for 1 every half second
    // after a refusal finds 0.5 each time and never succeeds.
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

bool H2FrameCursor::next(std::span<const uint8_t> bytes, size_t& at, Header& out) {
  const size_t n = bytes.size();
  while (at < n) {
    // A payload can span many calls, so the rest of it is skipped before a header is looked for;
    // an empty payload leads straight to the next header.
    if (payload_left_ > 0) {
      const size_t skip = std::min<size_t>(payload_left_, n - at);
      payload_left_ -= static_cast<uint32_t>(skip);
      at += skip;
      continue;
    }
    // A header split across calls gathers in header_, for example 4 bytes now and 5 next time.
    const size_t take = std::min(sizeof(header_) - header_seen_, n - at);
    std::memcpy(header_ + header_seen_, bytes.data() + at, take);
    header_seen_ += take;
    at += take;
    if (header_seen_ < sizeof(header_)) return false;
    header_seen_ = 0;
    out.length = (uint32_t{header_[0]} << 16) | (uint32_t{header_[1]} << 8) | header_[2];
    out.type = header_[3];
    out.flags = header_[4];
    // The top bit is reserved in HTTP/2 and not part of the stream id.
    out.stream = ((uint32_t{header_[5]} << 24) | (uint32_t{header_[6]} << 16) | (uint32_t{header_[7]} << 8) |
                  header_[8]) &
                 0x7fff'ffffu;
    payload_left_ = out.length;
    return true;
  }
  return false;
}

H2ClientWatch::H2ClientWatch(Limits limits, Clock::time_point now)
    : limits_(limits),
      resets_allowed_(limits.reset_burst, limits.resets_per_second, now),
      control_allowed_(limits.control_burst, limits.control_per_second, now),
      decayed_at_(now),
      last_change_(now) {}

H2ClientWatch::Verdict H2ClientWatch::feed(std::span<const uint8_t> bytes, Clock::time_point now) {
  size_t at = 0;
  const size_t n = bytes.size();
  // Each piece is compared at its own offset, so a wrong byte is caught before all 24 have
  // arrived. Bytes after the preface go on to the frame cursor.
  if (verdict_ == Verdict::kForward && preface_seen_ < kPrefaceSize && at < n) {
    const size_t take = std::min(kPrefaceSize - preface_seen_, n - at);
    if (std::memcmp(bytes.data() + at, kPreface + preface_seen_, take) != 0) {
      verdict_ = Verdict::kBadPreface;
      return verdict_;
    }
    preface_seen_ += take;
    at += take;
  }
  H2FrameCursor::Header h{};
  while (verdict_ == Verdict::kForward && client_frames_.next(bytes, at, h)) on_client_frame(h, now);
  return verdict_;
}

void H2ClientWatch::feed_server(std::span<const uint8_t> bytes, Clock::time_point now) {
  size_t at = 0;
  H2FrameCursor::Header h{};
  while (server_frames_.next(bytes, at, h)) on_server_frame(h, now);
}

void H2ClientWatch::decay(Clock::time_point now) {
  if (now <= decayed_at_) return;
  const double halves = std::chrono::duration<double>(now - decayed_at_) / limits_.share_half_life;
  // Half of a half-life gives exp2(-0.5), about 0.71. Factors multiply, so many small steps decay
  // the counts as much as one long one.
  const double factor = std::exp2(-halves);
  opened_lately_ *= factor;
  premature_lately_ *= factor;
  decayed_at_ = now;
}

// Invalidates `it`, so callers read what they need from the entry first.
void H2ClientWatch::end_stream(std::unordered_map<uint32_t, Stream>::iterator it, Clock::time_point now) {
  streams_.erase(it);
  last_change_ = now;
}

void H2ClientWatch::on_client_frame(const H2FrameCursor::Header& h, Clock::time_point now) {
  switch (h.type) {
    case kHeaders: {
      // New client streams have odd, rising ids. HEADERS on an earlier id, such as trailers, open
      // nothing and can only end the client's side below.
      if ((h.stream & 1) != 0 && h.stream > last_client_stream_) {
        last_client_stream_ = h.stream;
        decay(now);
        opened_lately_ += 1;
        last_change_ = now;
        if (streams_.size() >= limits_.max_tracked_streams) {
          overflowed_ = true;
          overflowed_at_ = now;
          return;
        }
        streams_.emplace(h.stream, Stream{.opened_at = now, .client_ended = (h.flags & kEndStream) != 0});
        return;
      }
      [[fallthrough]];
    }
    case kData: {
      if ((h.flags & kEndStream) == 0) return;
      auto it = streams_.find(h.stream);
      if (it == streams_.end()) return;
      it->second.client_ended = true;
      if (it->second.server_ended) end_stream(it, now);
      return;
    }
    case kRstStream:
      ++resets_;
      on_reset(h.stream, now);
      return;
    case kSettings:
    case kPing:
      // The flag is tested first, so acknowledgements spend no token.
      if ((h.flags & kAck) == 0 && !control_allowed_.take(1, now)) verdict_ = Verdict::kTooManyControlFrames;
      return;
    default:
      return;
  }
}

void H2ClientWatch::on_reset(uint32_t stream, Clock::time_point now) {
  bool premature = false;
  if (auto it = streams_.find(stream); it != streams_.end()) {
    premature = !it->second.answered && now - it->second.opened_at < limits_.premature_within;
    end_stream(it, now);
  } else {
    // An untracked stream has no opening time, so the latest overflow stands in for it. Stream 0
    // and ids above the highest one opened are not charged.
    premature = overflowed_ && stream != 0 && stream <= last_client_stream_ &&
                now - overflowed_at_ < limits_.premature_within;
  }
  if (!premature) return;
  ++premature_;
  decay(now);
  premature_lately_ += 1;
  // The token is taken first, so a premature reset spends one even when the share is low. With a
  // burst of 50, a share of 0.5 and no time passing, the 51st reset finds the bucket empty: 51 of
  // 51 streams closes the connection, 51 of 200 does not.
  if (!resets_allowed_.take(1, now) && premature_lately_ >= limits_.premature_share * opened_lately_) {
    verdict_ = Verdict::kTooManyResets;
  }
}

void H2ClientWatch::on_server_frame(const H2FrameCursor::Header& h, Clock::time_point now) {
  if (h.type != kHeaders && h.type != kData && h.type != kRstStream) return;
  auto it = streams_.find(h.stream);
  if (it == streams_.end()) return;
  if (h.type == kRstStream) {
    end_stream(it, now);
    return;
  }
  if (h.type == kHeaders) it->second.answered = true;
  // If the server ends first, the entry stays until the client ends or resets the stream.
  if ((h.flags & kEndStream) != 0) {
    it->second.server_ended = true;
    if (it->second.client_ended) end_stream(it, now);
  }
}

}  // namespace brivak::grpc
