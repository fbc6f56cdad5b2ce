/*
 * Exercises TraceServer by direct calls, without a gRPC channel or the route table. The helpers
 * start and get wrap the two calls that nearly every test needs, and the tests then check results
 * through the copies that get_trace and list_traces answer. Covered are the shape of a new trace,
 * missing ids, repeated ends, concurrent events, list filtering and order, and the size limit.
 */
#include "grpc/src/trace_server.h"

#include "grpc/src/router/answer_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brivak::grpc {
namespace {

using ::testing::UnorderedElementsAre;

// Starts a trace and hands back both ids; the result is dereferenced even after a failed
// expectation, so use it only where success is certain.
v1::StartTraceResponse start(TraceServer& s, const std::string& name,
                             std::map<std::string, std::string> attrs = {}) {
  v1::StartTraceRequest req;
  req.set_name(name);
  for (auto& [k, v] : attrs) (*req.mutable_attributes())[k] = v;
  auto r = s.start_trace(req);
  EXPECT_TRUE(r.is_ok());
  return *r;
}

// For existing traces only: a missing one also answers ok, but without a trace, which fails the
// has_trace check.
v1::Trace get(const TraceServer& s, const std::string& id) {
  v1::GetTraceRequest req;
  req.set_trace_id(id);
  auto r = s.get_trace(req);
  EXPECT_TRUE(r.is_ok());
  EXPECT_TRUE(r->has_trace());
  return r->trace();
}

// Accepts the form xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx with lowercase hex digits only. The length
// is checked first, so the fixed positions read below exist.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the version digit; position 19 holds the variant, whose two top bits are 10,
  // hence 8, 9, a or b.
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

TEST(TraceServer, NewTraceHasOnlyItsRootSpan) {
  TraceServer s;
  auto started = start(s, "plan", {{"k", "v"}});
  EXPECT_TRUE(is_uuid_v4(started.trace_id()));
  EXPECT_TRUE(is_uuid_v4(started.root_span_id()));
  EXPECT_NE(started.trace_id(), started.root_span_id());

  v1::Trace t = get(s, started.trace_id());
  EXPECT_EQ(t.name(), "plan");
  // The root span is still open, so the latest end over all spans is 0.
  EXPECT_EQ(t.end_time_us(), 0u);
  ASSERT_EQ(t.spans_size(), 1);
  const v1::Span& root = t.spans(0);
  EXPECT_EQ(root.span_id(), started.root_span_id());
  EXPECT_EQ(root.trace_id(), started.trace_id());
  EXPECT_EQ(root.parent_span_id(), "");
  EXPECT_EQ(root.name(), "plan");
  EXPECT_EQ(root.start_time_us(), t.start_time_us());
  EXPECT_EQ(root.end_time_us(), 0u);
  EXPECT_EQ(root.status(), 0);
  EXPECT_EQ(root.attributes().at("k"), "v");
}

TEST(TraceServer, MissingTraceOrSpanIsNotFoundAndChangesNothing) {
  TraceServer s;
  auto started = start(s, "t");

  v1::StartSpanRequest ss;
  ss.set_trace_id("nope");
  auto r1 = s.start_span(ss);
  ASSERT_TRUE(r1.is_err());
  EXPECT_EQ(r1.error().code, ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(r1.error().message, "Trace 'nope' not found");

  v1::EndSpanRequest es;
  // A real trace with an unknown span gets past the outer lookup and fails in the inner one.
  es.set_trace_id(started.trace_id());
  es.set_span_id("ghost");
  auto r2 = s.end_span(es);
  ASSERT_TRUE(r2.is_err());
  EXPECT_EQ(r2.error().code, ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(r2.error().message, "Span 'ghost' not found");

  v1::AddEventRequest ae;
  ae.set_trace_id("nope");
  // The span id is real but the trace is not, so the error must name the trace: it is looked up
  // first.
  ae.set_span_id(started.root_span_id());
  auto r3 = s.add_event(ae);
  ASSERT_TRUE(r3.is_err());
  EXPECT_EQ(r3.error().message, "Trace 'nope' not found");
  ae.set_trace_id(started.trace_id());
  ae.set_span_id("ghost");
  EXPECT_EQ(s.add_event(ae).error().message, "Span 'ghost' not found");

  // The failed calls must have left no trace behind: still one span, and no event on it.
  v1::Trace t = get(s, started.trace_id());
  ASSERT_EQ(t.spans_size(), 1);
  EXPECT_EQ(t.spans(0).events_size(), 0);

  v1::GetTraceRequest gt;
  gt.set_trace_id("nope");
  auto missing = s.get_trace(gt);
  // Unlike the calls above, get_trace reports a missing trace inside a successful answer.
  ASSERT_TRUE(missing.is_ok());
  EXPECT_FALSE(missing->has_trace());
  EXPECT_EQ(missing->error(), "Trace 'nope' not found");
}

// The child's attributes go from {a:0, b:2} to {a:1, b:2} after the first end and to {a:1, b:2,
// c:3} after the second.
TEST(TraceServer, EndSpanMergesAttributesAndCanBeRepeated) {
  TraceServer s;
  auto started = start(s, "t");
  v1::StartSpanRequest ss;
  ss.set_trace_id(started.trace_id());
  ss.set_parent_span_id("not-a-span");  // stored as given, never looked up
  ss.set_name("child");
  (*ss.mutable_attributes())["a"] = "0";
  (*ss.mutable_attributes())["b"] = "2";
  auto child = s.start_span(ss);
  ASSERT_TRUE(child.is_ok());

  v1::EndSpanRequest es;
  es.set_trace_id(started.trace_id());
  es.set_span_id(child->span_id());
  es.set_status(7);
  (*es.mutable_attributes())["a"] = "1";
  ASSERT_TRUE(s.end_span(es).is_ok());
  es.set_status(-3);
  // The second request carries only c, so finding a and b afterwards shows that end_span merges
  // rather than replaces.
  es.clear_attributes();
  (*es.mutable_attributes())["c"] = "3";
  auto second = s.end_span(es);
  ASSERT_TRUE(second.is_ok());
  EXPECT_TRUE(second->success());

  v1::Trace t = get(s, started.trace_id());
  ASSERT_EQ(t.spans_size(), 2);
  for (const v1::Span& span : t.spans()) {
    // Spans come in map order, not creation order, so the child is found by its id.
    if (span.span_id() != child->span_id()) continue;
    EXPECT_EQ(span.parent_span_id(), "not-a-span");
    // The second end replaced status 7, and the negative value is kept as sent.
    EXPECT_EQ(span.status(), -3);
    EXPECT_EQ(span.end_time_us() - span.start_time_us(), second->duration_us());
    EXPECT_EQ(span.attributes().size(), 3u);
    EXPECT_EQ(span.attributes().at("a"), "1");
    EXPECT_EQ(span.attributes().at("b"), "2");
    EXPECT_EQ(span.attributes().at("c"), "3");
    // The trace's end time is the latest span end.
    EXPECT_EQ(t.end_time_us(), span.end_time_us());
  }
}

// Four threads add 200 events each to the same span; a lost update would leave fewer than 800.
TEST(TraceServer, ConcurrentEventsOnOneSpanAreAllKept) {
  TraceServer s;
  auto started = start(s, "t");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      v1::AddEventRequest ae;
      ae.set_trace_id(started.trace_id());
      ae.set_span_id(started.root_span_id());
      ae.set_event_name("e");
      // A failed ASSERT here returns from the lambda only, ending this thread's loop and not the
      // test.
      for (int n = 0; n < kPerThread; ++n) ASSERT_TRUE(s.add_event(ae).is_ok());
    });
  }
  // All writers must finish before the events are counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(get(s, started.trace_id()).spans(0).events_size(), kThreads * kPerThread);
}

