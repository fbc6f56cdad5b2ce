#include "storage/src/group_commit.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brivak::storage {
namespace {

TEST(GroupCommit, TargetFollowsTheSquareRootRule) {
  struct Case {
    uint64_t rate, latency, min_batch, max_batch, want;
  };
  const Case cases[] = {
      {100'000, 5000, 1, 1000, 1},          // the initial estimates
      {1'000'000, 2000, 1, 1000, 2},        // sqrt(2 x 1000/s x 2 ms) = 2
      {0, 5000, 1, 1000, 1},                // no arrivals: min_batch
      {UINT64_MAX, UINT64_MAX, 1, 1000, 1000},  // capped (the conversion saturates)
      {0, 5000, 3, 10, 3},                  // raised to min_batch
      {1'000'000'000'000, 5000, 1, 10, 10}, // lowered to max_batch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(EventDrivenGroupCommit::target_for(c.rate, c.latency, c.min_batch, c.max_batch),
              c.want);
  }
  EventDrivenGroupCommit gc([](const std::vector<uint64_t>&) { return std::nullopt; });
  EXPECT_EQ(gc.compute_target(), 1u);
  gc.set_estimates(1'000'000, 2000);
  EXPECT_EQ(gc.compute_target(), 2u);
}

TEST(GroupCommit, LoneCommitterFlushesAtOnceWithTheInitialEstimates) {
  std::vector<std::vector<uint64_t>> calls;
  EventDrivenGroupCommit gc([&](const std::vector<uint64_t>& ids) {
    calls.push_back(ids);
    return std::nullopt;
  });
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(gc.submit(7).is_ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<uint64_t>{7});
  EXPECT_EQ(gc.total_commits(), 1u);
  EXPECT_EQ(gc.total_flushes(), 1u);
}

TEST(GroupCommit, ThreeCommittersUnderTargetThreeShareOneCallback) {
  std::mutex mu;
  std::vector<std::vector<uint64_t>> calls;
  GroupCommitParams p;
  p.min_batch = 3;
  p.max_batch = 3;
  // Only the count may close the batch: on a loaded machine starting a thread can take
  // longer than the default wait.
  p.max_wait_us = 10'000'000;
  EventDrivenGroupCommit gc(
      [&](const std::vector<uint64_t>& ids) {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back(ids);
        return std::nullopt;
      },
      p);
  std::vector<std::thread> ts;
  size_t n = 0;
  for (uint64_t id : {11, 12, 13}) {
    ts.emplace_back([&, id] { EXPECT_TRUE(gc.submit(id).is_ok()); });
    // Queue order is arrival order: let each committer queue before the next starts.
    ++n;
    while (n < 3 && gc.queued() < n) std::this_thread::yield();
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<uint64_t>{11, 12, 13}));
  EXPECT_EQ(gc.total_commits(), 3u);
  EXPECT_EQ(gc.total_flushes(), 1u);
}

TEST(GroupCommit, LoneCommitterBelowTargetFlushesItselfAfterTwentyMilliseconds) {
  GroupCommitParams p;
  p.min_batch = 5;
  int flushes = 0;
  EventDrivenGroupCommit gc(
      [&](const std::vector<uint64_t>&) {
        ++flushes;
        return std::nullopt;
      },
      p);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(gc.submit(1).is_ok());
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(19));
  EXPECT_LT(waited, std::chrono::milliseconds(500));
  EXPECT_EQ(flushes, 1);
}

TEST(GroupCommit, FailedCallbackFailsEachMemberWithItsText) {
  GroupCommitParams p;
  p.min_batch = 2;
  p.max_batch = 2;
  // The first committer waits for the second however late a loaded machine starts it, so
  // both are in the one failed flush.
  p.max_wait_us = 60'000'000;
  std::atomic<int> calls{0};
  EventDrivenGroupCommit gc(
      [&](const std::vector<uint64_t>&) -> std::optional<std::string> {
        ++calls;
        return "IO error: boom";
      },
      p);
  std::vector<std::string> texts(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      auto r = gc.submit(static_cast<uint64_t>(i));
      ASSERT_TRUE(r.is_err());
      texts[i] = r.error().to_string();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const std::string& t : texts) EXPECT_EQ(t, "Internal error: IO error: boom");
}

TEST(GroupCommit, ManyCommittersBatchWithoutWaitingOutTimeouts) {
  std::atomic<int> flushes{0};
  EventDrivenGroupCommit gc([&](const std::vector<uint64_t>&) {
    ++flushes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a sync
    return std::nullopt;
  });
  constexpr int kThreads = 16, kCommits = 40;
  std::vector<std::thread> ts;
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCommits; ++i) ASSERT_TRUE(gc.submit(t * 1000 + i).is_ok());
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(gc.total_commits(), uint64_t{kThreads * kCommits});
  EXPECT_LE(flushes.load(), kThreads * kCommits / 2);  // at most one flush per two commits
  EXPECT_LT(secs, 5.0);
}

