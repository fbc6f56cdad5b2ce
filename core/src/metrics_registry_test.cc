/*
 * Pins down the registry's observable behaviour: the exact text that encode() writes, the errors
 * for bad definitions, and totals after updates from several threads. A registry test registers
 * families, updates series through the returned pointers, then compares the encoded text or reads
 * values back. Registries are local objects, not the process-wide one, so a name taken in one test
 * stays free in the others.
 */
#include "core/src/metrics_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace brivak {
namespace {

// Families are registered out of name order and labels as service, code, so the expected text
// shows the sorting. Values are passed in registration order but keyed by sorted label name, as
// {NOT_FOUND, graph} and {OK, kv}. Both calls for kv and OK reach one series: 1 + 2 = 3.
TEST(MetricsRegistry, EncodesFamiliesAndLabelsSorted) {
  MetricsRegistry r;
  auto requests = r.counter_family("zeta_requests", "Requests served", {"service", "code"});
  ASSERT_TRUE(requests.is_ok());
  (*requests)->with_labels({"kv", "OK"}).inc();
  (*requests)->with_labels({"kv", "OK"}).inc(2);
  (*requests)->with_labels({"graph", "NOT_FOUND"}).inc(0.5);
  auto temp = r.gauge("alpha_temperature", "Temperature");
  ASSERT_TRUE(temp.is_ok());
  (*temp)->set(-3.25);
  auto empty = r.gauge_family("middle_unused", "No series yet", {"x"});
  ASSERT_TRUE(empty.is_ok());

  EXPECT_EQ(r.encode(),
            "# HELP alpha_temperature Temperature\n"
            "# TYPE alpha_temperature gauge\n"
            "alpha_temperature -3.25\n"
            "# HELP zeta_requests Requests served\n"
            "# TYPE zeta_requests counter\n"
            "zeta_requests{code=\"NOT_FOUND\",service=\"graph\"} 0.5\n"
            "zeta_requests{code=\"OK\",service=\"kv\"} 3\n");
}

TEST(MetricsRegistry, HistogramBucketsAreCumulativeWithLeLast) {
  MetricsRegistry r;
  auto h = r.histogram_family("search_seconds", "Search latency", {"index"}, {0.001, 0.01, 1});
  ASSERT_TRUE(h.is_ok());
  Histogram& hist = (*h)->with_labels({"docs"});
  // 0.0005 and 0.001 fall under the first bound, which is inclusive; 0.5 falls under 1; 2.0 and
  // NaN count only in +Inf, as NaN is not <= any bound. Cumulated, that gives 2, 2, 3, 5. The NaN
  // also turns the sum into NaN.
  for (double v : {0.0005, 0.001, 0.5, 2.0, std::numeric_limits<double>::quiet_NaN()}) hist.observe(v);
  std::string out = r.encode();
  EXPECT_NE(out.find("# TYPE search_seconds histogram\n"
                     "search_seconds_bucket{index=\"docs\",le=\"0.001\"} 2\n"
                     "search_seconds_bucket{index=\"docs\",le=\"0.01\"} 2\n"
                     "search_seconds_bucket{index=\"docs\",le=\"1\"} 3\n"
                     "search_seconds_bucket{index=\"docs\",le=\"+Inf\"} 5\n"
                     "search_seconds_sum{index=\"docs\"} NaN\n"
                     "search_seconds_count{index=\"docs\"} 5\n"),
            std::string::npos)
      << out;

  auto plain = r.histogram("plain_seconds", "Plain", {0.5});
  ASSERT_TRUE(plain.is_ok());
  (*plain)->observe(0.25);
  (*plain)->observe(0.5);
  EXPECT_NE(r.encode().find("plain_seconds_bucket{le=\"0.5\"} 2\n"
                            "plain_seconds_bucket{le=\"+Inf\"} 2\n"
                            "plain_seconds_sum 0.75\n"
                            "plain_seconds_count 2\n"),
            std::string::npos);
}

TEST(MetricsRegistry, NumbersUseShortestFormAndPrometheusSpellings) {
  struct Case {
    double v;
    const char* text;
  };
  // 1e21 is written out in full without an exponent, and negative zero keeps its sign.
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MetricsRegistry r;
    (*r.gauge("g", "h"))->set(c.v);
    EXPECT_EQ(r.encode(), std::string("# HELP g h\n# TYPE g gauge\ng ") + c.text + "\n");
  }
}

