#include "grpc/src/front/h2_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

using Verdict = H2ClientWatch::Verdict;
using Clock = H2ClientWatch::Clock;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(uint8_t type, uint32_t stream, const std::string& payload) {
  std::string f;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += '\0';
  f += static_cast<char>(stream >> 24);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  return f + payload;
}

std::string rst(uint32_t stream) { return frame(0x3, stream, std::string("\0\0\0\x8", 4)); }

// Feeds `bytes` in pieces of `chunk` bytes; returns the last verdict.
Verdict feed_in_chunks(H2ClientWatch& w, const std::string& bytes, size_t chunk, Clock::time_point now) {
  Verdict v = Verdict::kForward;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const std::string piece = bytes.substr(at, chunk);
    v = w.feed({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}, now);
  }
  return v;
}

TEST(H2ClientWatch, FollowsFramesAcrossAnySplitOfTheBytes) {
  const auto t0 = Clock::now();
  // Three resets among other frames; a DATA payload holds bytes shaped like an RST_STREAM
  // frame header, which must not count.
  std::string bytes = kPreface + frame(0x4, 0, "") + frame(0x1, 1, "hdrs") + rst(1) +
                      frame(0x0, 3, std::string("\0\0\x4\x3\0\0\0\0\x5", 9) + "xxxx") + rst(3) +
                      frame(0x8, 0, "\0\0\0\1") + rst(5);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{9}, size_t{24}, size_t{25}, bytes.size()}) {
    SCOPED_TRACE(chunk);
    H2ClientWatch w({.reset_burst = 10, .resets_per_second = 1}, t0);
    EXPECT_EQ(feed_in_chunks(w, bytes, chunk, t0), Verdict::kForward);
    EXPECT_TRUE(w.preface_complete());
    EXPECT_EQ(w.resets_seen(), 3u);
  }
}

TEST(H2ClientWatch, RefusesAClientThatIsNotHttp2) {
  struct Case {
    std::string bytes;
    Verdict verdict;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Verdict::kBadPreface, false},
      {kPreface.substr(0, 10), Verdict::kForward, false},  // not yet complete, not yet wrong
      {kPreface.substr(0, 10) + "X", Verdict::kBadPreface, false},
      {kPreface, Verdict::kForward, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    H2ClientWatch w({}, Clock::now());
    EXPECT_EQ(feed_in_chunks(w, c.bytes, 3, Clock::now()), c.verdict);
    EXPECT_EQ(w.preface_complete(), c.complete);
  }
}

TEST(H2ClientWatch, ClosesOnResetsBeyondTheBurstAndRefillsWithTime) {
  const auto t0 = Clock::now();
  H2ClientWatch w({.reset_burst = 5, .resets_per_second = 2}, t0);
  std::string five;
  for (uint32_t s = 1; s <= 9; s += 2) five += rst(s);
  ASSERT_EQ(feed_in_chunks(w, kPreface + five, 64, t0), Verdict::kForward);
  // One second later two more are allowed, the third is not.
  const auto t1 = t0 + std::chrono::seconds(1);
  EXPECT_EQ(feed_in_chunks(w, rst(11) + rst(13), 64, t1), Verdict::kForward);
  EXPECT_EQ(feed_in_chunks(w, rst(15), 64, t1), Verdict::kTooManyResets);
  // The verdict stands.
  EXPECT_EQ(feed_in_chunks(w, frame(0x8, 0, "\0\0\0\1"), 64, t1 + std::chrono::hours(1)), Verdict::kTooManyResets);

  // A slow canceller never runs out: the refill is capped at the burst, not banked.
  H2ClientWatch slow({.reset_burst = 5, .resets_per_second = 2}, t0);
  ASSERT_EQ(feed_in_chunks(slow, kPreface, 64, t0), Verdict::kForward);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(feed_in_chunks(slow, rst(2 * i + 1), 64, t0 + std::chrono::milliseconds(500 * i)), Verdict::kForward)
        << i;
  }
  EXPECT_EQ(feed_in_chunks(slow, rst(1) + rst(3) + rst(5) + rst(7) + rst(9) + rst(11),
                           64, t0 + std::chrono::milliseconds(500 * 1000)),
            Verdict::kTooManyResets);
}

}  // namespace
}  // namespace brivak::grpc
