/*
 * Checks the index's metrics from outside, through the text the default registry encodes and
 * through the metric accessors. One test needs a registry no index has touched, so its body runs
 * in a child process and reports through its exit code. The other shares its process with whatever
 * ran before, so it compares each metric with a value read beforehand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/metrics_registry.h"
#include "index/src/hnsw_index.h"
#include "index/src/hnsw_metrics.h"
#include "index/src/hnsw_test_util.h"

namespace brivak::index {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs in a fresh process (death-test re-execution), so the registry has seen no index.
void check_metrics_appear_on_first_use() {
  const std::string before = MetricsRegistry::default_registry().encode();
  // Each check exits with its own code, 1 to 5, so a failed run tells which step broke.
  if (contains(before, "hnsw_")) std::exit(1);
  HnswIndex index(2, HnswIndexConfig{});
  if (index.insert(1, {1, 0}).is_err()) std::exit(2);
  if (index.search(std::vector<float>{1, 0}, 3).is_err()) std::exit(3);
  const std::string after = MetricsRegistry::default_registry().encode();
  // Buckets are cumulative: the search asks for 3 results but only one vector is stored, so the
  // single observation of 1 counts under both le="1" and le="1000". The short search latency
  // buckets are matched without a count, which depends on the machine's speed.
  const std::vector<std::string> expected = {
      "hnsw_search_total 1\n",
      "hnsw_insert_total 1\n",
      "# HELP hnsw_search_total Total number of searches performed\n",
      "# HELP hnsw_search_duration_seconds Search latency in seconds\n",
      "hnsw_search_duration_seconds_bucket{le=\"0.0001\"}",
      "hnsw_search_duration_seconds_bucket{le=\"0.0005\"}",
      "hnsw_search_duration_seconds_bucket{le=\"1\"}",
      "hnsw_search_duration_seconds_bucket{le=\"+Inf\"} 1\n",
      "hnsw_search_results_returned_bucket{le=\"1\"} 1\n",
      "hnsw_search_results_returned_bucket{le=\"1000\"} 1\n",
      "hnsw_insert_duration_seconds_bucket{le=\"5\"} 1\n",
  };
  for (const std::string& line : expected) {
    if (!contains(after, line)) {
      std::fprintf(stderr, "missing: %s\n%s", line.c_str(), after.c_str());
      std::exit(4);
    }
  }
  // No error happened, so the error counter does not exist yet.
  if (contains(after, "hnsw_errors_total")) std::exit(5);
  // The exit is required: EXPECT_EXIT fails if the statement returns.
  std::exit(0);
}

TEST(HnswMetrics, RegisteredOnFirstUseWithTheirBuckets) {
  // The "fast" style would fork this process and inherit metrics registered by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_metrics_appear_on_first_use(), testing::ExitedWithCode(0), "");
}

TEST(HnswMetrics, FailuresAreCountedAndTimed) {
  HnswIndex index(4, HnswIndexConfig{});
  const double inserts = hnsw_metrics::insert_total().value();
  const double errors = hnsw_metrics::errors_total().value();
  const double searches = hnsw_metrics::search_total().value();
  // The last cumulative bucket grows by one however long the insert takes.
  const std::uint64_t insert_timings = hnsw_metrics::insert_duration().snapshot().cumulative.back();
  // Three values, then two, against a dimension of 4: both calls fail, so errors rise by 2 while
  // inserts and searches rise by 1.
  ASSERT_TRUE(index.insert(1, {1, 2, 3}).is_err());
  ASSERT_TRUE(index.search(std::vector<float>{1, 2}, 1).is_err());
  EXPECT_EQ(hnsw_metrics::insert_total().value(), inserts + 1);
  EXPECT_EQ(hnsw_metrics::search_total().value(), searches + 1);
  EXPECT_EQ(hnsw_metrics::errors_total().value(), errors + 2);
  EXPECT_EQ(hnsw_metrics::insert_duration().snapshot().cumulative.back(), insert_timings + 1);
}

}  // namespace
}  // namespace brivak::index
