/*
 * Checks the accept pause, the log gate, the connection counts and the descriptor cap, each on a
 * single thread. The gate is given time points computed from one clock reading, so no test sleeps.
 * The descriptor cap depends on the process's real open-file limit, so its expected value is
 * derived from that limit at run time.
 */
#include "grpc/src/listener_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace brivak::grpc {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

TEST(AcceptBackoff, DoublesFromTheFirstPauseToTheLastAndResetsOnSuccess) {
  AcceptBackoff backoff(10ms, 1000ms);
  std::vector<long> pauses;
  for (int i = 0; i < 9; ++i) pauses.push_back(backoff.failed().count());
  // The idle pause of 0 doubles to 0 and is clamped up to 10; after 640 the next doubling, 1280,
  // is clamped down to 1000.
  EXPECT_EQ(pauses, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_TRUE(backoff.succeeded());
  EXPECT_FALSE(backoff.succeeded());
  EXPECT_EQ(backoff.failed(), 10ms);
}

TEST(LogGate, OpensOncePerPeriod) {
  LogGate gate(10s);
  const auto t = LogGate::Clock::now();
  EXPECT_TRUE(gate.open(t));
  EXPECT_FALSE(gate.open(t + 1s));
  EXPECT_FALSE(gate.open(t + 9s));
  // Exactly one period after the last opening is enough. The refusals at 1 s and 9 s did not
  // restart the period, but this opening does, so 11 s is refused.
  EXPECT_TRUE(gate.open(t + 10s));
  EXPECT_FALSE(gate.open(t + 11s));
}

TEST(ConnectionCounts, CapsTheTotalAndEachPeerAddress) {
  using Admit = ConnectionCounts::Admit;
  ConnectionCounts counts(/*total_cap=*/5, /*peer_cap=*/2);
  const auto a = ip::make_address("127.0.0.1");
  // The IPv4-mapped spelling of the same address shares its count.
  const auto a_mapped = ip::make_address("::ffff:127.0.0.1");
  const auto b = ip::make_address("::1");
  const auto c = ip::make_address("10.0.0.3");
  struct Step {
    ip::address peer;
    Admit want;
  };
  // The first two peers fill their own caps while the total is still below 5. The last step is
  // refused by the total instead: that peer holds one of its two places, but all five are taken.
  const Step steps[] = {
      {a, Admit::kAdmitted},        {a_mapped, Admit::kAdmitted}, {a, Admit::kPeerCapReached},
      {b, Admit::kAdmitted},        {b, Admit::kAdmitted},        {b, Admit::kPeerCapReached},
      {c, Admit::kAdmitted},        {c, Admit::kTotalCapReached},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.peer.to_string());
    EXPECT_EQ(counts.try_add(s.peer), s.want);
  }
  EXPECT_EQ(counts.open(), 5u);
  // Removing by the mapped spelling frees a place that the plain spelling can then take.
  counts.remove(a_mapped);
  EXPECT_EQ(counts.open(), 4u);
  EXPECT_EQ(counts.try_add(a), Admit::kAdmitted);
  EXPECT_EQ(counts.try_add(c), Admit::kTotalCapReached);
  // Removing an address never admitted changes nothing.
  counts.remove(ip::make_address("10.9.9.9"));
  EXPECT_EQ(counts.open(), 5u);
}

TEST(DescriptorCap, IsTheConfiguredCapOrAShareOfTheOpenFileLimit) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no open-file limit";
  EXPECT_EQ(descriptor_cap(1, 2, 64), 1u);
  // A limit of 1024 would give (1024 - 64) / 2 = 480. At 64 or below, one descriptor counts as
  // usable and the result is raised to 1.
  const uint64_t share = rl.rlim_cur > 64 ? (rl.rlim_cur - 64) / 2 : 1;
  EXPECT_EQ(descriptor_cap(SIZE_MAX, 2, 64), std::max<uint64_t>(1, share));
}

}  // namespace
}  // namespace brivak::grpc
