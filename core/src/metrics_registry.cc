/*
 * Keeps named metric families, hands out their counters, gauges and histograms, and renders them
 * all in the Prometheus text format. A caller registers a family, picks a series by its label
 * values and updates it through atomics without a lock; encode later reads the same atomics. The
 * registry's mutex guards the set of families, and each family's mutex guards its own series.
 * Encoding takes the registry's mutex first and then a family's, an order new code has to keep.
 * Label values are stored in the sorted order of their names, which encode relies on to pair them
 * up again.
 */
#include "core/src/metrics_registry.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>
#include <type_traits>

#include "core/src/text_format.h"

namespace brivak {
namespace {

enum class Kind { kCounter, kGauge, kHistogram };

std::string_view kind_text(Kind k) {
  switch (k) {
    case Kind::kCounter: return "counter";
    case Kind::kGauge: return "gauge";
    case Kind::kHistogram: return "histogram";
  }
  return "untyped";
}

// Whatever is neither Counter nor Gauge counts as a histogram, so a new metric type needs its own
// branch here.
template <typename M>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<M, Counter>) return Kind::kCounter;
  else if constexpr (std::is_same_v<M, Gauge>) return Kind::kGauge;
  else return Kind::kHistogram;
}

// Digits are allowed except in first place, so "a1" passes and "1a" does not.
bool valid_metric_name(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Unlike metric names, label names may hold no colon, and the "__" prefix is refused because
// Prometheus reserves it for internal use.
bool valid_label_name(std::string_view s) {
  if (s.empty() || s.substr(0, 2) == "__") return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Sample values: shortest round-trip digits, with the exposition format's spellings of
// the infinities.
void append_number(std::string& out, double v) {
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else {
    out.append(format_float_display(v));
  }
}

// Label values stand in double quotes and need quote set; help text is unquoted, so there a double
// quote stays as it is. A raw line feed in either would break the line-based format.
void append_escaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') out.append("\\\\");
    else if (c == '\n') out.append("\\n");
    else if (c == '"' && quote) out.append("\\\"");
    else out.push_back(c);
  }
}

// `{a="x",b="y"}` from sorted names and values, with an optional trailing extra label;
// nothing at all when there are no labels.
void append_labels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) {
  // Both conditions matter: a histogram without labels still needs braces for its "le".
  if (names.empty() && extra_name.empty()) return;
  out.push_back('{');
  bool first = true;
  auto one = [&](std::string_view n, std::string_view v) {
    if (!first) out.push_back(',');
    first = false;
    out.append(n).append("=\"");
    append_escaped(out, v, true);
    out.push_back('"');
  };
  // Pairs names and values by index, so both must be in the same sorted order and values may not
  // be shorter than names.
  for (size_t i = 0; i < names.size(); ++i) one(names[i], values[i]);
  if (!extra_name.empty()) one(extra_name, extra_value);
  out.push_back('}');
}

}  // namespace

std::string_view metrics_error_text(MetricsError e) {
  switch (e) {
    case MetricsError::kInvalidMetricName: return "invalid metric name";
    case MetricsError::kInvalidLabelName: return "invalid label name";
    case MetricsError::kDuplicateLabelName: return "duplicate label name";
    case MetricsError::kAlreadyRegistered: return "a different metric is already registered under this name";
    case MetricsError::kInvalidBuckets: return "histogram buckets must be finite and strictly increasing";
  }
  return "unknown metrics error";
}

// A negative step is dropped without notice, which keeps the counter from ever going down.
void Counter::inc(double by) {
  if (!(by >= 0.0)) return;  // also refuses NaN
  value_.fetch_add(by, std::memory_order_relaxed);
}

// The array size is read from the member, because the parameter has been moved from by then;
// bounds_ must therefore be declared before counts_. The extra slot counts values above the last
// bound.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) {
  // Finds the first bound that is not less than v, so a bucket includes its upper bound: with
  // bounds {1, 2}, 1 goes to slot 0, 1.5 to slot 1 and 3 to slot 2.
  size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // Comparisons with NaN are false, so the search would put it in the first bucket; it is counted
  // in the last one instead. The sum turns NaN and stays so.
  if (std::isnan(v)) i = bounds_.size();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Slots hold separate counts and are added up here: {2, 0, 1} becomes {2, 2, 3}. Observers are not
// stopped meanwhile, so the sum may include a value the counts lack, or the reverse.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> default_histogram_buckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
}

// Start 1, factor 2 and count 4 give {1, 2, 4, 8}. If the product overflows to infinity,
// registering a family with these buckets fails with kInvalidBuckets.
std::vector<double> exponential_buckets(double start, double factor, size_t count) {
  assert(start > 0 && factor > 1 && count >= 1);
  std::vector<double> out;
  out.reserve(count);
  double v = start;
  for (size_t i = 0; i < count; ++i, v *= factor) out.push_back(v);
  return out;
}

