/*
 * Answers the trace calls from a two-level store: a sharded map of shared trace handles, each
 * handle owning a sharded map of its spans. Calls that change a span go through with_read on the
 * outer map and then write to the inner one, so the outer map changes only when start_trace
 * publishes a new trace. The read calls take handles out first and copy afterwards through
 * copy_with_spans, which measures each span against an AnswerBudget before copying it.
 * register_trace_service binds the calls to their route names.
 */
#include "grpc/src/trace_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/src/text_format.h"
#include "grpc/src/random_uuid.h"
#include "grpc/src/router/answer_budget.h"

namespace brivak::grpc {
namespace {

// A negative count becomes 0 because the cast would turn -5 into 2^64 - 5, a time far in the
// future.
uint64_t now_unix_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

// The id is the caller's own text, so it passes through echoed_name before entering the message.
RpcStatus trace_not_found(std::string_view id) {
  return RpcStatus::make(::grpc::StatusCode::NOT_FOUND,
                         fmt::format("Trace '{}' not found", echoed_name(id)));
}

RpcStatus span_not_found(std::string_view id) {
  return RpcStatus::make(::grpc::StatusCode::NOT_FOUND,
                         fmt::format("Span '{}' not found", echoed_name(id)));
}

}  // namespace

RpcResult<v1::StartTraceResponse> TraceServer::start_trace(const v1::StartTraceRequest& req) {
  std::string trace_id = random_uuid_v4();
  std::string root_id = random_uuid_v4();
  // One clock reading serves both the trace and its root span, so their start times are equal.
  const uint64_t now = now_unix_micros();

  auto data = std::make_shared<TraceData>();
  data->trace.set_trace_id(trace_id);
  data->trace.set_name(req.name());
  data->trace.set_start_time_us(now);
  *data->trace.mutable_attributes() = req.attributes();

  // No parent id is set: an empty parent marks the root. It carries the same name and attributes
  // as the trace.
  v1::Span root;
  root.set_span_id(root_id);
  root.set_trace_id(trace_id);
  root.set_name(req.name());
  root.set_start_time_us(now);
  *root.mutable_attributes() = req.attributes();
  // The key is copied, since the response still needs root_id; the span itself is moved.
  data->spans.insert_or_assign(root_id, std::move(root));

  // Published only now, with the root span in place.
  traces_.insert_or_assign(trace_id, std::move(data));

  v1::StartTraceResponse resp;
  resp.set_trace_id(std::move(trace_id));
  resp.set_root_span_id(std::move(root_id));
  return resp;
}

// Adds a span whose end time stays 0 until end_span. The parent id is stored as sent, without a
// lookup, so an unknown parent is accepted. Read access to the outer map is enough, because only
// the trace's own span map changes.
RpcResult<v1::StartSpanResponse> TraceServer::start_span(const v1::StartSpanRequest& req) {
  return traces_.with_read(
      req.trace_id(),
      [&](const std::shared_ptr<TraceData>* data) -> RpcResult<v1::StartSpanResponse> {
        if (data == nullptr) return make_err(trace_not_found(req.trace_id()));
        std::string span_id = random_uuid_v4();
        v1::Span span;
        span.set_span_id(span_id);
        span.set_trace_id(req.trace_id());
        span.set_parent_span_id(req.parent_span_id());
        span.set_name(req.name());
        span.set_start_time_us(now_unix_micros());
        *span.mutable_attributes() = req.attributes();
        v1::StartSpanResponse resp;
        // Must come before the insert below, which moves span_id away.
        resp.set_span_id(span_id);
        (*data)->spans.insert_or_assign(std::move(span_id), std::move(span));
        return resp;
      });
}

RpcResult<v1::EndSpanResponse> TraceServer::end_span(const v1::EndSpanRequest& req) {
  return traces_.with_read(
      req.trace_id(),
      [&](const std::shared_ptr<TraceData>* data) -> RpcResult<v1::EndSpanResponse> {
        if (data == nullptr) return make_err(trace_not_found(req.trace_id()));
        // The span is changed in place under write access to its entry, while the outer read
        // access is still held.
        return (*data)->spans.with_write(
            req.span_id(), [&](v1::Span* span) -> RpcResult<v1::EndSpanResponse> {
              if (span == nullptr) return make_err(span_not_found(req.span_id()));
              // No earlier end is checked for, so a repeated call replaces both the end time and
              // the status.
              span->set_end_time_us(now_unix_micros());
              span->set_status(req.status());
              // Sent keys overwrite stored ones and the rest stay: {a:0, b:2} merged with {a:1}
              // gives {a:1, b:2}.
              for (const auto& [k, v] : req.attributes()) (*span->mutable_attributes())[k] = v;
              v1::EndSpanResponse resp;
              resp.set_success(true);
              // A real-time clock stepped back below the start answers 0, not a wrapped value.
              const uint64_t start = span->start_time_us();
              const uint64_t end = span->end_time_us();
              resp.set_duration_us(end >= start ? end - start : 0);
              return resp;
            });
      });
}

RpcResult<v1::AddEventResponse> TraceServer::add_event(const v1::AddEventRequest& req) {
  return traces_.with_read(
      req.trace_id(),
      [&](const std::shared_ptr<TraceData>* data) -> RpcResult<v1::AddEventResponse> {
        if (data == nullptr) return make_err(trace_not_found(req.trace_id()));
        return (*data)->spans.with_write(
            req.span_id(), [&](v1::Span* span) -> RpcResult<v1::AddEventResponse> {
              if (span == nullptr) return make_err(span_not_found(req.span_id()));
              // Appends inside with_write, so concurrent calls on one span each add their own
              // entry. The end time is not looked at: an ended span still takes events.
              v1::SpanEvent* event = span->add_events();
              event->set_name(req.event_name());
              event->set_timestamp_us(now_unix_micros());
              *event->mutable_attributes() = req.attributes();
              v1::AddEventResponse resp;
              resp.set_success(true);
              return resp;
            });
      });
}

// Keeps a running encoded size instead of re-measuring `out` after each span. The budget is only
// queried here; the caller must charge the returned size with add_field.
uint64_t TraceServer::copy_with_spans(const TraceData& data, uint32_t field,
                                      const AnswerBudget& budget, v1::Trace* out) {
  // Must equal the field number of `spans` in v1::Trace, as the tag is part of each span's counted
  // size.
  constexpr uint32_t kSpansField = 5;
  *out = data.trace;
  uint64_t trace_bytes = out->ByteSizeLong();
  bool fits = budget.fits(AnswerBudget::field_size(field, trace_bytes));
  data.spans.for_each([&](const std::string&, const v1::Span& span) {
    // for_each offers no early exit here, so the spans after the first one that does not fit are
    // skipped one by one.
    if (!fits) return;
    // Added before the test, so the span that breaks the limit is in the returned size though it
    // is not copied. That is how the caller learns that the copy is incomplete.
    trace_bytes += AnswerBudget::field_size(kSpansField, span.ByteSizeLong());
    fits = budget.fits(AnswerBudget::field_size(field, trace_bytes));
    if (fits) *out->add_spans() = span;
  });
  return trace_bytes;
}

RpcResult<v1::GetTraceResponse> TraceServer::get_trace(const v1::GetTraceRequest& req) const {
  // Takes a shared handle out of the map, so the spans are copied without holding the trace's
  // shard.
  std::optional<std::shared_ptr<TraceData>> data = traces_.get(req.trace_id());
  v1::GetTraceResponse resp;
  if (!data) {
    resp.set_error(fmt::format("Trace '{}' not found", echoed_name(req.trace_id())));
    return resp;
  }
  // Spans are counted as they are copied: the answer stops growing at the limit. The
  // end time is counted once set.
  AnswerBudget budget;
  constexpr uint32_t kTraceField = 1;
  v1::Trace trace;
  const uint64_t copied_bytes = copy_with_spans(**data, kTraceField, budget, &trace);
  // An incomplete copy must not be answered. The size is charged first so that too_large() is
  // built from a budget that includes it.
  if (!budget.fits(AnswerBudget::field_size(kTraceField, copied_bytes))) {
    budget.add_field(kTraceField, copied_bytes);
    return make_err(budget.too_large());
  }
  if (trace.spans_size() > 0) {
    uint64_t end = 0;
    // Open spans count as 0: ends of 0, 500 and 300 give 500, and a trace with only open spans
    // keeps 0.
    for (const v1::Span& span : trace.spans()) end = std::max(end, span.end_time_us());
    trace.set_end_time_us(end);
  }
  // Measured again because the end time set above may add bytes that copied_bytes lacks.
  if (!budget.add_field(kTraceField, trace.ByteSizeLong())) return make_err(budget.too_large());
  *resp.mutable_trace() = std::move(trace);
  return resp;
}

RpcResult<v1::ListTracesResponse> TraceServer::list_traces(const v1::ListTracesRequest& req) const {
  // Collect the handles first, then copy spans outside the trace map's locks, so no
  // span-map lock is ever taken while a trace shard is held for the whole walk.
  std::vector<std::shared_ptr<TraceData>> selected;
  traces_.for_each([&](const std::string&, const std::shared_ptr<TraceData>& data) {
    const v1::Trace& t = data->trace;
    // The bound is inclusive: a trace that started exactly at since_timestamp is kept. 0 turns the
    // filter off.
    if (req.since_timestamp() != 0 && t.start_time_us() < req.since_timestamp()) return;
    // A case-sensitive substring match: "load" finds "payload" but not "Load test".
    if (!req.name_filter().empty() && t.name().find(req.name_filter()) == std::string::npos) {
      return;
    }
    selected.push_back(data);
  });
  // A trace's own fields never change, so the newest-first order and the limit are settled
  // on the handles, and only the traces answered are copied.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const std::shared_ptr<TraceData>& a, const std::shared_ptr<TraceData>& b) {
                     // Strictly greater, as the sort needs a strict ordering; traces with equal
                     // start times keep the order of the walk.
                     return a->trace.start_time_us() > b->trace.start_time_us();
                   });
  // Cut after filtering and sorting, so the newest matches remain. A limit of 0 means no limit.
  if (req.limit() != 0 && selected.size() > req.limit()) selected.resize(req.limit());
  v1::ListTracesResponse resp;
  resp.mutable_traces()->Reserve(static_cast<int>(selected.size()));
  // Spans are counted as they are copied: the answer stops growing at the limit.
  AnswerBudget budget;
  constexpr uint32_t kTracesField = 1;
  for (const auto& data : selected) {
    const uint64_t trace_bytes = copy_with_spans(*data, kTracesField, budget, resp.add_traces());
    // Charges this trace before the next is copied, so all traces share one limit: with 64 MiB in
    // total, a first trace of 40 MiB leaves about 24 for the second. Passing it fails the whole
    // call rather than answering a shortened list.
    if (!budget.add_field(kTracesField, trace_bytes)) return make_err(budget.too_large());
  }
  return resp;
}

