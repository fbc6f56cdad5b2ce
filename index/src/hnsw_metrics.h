#pragma once
// The six process-wide metrics of the HNSW index, shared by every index of the process.
// Each is created and registered in the default metrics registry the first time an index
// operation uses it, so a process that has not used an index exports none of them.
// Thread safety: creation is a one-time initialisation; updates are lock-free atomics.

#include <chrono>
#include <cstdint>

#include "core/src/metrics_registry.h"

namespace brivak::index::hnsw_metrics {

Counter& errors_total();             // "hnsw_errors_total"
Counter& insert_total();             // "hnsw_insert_total"
Counter& search_total();             // "hnsw_search_total"
Histogram& insert_duration();        // "hnsw_insert_duration_seconds"
Histogram& search_duration();        // "hnsw_search_duration_seconds"
Histogram& search_results_returned();  // "hnsw_search_results_returned"

// Observes the seconds since its construction (monotonic clock) in a histogram when it goes
// out of scope, whichever way the enclosing operation returns.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& histogram)
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace brivak::index::hnsw_metrics