TEST(MetricsRegistry, EscapesHelpAndLabelValues) {
  MetricsRegistry r;
  (*r.counter_family("c", "line\\one\nline \"two\"", {"path"}))->with_labels({"a\"b\\c\nd"}).inc();
  // Help text escapes backslash and newline but keeps its quotes as they are; label values escape
  // quotes as well.
  EXPECT_EQ(r.encode(),
            "# HELP c line\\\\one\\nline \"two\"\n"
            "# TYPE c counter\n"
            "c{path=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(MetricsRegistry, RegistrationErrors) {
  MetricsRegistry r;
  ASSERT_TRUE(r.gauge_family("taken", "Help", {"a"}).is_ok());
  struct Case {
    const char* what;
    Result<CounterFamily*, MetricsError> result;
    MetricsError want;
  };
  // Each row runs its registration while the table is built, so "taken" must already exist by then
  // for the last row to conflict.
  const Case cases[] = {
      {"empty name", r.counter_family("", "h"), MetricsError::kInvalidMetricName},
      {"digit first", r.counter_family("1abc", "h"), MetricsError::kInvalidMetricName},
      {"dash", r.counter_family("a-b", "h"), MetricsError::kInvalidMetricName},
      {"label with colon", r.counter_family("ok", "h", {"a:b"}), MetricsError::kInvalidLabelName},
      {"reserved label prefix", r.counter_family("ok", "h", {"__x"}), MetricsError::kInvalidLabelName},
      {"duplicate label", r.counter_family("ok", "h", {"a", "a"}), MetricsError::kDuplicateLabelName},
      {"other kind under a taken name", r.counter_family("taken", "Help", {"a"}), MetricsError::kAlreadyRegistered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stops the test before error() is called on a success, which would trip its assertion or
    // throw from std::get.
    ASSERT_TRUE(c.result.is_err());
    EXPECT_EQ(c.result.error(), c.want);
  }
  EXPECT_EQ(r.gauge_family("taken", "Other help", {"a"}).error(), MetricsError::kAlreadyRegistered);
  EXPECT_EQ(r.gauge_family("taken", "Help", {"b"}).error(), MetricsError::kAlreadyRegistered);
  EXPECT_EQ(r.histogram_family("h", "h", {"le"}, {1}).error(), MetricsError::kInvalidLabelName);
  EXPECT_EQ(r.histogram("h", "h", {1, 1}).error(), MetricsError::kInvalidBuckets);
  EXPECT_EQ(r.histogram("h", "h", {2, 1}).error(), MetricsError::kInvalidBuckets);
  EXPECT_EQ(r.histogram("h", "h", {1, std::numeric_limits<double>::infinity()}).error(),
            MetricsError::kInvalidBuckets);
  // "le" is an ordinary label outside histograms.
  EXPECT_TRUE(r.gauge_family("g_le", "h", {"le"}).is_ok());
}

TEST(MetricsRegistry, SameDefinitionReturnsTheSameFamily) {
  MetricsRegistry r;
  auto a = r.counter_family("lazy_total", "Lazily registered", {"index"});
  auto b = r.counter_family("lazy_total", "Lazily registered", {"index"});
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  // These compare addresses, since equal values would not show that both callers update the same
  // counter.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(&(*a)->with_labels({"x"}), &(*b)->with_labels({"x"}));
}

TEST(Counter, IgnoresNegativeAndNaNIncrements) {
  Counter c;
  c.inc(2);
  c.inc(-1);
  // NaN plus any number is NaN, so one accepted NaN would spoil the total for good.
  c.inc(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(c.value(), 2);
}

TEST(MetricsRegistry, ConcurrentUpdatesAreAllCounted) {
  MetricsRegistry r;
  auto fam = r.counter_family("hits", "Hits", {"shard"});
  auto hist = r.histogram("lat", "Latency", {1});
  ASSERT_TRUE(fam.is_ok() && hist.is_ok());
  constexpr int kThreads = 4, kPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; the rest is captured by reference
    // and must outlive the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        (*fam)->with_labels({std::to_string(i % 2)}).inc();
        (*hist)->observe(t % 2 == 0 ? 0.5 : 2.0);
        if (i % 1000 == 0) (void)r.encode();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ((*fam)->with_labels({"0"}).value() + (*fam)->with_labels({"1"}).value(), kThreads * kPerThread);
  Histogram::Snapshot s = (*hist)->snapshot();
  // Threads 0 and 2 observe 0.5 and threads 1 and 3 observe 2.0, so bucket 0 holds 20000 and +Inf
  // all 40000.
  EXPECT_EQ(s.cumulative[0], uint64_t{kThreads / 2 * kPerThread});
  EXPECT_EQ(s.cumulative[1], uint64_t{kThreads * kPerThread});
  // 20000 * (0.5 + 2.0) = 50000. Each partial sum is a multiple of 0.5 and exact in a double, so
  // the order of additions cannot change the result.
  EXPECT_EQ(s.sum, kThreads / 2 * kPerThread * 2.5);
}

}  // namespace
}  // namespace brivak
