/*
 * Runs the daemon against a MemoryStore with a mock embedding provider, and judges it by what the
 * store, the queue and the log show. Waiting loops poll every 5 ms and give up after ten seconds,
 * so a stuck daemon fails the test rather than hanging it. Timing checks use a steady clock.
 */
#include "memory/src/lifecycle_daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/src/logger.h"

namespace brivak::memory {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::shared_ptr<MemoryStore> new_store() {
  return std::make_shared<MemoryStore>(std::make_shared<query::MockEmbeddingProvider>());
}

void write(MemoryStore& store, std::string text) {
  (void)store.write_episode(NewEpisode{std::nullopt, "ns", std::move(text), std::nullopt});
}

// Counts on ids being dense from 1 within "ns"; `count` must not exceed the episodes written, as
// each result is dereferenced unchecked.
bool all_enriched(MemoryStore& store, uint64_t count) {
  for (uint64_t id = 1; id <= count; ++id) {
    if (!store.get_episode("ns", id)->enriched) return false;
  }
  return true;
}

TEST(MemoryLifecycleDaemon, EnrichesOneJobPerInterval) {
  auto store = new_store();
  for (const char* t : {"one", "two", "three"}) write(*store, t);
  MemoryLifecycleDaemon daemon(store);
  const auto start = Clock::now();
  ASSERT_TRUE(daemon.start().is_ok());
  EXPECT_TRUE(daemon.running());
  while (!all_enriched(*store, 3) && Clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto took = Clock::now() - start;
  ASSERT_TRUE(all_enriched(*store, 3));
  // The first job is taken at once, the second after one 100 ms sleep and the third after two,
  // hence at least 200 ms.
  EXPECT_GE(took, milliseconds(200));
  EXPECT_EQ(store->enrichment().len(), 0u);
  daemon.stop();
  EXPECT_FALSE(daemon.running());
}

TEST(MemoryLifecycleDaemon, FailureIsLoggedOnceAndTheEpisodeStaysPlain) {
  LoggingSettings plain;
  // Colour codes would break the exact text match below.
  plain.colours = false;
  apply_log_settings(plain);
  auto store = new_store();
  // 600 characters exceed the 512 limit quoted in the expected warning, so embedding fails.
  write(*store, std::string(600, 'x'));
  MemoryLifecycleDaemon daemon(store, milliseconds(10));
  // Capturing starts before the thread does, so the warning cannot slip out earlier.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(daemon.start().is_ok());
  const auto start = Clock::now();
  while (store->enrichment().len() > 0 && Clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  daemon.stop();  // joins: the round that popped the job has logged by now
  const std::string out = testing::internal::GetCapturedStdout();
  apply_log_settings(LoggingSettings{});
  EXPECT_NE(out.find(" WARN brivak_memory::lifecycle: enrichment failed: Text too long: 600 > 512 max "
                     "namespace=ns episode_id=1\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_FALSE(store->get_episode("ns", 1)->enriched);
}

TEST(MemoryLifecycleDaemon, StopReturnsWithinAboutOneRound) {
  auto store = new_store();
  MemoryLifecycleDaemon daemon(store);
  ASSERT_TRUE(daemon.start().is_ok());
  // Gives the thread time to find the queue empty and begin its 100 ms sleep, which stop then has
  // to wait out.
  std::this_thread::sleep_for(milliseconds(30));
  const auto start = Clock::now();
  daemon.stop();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  daemon.stop();  // idempotent
  // A stopped daemon changes nothing any more.
  write(*store, "after stop");
  // Longer than one interval, so a loop still alive would have popped the job.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(store->enrichment().len(), 1u);
}

TEST(MemoryLifecycleDaemon, DestructorStopsTheThread) {
  auto store = new_store();
  {
    // No stop call here: leaving the block must join the thread through the destructor.
    MemoryLifecycleDaemon daemon(store, milliseconds(1));
    ASSERT_TRUE(daemon.start().is_ok());
    ASSERT_TRUE(daemon.start().is_ok());  // a second start while running does nothing
  }
  EXPECT_EQ(store.use_count(), 1);  // the thread's handle is gone with it
}

}  // namespace
}  // namespace brivak::memory
