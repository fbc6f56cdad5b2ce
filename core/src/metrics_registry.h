#pragma once
// A small Prometheus metrics registry: counters, gauges and histograms grouped in named
// families with optional labels, encoded in the text exposition format 0.0.4.
//
// Families are registered once and live as long as their registry; series (one per set
// of label values) are created on first use and never removed, so the pointers and
// references handed out stay valid. Encoding lists families sorted by name, series sorted
// by their label values, and labels sorted by name (a histogram's "le" last); numbers use
// the shortest round-trip form ("1", "0.25", "+Inf"). Families without series are left out.
//
// Thread safety: everything is safe to call from any thread. Updates of a series are
// lock-free atomics; registration and series creation take short locks; encoding reads
// while other threads update.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/mutex.h"
#include "core/src/result.h"
#include "core/src/thread_annotations.h"

namespace brivak {

// Never renumber.
enum class MetricsError {
  kInvalidMetricName,
  kInvalidLabelName,
  kDuplicateLabelName,
  kAlreadyRegistered,
  kInvalidBuckets,
};

std::string_view metrics_error_text(MetricsError e);

// A value that only grows. Negative and NaN increments are ignored.
class Counter {
 public:
  void inc(double by = 1.0);
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double by) { value_.fetch_add(by, std::memory_order_relaxed); }
  void sub(double by) { value_.fetch_sub(by, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

// Counts observations per upper bound (an observation v lands in the first bucket whose
// bound b has v <= b, else only in +Inf) and keeps their sum.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);

  void observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0.0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1, last is +Inf
  std::atomic<double> sum_{0.0};
};

// The usual latency buckets in seconds: 0.005 ... 10.
std::vector<double> default_histogram_buckets();
// `count` bounds start, start*factor, ...; start > 0, factor > 1, count >= 1.
std::vector<double> exponential_buckets(double start, double factor, size_t count);

class MetricsRegistry;

// One named metric with its label names and the series created for label values.
template <typename M>
class MetricFamily {
 public:
  // The series for `values`, given in the order of the family's label names; created on
  // first use. The number of values must equal the number of label names.
  M& with_labels(const std::vector<std::string>& values);
  // The single series of a family without labels.
  M& get() { return with_labels({}); }

 private:
  friend class MetricsRegistry;
  MetricFamily(std::vector<std::string> label_names, std::vector<double> buckets);

  // Immutable after construction.
  std::vector<std::string> label_names_;
  std::vector<size_t> sorted_order_;  // label indexes sorted by label name
  std::vector<double> buckets_;       // histograms only

  mutable Mutex mu_;
  // Keyed by the label values in sorted_order_, so iteration is the output order.
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_ BRIVAK_GUARDED_BY(mu_);
};

using CounterFamily = MetricFamily<Counter>;
using GaugeFamily = MetricFamily<Gauge>;
using HistogramFamily = MetricFamily<Histogram>;

class MetricsRegistry {
 public:
  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // The process-wide registry that the metrics endpoint serves.
  static MetricsRegistry& default_registry();

  // Register a family. Registering a name again with the same kind, help and label names
  // returns the existing family; any other definition under a taken name is
  // kAlreadyRegistered. Names follow [a-zA-Z_:][a-zA-Z0-9_:]*, label names
  // [a-zA-Z_][a-zA-Z0-9_]* without a "__" prefix; "le" is reserved for histograms.
  // Histogram bounds must be finite and strictly increasing (+Inf is implied).
  Result<CounterFamily*, MetricsError> counter_family(std::string_view name, std::string_view help,
                                                      std::vector<std::string> label_names = {});
  Result<GaugeFamily*, MetricsError> gauge_family(std::string_view name, std::string_view help,
                                                  std::vector<std::string> label_names = {});
  Result<HistogramFamily*, MetricsError> histogram_family(std::string_view name, std::string_view help,
                                                          std::vector<std::string> label_names,
                                                          std::vector<double> buckets);

  // Unlabelled shorthands; the series exists (at 0) from registration on.
  Result<Counter*, MetricsError> counter(std::string_view name, std::string_view help);
  Result<Gauge*, MetricsError> gauge(std::string_view name, std::string_view help);
  Result<Histogram*, MetricsError> histogram(std::string_view name, std::string_view help,
                                             std::vector<double> buckets);

  // Every family in the text exposition format 0.0.4.
  std::string encode() const;

 private:
  struct Entry;
  template <typename M>
  Result<MetricFamily<M>*, MetricsError> register_family(std::string_view name, std::string_view help,
                                                         std::vector<std::string> label_names,
                                                         std::vector<double> buckets);

  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> families_ BRIVAK_GUARDED_BY(mu_);
};

}  // namespace brivak