// Each handler captures its own copy of the shared_ptr, so the server lives as long as any of
// them.
Status<RouteError> register_trace_service(RouteTable& routes, std::shared_ptr<TraceServer> server) {
  // Every method holds a few shard locks briefly: fine on grpc's threads.
  constexpr auto kInline = Placement::kInline;
  constexpr std::string_view kService = "TraceService";
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  BRIVAK_TRY((routes.add_unary<v1::StartTraceRequest, v1::StartTraceResponse>(
      kService, "StartTrace",
      [server](CallContext&, const v1::StartTraceRequest& req) { return server->start_trace(req); },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::StartSpanRequest, v1::StartSpanResponse>(
      kService, "StartSpan",
      [server](CallContext&, const v1::StartSpanRequest& req) { return server->start_span(req); },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::EndSpanRequest, v1::EndSpanResponse>(
      kService, "EndSpan",
      [server](CallContext&, const v1::EndSpanRequest& req) { return server->end_span(req); },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::AddEventRequest, v1::AddEventResponse>(
      kService, "AddEvent",
      [server](CallContext&, const v1::AddEventRequest& req) { return server->add_event(req); },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::GetTraceRequest, v1::GetTraceResponse>(
      kService, "GetTrace",
      [server](CallContext&, const v1::GetTraceRequest& req) { return server->get_trace(req); },
      kInline)));
  // Copies and sorts every trace: may take a while on a large store.
  BRIVAK_TRY((routes.add_unary<v1::ListTracesRequest, v1::ListTracesResponse>(
      kService, "ListTraces",
      [server](CallContext&, const v1::ListTracesRequest& req) { return server->list_traces(req); })));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
