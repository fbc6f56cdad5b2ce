#pragma once
// TraceServer: the TraceService, an in-memory store of traces made of spans.
//
// start_trace creates a trace and its root span; start_span adds spans to a trace;
// end_span stamps a span's end time and status and merges attributes; add_event appends
// timed events to a span; get_trace and list_traces answer copies with every span filled in.
// list_traces refuses an answer that would encode to more than kMaxAnswerBytes with
// AnswerBudget::too_large(), having copied no more than that. Nothing is ever removed. A missing trace or span is a NOT_FOUND status in start_span,
// end_span and add_event, and an `error` text inside the answer of get_trace.
//
// Times are microseconds since the Unix epoch on the real-time clock (0 before the epoch).
// Trace and span ids are random version-4 UUIDs made by the server.
//
// Locks: the shard lock of `traces_` is always taken before a lock of a trace's span map,
// never the other way round. A trace enters `traces_` with its root span already in place.
// Thread safety: all methods may run concurrently.

#include <memory>
#include <string>

#include "core/src/result.h"
#include "core/src/sharded_map.h"
#include "grpc/src/router/answer_budget.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "proto/trace.pb.h"

namespace brivak::grpc {

class TraceServer {
 public:
  TraceServer() = default;

  RpcResult<v1::StartTraceResponse> start_trace(const v1::StartTraceRequest& req);
  RpcResult<v1::StartSpanResponse> start_span(const v1::StartSpanRequest& req);
  RpcResult<v1::EndSpanResponse> end_span(const v1::EndSpanRequest& req);
  RpcResult<v1::AddEventResponse> add_event(const v1::AddEventRequest& req);
  RpcResult<v1::GetTraceResponse> get_trace(const v1::GetTraceRequest& req) const;
  RpcResult<v1::ListTracesResponse> list_traces(const v1::ListTracesRequest& req) const;

 private:
  struct TraceData {
    // The trace as start_trace built it: no spans, end time 0. Immutable.
    v1::Trace trace;
    // Every span of the trace by span id, the root span included.
    ShardedMap<std::string, v1::Span> spans{kSpanShards};
  };
  static constexpr size_t kSpanShards = 4;

  // Copies the stored trace into `out` with its spans (map order), each counted before it
  // is copied, as field `field` of an answer whose parts so far `budget` holds. Returns
  // the trace's encoded size; once a span would not fit, copies no more and returns a size
  // that does not fit.
  static uint64_t copy_with_spans(const TraceData& data, uint32_t field, const AnswerBudget& budget,
                                  v1::Trace* out);

  ShardedMap<std::string, std::shared_ptr<TraceData>> traces_;
};

// Registers the six TraceService methods.
Status<RouteError> register_trace_service(RouteTable& routes, std::shared_ptr<TraceServer> server);

}  // namespace brivak::grpc