TEST(TraceServer, ListFiltersSortsNewestFirstAndLimits) {
  TraceServer s;
  std::vector<std::string> ids;
  for (const char* name : {"payload", "Load test", "load", "other"}) {
    ids.push_back(start(s, name).trace_id());
    // Start times are in microseconds; the pause keeps them apart, so that newest-first has a
    // single right answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // End the newest trace's root span: list_traces still answers the stored end time 0.
  v1::Trace newest = get(s, ids.back());
  v1::EndSpanRequest es;
  es.set_trace_id(ids.back());
  es.set_span_id(newest.spans(0).span_id());
  ASSERT_TRUE(s.end_span(es).is_ok());

  // One request and the trace names it must answer, in order; 0 or an empty filter leaves that
  // condition out.
  struct Case {
    uint32_t limit;
    uint64_t since;
    std::string filter;
    std::vector<std::string> names;
  };
  // The exact start of "Load test", which the cases below expect to be included.
  const uint64_t second_start = get(s, ids[1]).start_time_us();
  // Creation order is payload, Load test, load, other, so the unfiltered answer is the reverse. In
  // the last case the time bound drops "payload" and the filter drops "Load test" and "other",
  // leaving "load" alone.
  const std::vector<Case> cases = {
      {0, 0, "", {"other", "load", "Load test", "payload"}},
      {2, 0, "", {"other", "load"}},
      {0, 0, "load", {"load", "payload"}},
      {0, 0, "Load", {"Load test"}},
      {0, second_start, "", {"other", "load", "Load test"}},
      {1, second_start, "load", {"load"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit=" << c.limit << " since=" << c.since
                                    << " filter=" << c.filter);
    v1::ListTracesRequest req;
    req.set_limit(c.limit);
    req.set_since_timestamp(c.since);
    req.set_name_filter(c.filter);
    auto r = s.list_traces(req);
    ASSERT_TRUE(r.is_ok());
    std::vector<std::string> names;
    for (const v1::Trace& t : r->traces()) {
      names.push_back(t.name());
      EXPECT_EQ(t.end_time_us(), 0u);
      // The spans are filled in for listed traces too; here each has just its root.
      EXPECT_EQ(t.spans_size(), 1);
    }
    EXPECT_EQ(names, c.names);
  }
}

// Spans are counted as they are copied: a list or a trace whose answer would pass the
// encoding limit is refused, and the traces answered are within the limit.
TEST(TraceServer, ListAndGetAreRefusedOnceTheirAnswerPassesTheLimit) {
  TraceServer s;
  const std::string trace_id = start(s, "big").trace_id();
  const std::string root = get(s, trace_id).spans(0).span_id();
  auto add_spans = [&](int count) {
    for (int i = 0; i < count; ++i) {
      v1::StartSpanRequest ss;
      ss.set_trace_id(trace_id);
      ss.set_parent_span_id(root);
      // Each name is 1 MiB, so the number of spans nearly equals the encoded size in MiB.
      ss.set_name(std::string(1 << 20, 'n'));
      ASSERT_TRUE(s.start_span(ss).is_ok());
    }
  };
  // 63 names take 66060288 bytes, which leaves 1 MiB below the limit of 67108864 for ids, times
  // and the root span.
  add_spans(63);
  v1::ListTracesRequest all;
  auto within = s.list_traces(all);
  ASSERT_TRUE(within.is_ok());
  EXPECT_LT(within->ByteSizeLong(), kMaxAnswerBytes);
  // The root span plus the 63 added ones.
  EXPECT_EQ(within->traces(0).spans_size(), 64);
  EXPECT_EQ(get(s, trace_id).spans_size(), 64);

  // 65 names take 68157440 bytes, past the limit by themselves.
  add_spans(2);
  v1::GetTraceRequest one;
  one.set_trace_id(trace_id);
  auto listed = s.list_traces(all);
  auto got = s.get_trace(one);
  ASSERT_TRUE(listed.is_err());
  ASSERT_TRUE(got.is_err());
  // Both calls must fail alike. The size found is matched as any number, since it depends on where
  // the copying stopped.
  for (const RpcStatus& over : {listed.error(), got.error()}) {
    EXPECT_EQ(over.code, ::grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_THAT(over.message,
                ::testing::MatchesRegex("Error, encoded message length too large: found [0-9]+ "
                                        "bytes, the limit is: 67108864 bytes"));
  }
}

}  // namespace
}  // namespace brivak::grpc