template <typename M>
MetricFamily<M>::MetricFamily(std::vector<std::string> label_names, std::vector<double> buckets)
    : label_names_(std::move(label_names)), sorted_order_(label_names_.size()), buckets_(std::move(buckets)) {
  // Builds the sorted positions while label_names_ keeps the declared order: {"method", "code"}
  // gives {1, 0}.
  std::iota(sorted_order_.begin(), sorted_order_.end(), size_t{0});
  std::sort(sorted_order_.begin(), sorted_order_.end(),
            [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
}

template <typename M>
M& MetricFamily<M>::with_labels(const std::vector<std::string>& values) {
  assert(values.size() == label_names_.size() && "label value count must match the family's label names");
  std::vector<std::string> key;
  key.reserve(sorted_order_.size());
  // Values arrive in declared order and are rearranged: {"GET", "200"} for {"method", "code"}
  // becomes {"200", "GET"}. With assertions off, a missing value becomes an empty string and
  // surplus ones are ignored.
  for (size_t i : sorted_order_) key.push_back(i < values.size() ? values[i] : std::string());
  // Lookup and insertion share one lock, so two threads asking for the same new labels get the
  // same metric.
  MutexLock lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) {
    std::unique_ptr<M> m;
    if constexpr (std::is_same_v<M, Histogram>) {
      m = std::make_unique<Histogram>(buckets_);
    } else {
      m = std::make_unique<M>();
    }
    it = series_.emplace(std::move(key), std::move(m)).first;
  }
  // The metric sits behind a unique_ptr, so its address does not change as the map grows.
  return *it->second;
}

// The member templates are defined in this source file, so each metric type has to be instantiated
// here for other sources to link against it.
template class MetricFamily<Counter>;
template class MetricFamily<Gauge>;
template class MetricFamily<Histogram>;

// One registered name. Only the family pointer that matches kind is set; the other two stay null.
// The help, label names and buckets are kept to compare with later registrations.
struct MetricsRegistry::Entry {
  Kind kind;
  std::string help;
  std::vector<std::string> label_names;  // declaration order
  std::vector<double> buckets;
  std::unique_ptr<CounterFamily> counters;
  std::unique_ptr<GaugeFamily> gauges;
  std::unique_ptr<HistogramFamily> histograms;

  template <typename M>
  std::unique_ptr<MetricFamily<M>>& family() {
    if constexpr (std::is_same_v<M, Counter>) return counters;
    else if constexpr (std::is_same_v<M, Gauge>) return gauges;
    else return histograms;
  }
};

// Defined after Entry, because destroying the owned entries needs the complete type.
MetricsRegistry::MetricsRegistry() = default;
MetricsRegistry::~MetricsRegistry() = default;

MetricsRegistry& MetricsRegistry::default_registry() {
  // Never destroyed: threads may still update metrics while the process exits.
  static MetricsRegistry* r = new MetricsRegistry();
  return *r;
}

template <typename M>
Result<MetricFamily<M>*, MetricsError> MetricsRegistry::register_family(std::string_view name, std::string_view help,
                                                                        std::vector<std::string> label_names,
                                                                        std::vector<double> buckets) {
  if (!valid_metric_name(name)) return make_err(MetricsError::kInvalidMetricName);
  for (size_t i = 0; i < label_names.size(); ++i) {
    const std::string& l = label_names[i];
    // Encoding adds its own "le" label to histogram buckets, so a caller's label of that name
    // would appear twice. Counters and gauges may use it.
    if (!valid_label_name(l) || (kind_of<M>() == Kind::kHistogram && l == "le")) {
      return make_err(MetricsError::kInvalidLabelName);
    }
    for (size_t j = 0; j < i; ++j) {
      if (label_names[j] == l) return make_err(MetricsError::kDuplicateLabelName);
    }
  }
  for (size_t i = 0; i < buckets.size(); ++i) {
    // Bounds such as {1, 1} or {2, 1} are refused, as the binary search in observe needs them
    // sorted. Infinity is refused because the +Inf bucket is added anyway; an empty list is valid
    // and leaves just that bucket.
    if (!std::isfinite(buckets[i]) || (i > 0 && !(buckets[i - 1] < buckets[i]))) {
      return make_err(MetricsError::kInvalidBuckets);
    }
  }

  MutexLock lock(mu_);
  auto it = families_.find(name);
  if (it != families_.end()) {
    Entry& e = *it->second;
    // Registering again with the same details returns the existing family, so independent callers
    // can share a metric. Label names are compared in declared order, so the same names in another
    // order are a conflict.
    if (e.kind != kind_of<M>() || e.help != help || e.label_names != label_names || e.buckets != buckets) {
      return make_err(MetricsError::kAlreadyRegistered);
    }
    return e.template family<M>().get();
  }
  auto entry = std::make_unique<Entry>();
  entry->kind = kind_of<M>();
  entry->help = std::string(help);
  // The entry takes copies first, because the originals are moved into the family below.
  entry->label_names = label_names;
  entry->buckets = buckets;
  auto& fam = entry->template family<M>();
  fam.reset(new MetricFamily<M>(std::move(label_names), std::move(buckets)));
  MetricFamily<M>* out = fam.get();
  families_.emplace(std::string(name), std::move(entry));
  return out;
}

Result<CounterFamily*, MetricsError> MetricsRegistry::counter_family(std::string_view name, std::string_view help,
                                                                     std::vector<std::string> label_names) {
  return register_family<Counter>(name, help, std::move(label_names), {});
}

Result<GaugeFamily*, MetricsError> MetricsRegistry::gauge_family(std::string_view name, std::string_view help,
                                                                 std::vector<std::string> label_names) {
  return register_family<Gauge>(name, help, std::move(label_names), {});
}

Result<HistogramFamily*, MetricsError> MetricsRegistry::histogram_family(std::string_view name,
                                                                         std::string_view help,
                                                                         std::vector<std::string> label_names,
                                                                         std::vector<double> buckets) {
  return register_family<Histogram>(name, help, std::move(label_names), std::move(buckets));
}

Result<Counter*, MetricsError> MetricsRegistry::counter(std::string_view name, std::string_view help) {
  auto f = counter_family(name, help);
  if (f.is_err()) return make_err(f.error());
  return &(*f)->get();
}

Result<Gauge*, MetricsError> MetricsRegistry::gauge(std::string_view name, std::string_view help) {
  auto f = gauge_family(name, help);
  if (f.is_err()) return make_err(f.error());
  return &(*f)->get();
}

Result<Histogram*, MetricsError> MetricsRegistry::histogram(std::string_view name, std::string_view help,
                                                            std::vector<double> buckets) {
  // Asks for a family without labels, so if the name already belongs to a labelled histogram the
  // result is kAlreadyRegistered.
  auto f = histogram_family(name, help, {}, std::move(buckets));
  if (f.is_err()) return make_err(f.error());
  return &(*f)->get();
}

namespace {

template <typename M>
void encode_family(std::string& out, std::string_view name, std::string_view help, Kind kind,
                   const std::vector<std::string>& sorted_names,
                   const std::map<std::vector<std::string>, std::unique_ptr<M>>& series) {
  // A registered family with no series yet leaves no trace in the output, not even its HELP and
  // TYPE lines.
  if (series.empty()) return;
  out.append("# HELP ").append(name).push_back(' ');
  append_escaped(out, help, false);
  out.append("\n# TYPE ").append(name).push_back(' ');
  out.append(kind_text(kind)).push_back('\n');
  for (const auto& [values, metric] : series) {
    if constexpr (std::is_same_v<M, Histogram>) {
      Histogram::Snapshot s = metric->snapshot();
      const std::vector<double>& bounds = metric->bounds();
      // Runs one step past the last bound, to the +Inf bucket.
      for (size_t i = 0; i <= bounds.size(); ++i) {
        out.append(name).append("_bucket");
        std::string le = i < bounds.size() ? std::string() : std::string("+Inf");
        if (i < bounds.size()) append_number(le, bounds[i]);
        append_labels(out, sorted_names, values, "le", le);
        out.push_back(' ');
        out.append(std::to_string(s.cumulative[i])).push_back('\n');
      }
      out.append(name).append("_sum");
      append_labels(out, sorted_names, values);
      out.push_back(' ');
      append_number(out, s.sum);
      out.push_back('\n');
      out.append(name).append("_count");
      append_labels(out, sorted_names, values);
      out.push_back(' ');
      // Taken from the same snapshot as the buckets, so the count always equals the +Inf bucket,
      // even while other threads observe values.
      out.append(std::to_string(s.cumulative.back())).push_back('\n');
    } else {
      out.append(name);
      append_labels(out, sorted_names, values);
      out.push_back(' ');
      append_number(out, metric->value());
      out.push_back('\n');
    }
  }
}

}  // namespace

std::string MetricsRegistry::encode() const {
  std::string out;
  out.reserve(8192);
  MutexLock lock(mu_);
  for (const auto& [name, entry] : families_) {
    std::vector<std::string> sorted_names = entry->label_names;
    // Must order the names as the family's constructor does, or values would be printed under the
    // wrong labels.
    std::sort(sorted_names.begin(), sorted_names.end());
    auto encode_one = [&](const auto& fam) {
      // Keeps with_labels from adding a series during the walk; updates to existing metrics go on,
      // as they do not take this lock.
      MutexLock series_lock(fam->mu_);
      encode_family(out, name, entry->help, entry->kind, sorted_names, fam->series_);
    };
    switch (entry->kind) {
      case Kind::kCounter: encode_one(entry->counters); break;
      case Kind::kGauge: encode_one(entry->gauges); break;
      case Kind::kHistogram: encode_one(entry->histograms); break;
    }
  }
  return out;
}

}  // namespace brivak
