#include "index/src/hnsw_metrics.h"

#include <string_view>
#include <vector>

#include "core/src/metrics_registry.h"

namespace brivak::index::hnsw_metrics {
namespace {

// Registration only fails when another component took the name with another definition;
// the index then keeps counting in a metric of its own that is not exported.
Counter& make_counter(std::string_view name, std::string_view help) {
  auto registered = MetricsRegistry::default_registry().counter(name, help);
  if (registered.is_ok()) return *registered.value();
  return *new Counter();  // one per failed name, created once
}

Histogram& make_histogram(std::string_view name, std::string_view help,
                          std::vector<double> buckets) {
  auto registered = MetricsRegistry::default_registry().histogram(name, help, buckets);
  if (registered.is_ok()) return *registered.value();
  return *new Histogram(std::move(buckets));  // one per failed name, created once
}

}  // namespace

Counter& errors_total() {
  static Counter& c = make_counter("hnsw_errors_total", "Total number of errors encountered");
  return c;
}

Counter& insert_total() {
  static Counter& c = make_counter("hnsw_insert_total", "Total number of vector insertions");
  return c;
}

Counter& search_total() {
  static Counter& c = make_counter("hnsw_search_total", "Total number of searches performed");
  return c;
}

Histogram& insert_duration() {
  static Histogram& h = make_histogram("hnsw_insert_duration_seconds", "Insert latency in seconds",
                                       {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5});
  return h;
}

Histogram& search_duration() {
  static Histogram& h =
      make_histogram("hnsw_search_duration_seconds", "Search latency in seconds",
                     {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1});
  return h;
}

Histogram& search_results_returned() {
  static Histogram& h =
      make_histogram("hnsw_search_results_returned", "Number of results returned per search",
                     {1, 5, 10, 50, 100, 500, 1000});
  return h;
}

ScopedTimer::~ScopedTimer() {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  histogram_.observe(elapsed.count());
}

}  // namespace brivak::index::hnsw_metrics
