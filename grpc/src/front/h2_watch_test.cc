#include "grpc/src/front/h2_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

using Verdict = H2ClientWatch::Verdict;
using Clock = H2ClientWatch::Clock;
using namespace std::chrono_literals;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(uint8_t type, uint32_t stream, const std::string& payload, uint8_t flags = 0) {
  std::string f;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  return f + payload;
}

std::string headers(uint32_t stream, uint8_t flags = 0x4) { return frame(0x1, stream, "hdrs", flags); }
std::string rst(uint32_t stream) { return frame(0x3, stream, std::string("\0\0\0\x8", 4)); }
std::string ping(uint8_t flags = 0) { return frame(0x6, 0, std::string(8, 'p'), flags); }

// Feeds `bytes` in pieces of `chunk` bytes; returns the last verdict.
Verdict feed_in_chunks(H2ClientWatch& w, const std::string& bytes, size_t chunk, Clock::time_point now) {
  Verdict v = Verdict::kForward;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const std::string piece = bytes.substr(at, chunk);
    v = w.feed({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}, now);
  }
  return v;
}

Verdict feed(H2ClientWatch& w, const std::string& bytes, Clock::time_point now) {
  return feed_in_chunks(w, bytes, 64, now);
}

void feed_server(H2ClientWatch& w, const std::string& bytes, Clock::time_point now) {
  w.feed_server({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, now);
}

TEST(H2ClientWatch, FollowsFramesAcrossAnySplitOfTheBytes) {
  const auto t0 = Clock::now();
  // Three resets among other frames; a DATA payload holds bytes shaped like an RST_STREAM
  // frame header, which must not count. Only stream 1 was opened before its reset.
  std::string bytes = kPreface + frame(0x4, 0, "") + headers(1) + rst(1) +
                      frame(0x0, 3, std::string("\0\0\x4\x3\0\0\0\0\x5", 9) + "xxxx") + rst(3) +
                      frame(0x8, 0, "\0\0\0\1") + rst(5);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{9}, size_t{24}, size_t{25}, bytes.size()}) {
    SCOPED_TRACE(chunk);
    H2ClientWatch w({.reset_burst = 10, .resets_per_second = 1}, t0);
    EXPECT_EQ(feed_in_chunks(w, bytes, chunk, t0), Verdict::kForward);
    EXPECT_TRUE(w.preface_complete());
    EXPECT_EQ(w.resets_seen(), 3u);
    EXPECT_EQ(w.premature_resets(), 1u);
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

// A client that opens `rounds` x `per_round` streams, the server answering each stream
// with headers when `answered`, and resets them all `reset_after` after opening them.
struct ResetCase {
  const char* name;
  int rounds;
  int per_round;
  int answered_per_round;  // the first ones of each round get headers before the reset
  std::chrono::milliseconds reset_after;
  Verdict verdict;
  uint64_t premature;
};

TEST(H2ClientWatch, ChargesOnlyPrematureResetsAndClosesWhenTheyAreMostStreams) {
  const H2ClientWatch::Limits limits{.reset_burst = 100, .resets_per_second = 10};
  const std::vector<ResetCase> cases = {
      // HEADERS+RST_STREAM flood: every reset premature; closed once the burst is spent.
      {"flood", 1, 150, 0, 0ms, Verdict::kTooManyResets, 101},
      // Thousands of cancelled calls the server had answered: nothing charged.
      {"answered", 20, 250, 250, 0ms, Verdict::kForward, 0},
      // Unanswered but older than the premature lifetime (deadlines, idle subscriptions).
      {"old", 4, 250, 0, 1500ms, Verdict::kForward, 0},
      // Many premature resets, but a small share of the streams opened.
      {"few of many", 10, 250, 200, 0ms, Verdict::kForward, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = Clock::now();
    H2ClientWatch w(limits, now);
    Verdict v = feed(w, kPreface + frame(0x4, 0, ""), now);
    uint32_t next = 1;
    for (int r = 0; r < c.rounds && v == Verdict::kForward; ++r) {
      std::string open, answers, resets;
      for (int i = 0; i < c.per_round; ++i, next += 2) {
        open += headers(next);
        if (i < c.answered_per_round) answers += frame(0x1, next, "resp", 0x4);
        resets += rst(next);
      }
      v = feed(w, open, now);
      feed_server(w, answers, now);
      EXPECT_EQ(w.open_streams(), static_cast<size_t>(c.per_round));
      now += c.reset_after;
      if (v == Verdict::kForward) v = feed(w, resets, now);
      now += 10ms;
    }
    EXPECT_EQ(v, c.verdict);
    EXPECT_EQ(w.premature_resets(), c.premature);
  }
}

TEST(H2ClientWatch, SlowPrematureResetsNeverRunOutAndTheVerdictStands) {
  const auto t0 = Clock::now();
  H2ClientWatch w({.reset_burst = 5, .resets_per_second = 2}, t0);
  ASSERT_EQ(feed(w, kPreface, t0), Verdict::kForward);
  uint32_t stream = 1;
  for (int i = 0; i < 1000; ++i, stream += 2) {
    ASSERT_EQ(feed(w, headers(stream) + rst(stream), t0 + 500ms * i), Verdict::kForward) << i;
  }
  // The refill is capped at the burst, not banked.
  std::string burst;
  for (int i = 0; i < 6; ++i, stream += 2) burst += headers(stream) + rst(stream);
  const auto t1 = t0 + 500ms * 1000;
  EXPECT_EQ(feed(w, burst, t1), Verdict::kTooManyResets);
  EXPECT_EQ(feed(w, ping(), t1 + 1h), Verdict::kTooManyResets);
}

TEST(H2ClientWatch, ResetsOfStreamsBeyondTheTableAreChargedAsPremature) {
  const auto t0 = Clock::now();
  H2ClientWatch w({.reset_burst = 100, .resets_per_second = 10, .max_tracked_streams = 4}, t0);
  std::string bytes = kPreface;
  for (uint32_t s = 1; s <= 19; s += 2) bytes += headers(s);
  ASSERT_EQ(feed(w, bytes, t0), Verdict::kForward);
  EXPECT_EQ(w.open_streams(), 4u);
  bytes.clear();
  for (uint32_t s = 1; s <= 19; s += 2) bytes += rst(s);
  ASSERT_EQ(feed(w, bytes, t0), Verdict::kForward);
  EXPECT_EQ(w.premature_resets(), 10u);
  EXPECT_EQ(w.open_streams(), 0u);
}

TEST(H2ClientWatch, CountsOpenStreamsUntilBothSidesEnd) {
  const auto t0 = Clock::now();
  H2ClientWatch w({}, t0);
  ASSERT_EQ(feed(w, kPreface + headers(1) + headers(3, 0x5) + headers(5), t0), Verdict::kForward);
  EXPECT_EQ(w.open_streams(), 3u);
  // Stream 1: the client ends its side with DATA, the server answers and ends with trailers.
  ASSERT_EQ(feed(w, frame(0x0, 1, "x", 0x1), t0), Verdict::kForward);
  feed_server(w, frame(0x1, 1, "h", 0x4) + frame(0x0, 1, "m") + frame(0x1, 1, "t", 0x5), t0 + 1s);
  EXPECT_EQ(w.open_streams(), 2u);
  EXPECT_EQ(w.last_stream_change(), t0 + 1s);
  // Stream 3: a trailers-only answer. Stream 5: refused by the server.
  feed_server(w, frame(0x1, 3, "t", 0x5) + rst(5), t0 + 2s);
  EXPECT_EQ(w.open_streams(), 0u);
  // Split server bytes are followed too.
  ASSERT_EQ(feed(w, headers(7, 0x5), t0), Verdict::kForward);
  const std::string answer = frame(0x1, 7, "trailers-only", 0x5);
  for (char c : answer) feed_server(w, std::string(1, c), t0 + 3s);
  EXPECT_EQ(w.open_streams(), 0u);
}

TEST(H2ClientWatch, ClosesOnPingAndSettingsFloodsButNotOnAcknowledgements) {
  const auto t0 = Clock::now();
  const H2ClientWatch::Limits limits{.control_burst = 10, .control_per_second = 5};
  struct Case {
    const char* name;
    std::string frame;
    int count;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"pings", ping(), 11, Verdict::kTooManyControlFrames},
      {"settings", frame(0x4, 0, std::string(6, '\0')), 11, Verdict::kTooManyControlFrames},
      {"within the burst", ping(), 10, Verdict::kForward},
      {"ping acks", ping(0x1), 1000, Verdict::kForward},
      {"settings acks", frame(0x4, 0, "", 0x1), 1000, Verdict::kForward},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2ClientWatch w(limits, t0);
    std::string bytes = kPreface;
    for (int i = 0; i < c.count; ++i) bytes += c.frame;
    EXPECT_EQ(feed(w, bytes, t0), c.verdict);
  }
  // The bucket refills: 5 a second keep a steady pinger going.
  H2ClientWatch steady(limits, t0);
  ASSERT_EQ(feed(steady, kPreface, t0), Verdict::kForward);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(feed(steady, ping(), t0 + 200ms * i), Verdict::kForward) << i;
}

}  // namespace
}  // namespace brivak::grpc