// Committers that commit one at a time (a caller serialising its transactions) with
// estimates that ask for batches of 10: none has a companion to wait for, so each flushes
// at once. The timeout is long enough that waiting for one would hang the test.
TEST(GroupCommit, OneAtATimeCommittersNeverWaitForCompanions) {
  GroupCommitParams p;
  p.max_wait_us = 30'000'000;
  std::vector<std::vector<uint64_t>> calls;
  EventDrivenGroupCommit gc(
      [&](const std::vector<uint64_t>& ids) {
        calls.push_back(ids);
        return std::nullopt;
      },
      p);
  gc.set_estimates(10'000'000, 5000);  // 10,000 commits a second, 5 ms syncs: target 10
  ASSERT_EQ(gc.compute_target(), 10u);
  for (uint64_t id = 1; id <= 3; ++id) {
    gc.set_estimates(10'000'000, 5000);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(gc.submit(id).is_ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
  EXPECT_EQ(calls, (std::vector<std::vector<uint64_t>>{{1}, {2}, {3}}));
}

// Committers that queue while a flush is under way leave together in the next flush, run
// as the first one ends, not after their timeout.
TEST(GroupCommit, CommittersQueuedBehindAFlushLeaveTogetherInTheNext) {
  GroupCommitParams p;
  p.max_wait_us = 30'000'000;
  std::mutex mu;
  std::vector<std::vector<uint64_t>> calls;
  std::promise<void> first_entered, release_first;
  std::shared_future<void> released = release_first.get_future().share();
  EventDrivenGroupCommit gc(
      [&](const std::vector<uint64_t>& ids) {
        {
          std::lock_guard<std::mutex> l(mu);
          calls.push_back(ids);
          if (calls.size() == 1) first_entered.set_value();
        }
        if (ids == std::vector<uint64_t>{1}) released.wait();
        return std::nullopt;
      },
      p);
  // Syncs estimated at 1,000 s: the target stays far above three whatever the arrival
  // rate, and the first flush, still running, updates no estimate.
  gc.set_estimates(10'000'000, 1'000'000'000);
  std::vector<std::thread> ts;
  ts.emplace_back([&] { EXPECT_TRUE(gc.submit(1).is_ok()); });
  first_entered.get_future().wait();
  size_t n = 0;
  for (uint64_t id : {2, 3, 4}) {
    ts.emplace_back([&, id] { EXPECT_TRUE(gc.submit(id).is_ok()); });
    ++n;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gc.queued() < n && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(gc.queued(), n);
  }
  const auto t0 = std::chrono::steady_clock::now();
  release_first.set_value();
  for (auto& t : ts) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(calls, (std::vector<std::vector<uint64_t>>{{1}, {2, 3, 4}}));
  EXPECT_EQ(gc.total_flushes(), 2u);
}

// Under steady load someone is always queued behind the running flush. The committer that
// flushes its own commit then flushes one batch more and hands the role on, so no caller is
// kept flushing for others while its own answer waits.
TEST(GroupCommit, LeaderHandsTheRoleOnAfterOneExtraBatch) {
  GroupCommitParams p;
  p.max_wait_us = 30'000'000;  // no committer flushes by timeout in this test
  constexpr uint64_t kCommitters = 6;
  std::mutex mu;
  std::vector<std::pair<std::vector<uint64_t>, std::thread::id>> calls;
  std::vector<std::thread> committers;
  std::unique_ptr<EventDrivenGroupCommit> gc;
  auto commit = [&](uint64_t id) { EXPECT_TRUE(gc->submit(id).is_ok()); };
  gc = std::make_unique<EventDrivenGroupCommit>(
      [&](const std::vector<uint64_t>& ids) {
        uint64_t next;
        {
          std::lock_guard<std::mutex> l(mu);
          calls.emplace_back(ids, std::this_thread::get_id());
          next = calls.size() + 1;
          // Each flush sees the next committer queue behind it before it ends.
          if (next <= kCommitters) committers.emplace_back(commit, next);
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (next <= kCommitters && gc->queued() < 1 && std::chrono::steady_clock::now() < limit) {
          std::this_thread::yield();
        }
        return std::nullopt;
      },
      p);
  gc->set_estimates(10'000'000, 1'000'000'000);  // a target far above one
  commit(1);
  for (;;) {
    std::thread t;
    {
      std::lock_guard<std::mutex> l(mu);
      if (committers.empty()) break;
      t = std::move(committers.back());
      committers.pop_back();
    }
    t.join();
  }
  ASSERT_EQ(calls.size(), kCommitters);
  std::map<std::thread::id, int> flushes_per_thread;
  for (uint64_t i = 0; i < kCommitters; ++i) {
    EXPECT_EQ(calls[i].first, std::vector<uint64_t>{i + 1});
    ++flushes_per_thread[calls[i].second];
  }
  for (const auto& [thread, n] : flushes_per_thread) EXPECT_LE(n, 2);
  EXPECT_EQ(gc->total_commits(), kCommitters);
}

}  // namespace
}  // namespace brivak::storage
