// bench_agent_services: agent-service calls over loopback gRPC beside the standard health
// Check on the same server in the same run (goal: 0.9x the Check's rate or better):
// TraceService StartSpan and AddEvent, McpService ExecuteTool "echo" and CheckpointService
// CreateCheckpoint, at 1 and 16 callers. Then, on a fresh server holding 10,000 traces of 10
// spans each, the latency of ListTraces with limit 10 (goal: 100 ms).
//
// BRIVAK_BENCH_SECONDS sets each phase's length (default 1.5 s); BRIVAK_BENCH_SERVER names
// another server binary. Servers listen on free loopback ports and are stopped at the end.

#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/grpc_bench.h"
#include "proto/checkpoint.pb.h"
#include "proto/mcp.pb.h"
#include "proto/trace.grpc.pb.h"
#include "proto/trace.pb.h"

namespace {

using namespace brivak::bench;  // NOLINT: the driver's shared helpers
namespace pb = brivak::v1;

// Every service call is measured once per entry, so a single caller shows the bare round trip and
// sixteen show the rate under concurrent load.
constexpr int kCallerCounts[] = {1, 16};
constexpr int kTraces = 10000;
constexpr int kSpansPerTrace = 10;
// This is an upper bound: list_traces also stops starting calls once its deadline has passed, so
// fewer samples may be taken.
constexpr int kListCalls = 30;

// Traces with one span each, for StartSpan and AddEvent to refer to.
std::vector<std::pair<std::string, std::string>> make_traces(pb::TraceService::Stub& stub,
                                                             int count) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < count; ++i) {
    pb::StartTraceRequest req;
    req.set_name("bench-" + std::to_string(i));
    pb::StartTraceResponse resp;
    ::grpc::ClientContext ctx;
    // A failed StartTrace is skipped, so the result can be shorter than `count` and callers must
    // go by its size. Each pair is the trace id followed by its root span id.
    if (stub.StartTrace(&ctx, req, &resp).ok()) out.emplace_back(resp.trace_id(), resp.root_span_id());
  }
  return out;
}

// Builds and serialises all requests first, so the timed phases send ready bytes and measure the
// call rather than message building. The server's pid is passed along with each run because the
// table also compares server CPU per call.
void rate_table(const std::string& address, pid_t pid, double seconds) {
  auto channel = ::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials());
  auto traces = pb::TraceService::NewStub(channel);
  const auto roots = make_traces(*traces, 64);
  std::vector<std::string> spans, events, tools, checkpoints;
  for (size_t i = 0; i < roots.size(); ++i) {
    pb::StartSpanRequest s;
    s.set_trace_id(roots[i].first);
    s.set_parent_span_id(roots[i].second);
    s.set_name("step");
    spans.push_back(s.SerializeAsString());
    pb::AddEventRequest e;
    // The event goes to the root span that make_traces returned, since the spans started by the
    // StartSpan phase have ids that are not kept here.
    e.set_trace_id(roots[i].first);
    e.set_span_id(roots[i].second);
    e.set_event_name("tick");
    events.push_back(e.SerializeAsString());
  }
  pb::ExecuteToolRequest tool;
  tool.set_tool_name("echo");
  tool.set_input("{\"text\":\"hello\"}");
  tools.push_back(tool.SerializeAsString());
  for (int i = 0; i < 64; ++i) {
    pb::CreateCheckpointRequest c;
    c.set_name("cp-" + std::to_string(i));
    c.set_namespace_("bench");
    c.add_include_patterns("agent/*");
    checkpoints.push_back(c.SerializeAsString());
  }
  struct Phase {
    const char* name;
    const char* path;
    // Points at one of the local vectors above, which must be completely filled before the phases
    // run and must outlive them.
    const std::vector<std::string>* requests;
  };
  const Phase phases[] = {
      {"StartSpan", "/brivak.v1.TraceService/StartSpan", &spans},
      {"AddEvent", "/brivak.v1.TraceService/AddEvent", &events},
      {"ExecuteTool", "/brivak.v1.McpService/ExecuteTool", &tools},
      {"CreateCheckpoint", "/brivak.v1.CheckpointService/CreateCheckpoint", &checkpoints},
  };
  std::printf("%-16s %7s | %11s %8s %8s | %11s %7s | %9s\n", "call", "callers", "op/s", "p50 us",
              "p99 us", "health op/s", "ratio", "cpu ratio");
  for (int callers : kCallerCounts) {
    for (const Phase& p : phases) {
      // The Check is measured again right before each service phase, so both halves of a ratio see
      // similar machine load. Two caller counts and four calls make 8 pairs, or 16 runs: about 24
      // s at 1.5 s each.
      const Stats h = run_grpc_measured(pid, address, "/grpc.health.v1.Health/Check",
                                        {std::string()}, callers, seconds);
      const Stats st = run_grpc_measured(pid, address, p.path, *p.requests, callers, seconds);
      // For example, 9,000 op/s against a Check rate of 10,000 prints 0.90x, just at the goal. A
      // Check that reports zero rate or zero CPU gives 0.00x instead of a division by zero.
      std::printf("%-16s %7d | %11.0f %8.0f %8.0f | %11.0f %6.2fx | %8.2fx%s\n", p.name, callers,
                  st.ops_per_sec, st.p50_us, st.p99_us, h.ops_per_sec,
                  h.ops_per_sec > 0 ? st.ops_per_sec / h.ops_per_sec : 0.0,
                  h.server_cpu_us > 0 ? st.server_cpu_us / h.server_cpu_us : 0.0,
                  st.errors ? "  (errors!)" : "");
      // Shows each row as soon as it is measured, even when stdout goes to a pipe or file and is
      // fully buffered.
      std::fflush(stdout);
    }
  }
  std::printf("ratio: op/s divided by the health Check's in the phase before (goal >= 0.90x); "
              "cpu ratio: server CPU per call over the Check's\n");
}

// Fills the store in two steps, traces from one caller and then child spans from sixteen, and only
// then times ListTraces from a single caller on the same channel.
void list_traces(const std::string& address, double seconds) {
  auto channel = ::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials());
  auto stub = pb::TraceService::NewStub(channel);
  // Taken before the traces are made, so the printed fill time covers both traces and spans.
  const auto fill_start = Clock::now();
  const auto roots = make_traces(*stub, kTraces);
  // The spans: the root plus nine more per trace, issued from 16 callers.
  std::vector<std::string> spans;
  for (const auto& [trace, root] : roots) {
    pb::StartSpanRequest s;
    s.set_trace_id(trace);
    s.set_parent_span_id(root);
    s.set_name("child");
    // Starts at 1 because the root span already counts as one of the ten; 10,000 traces therefore
    // queue 90,000 requests.
    for (int i = 1; i < kSpansPerTrace; ++i) spans.push_back(s.SerializeAsString());
  }
  {
    std::vector<std::thread> threads;
    // A shared cursor into `spans`: fetch_add hands each index to exactly one thread, so no span
    // request is sent twice and faster threads simply take more.
    std::atomic<size_t> next{0};
    // The method is named by path and called with raw byte buffers, which lets the threads send
    // the serialised requests without parsing the replies.
    const ::grpc::internal::RpcMethod method("/brivak.v1.TraceService/StartSpan",
                                             ::grpc::internal::RpcMethod::NORMAL_RPC);
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < spans.size();) {
          ::grpc::ClientContext ctx;
          ::grpc::ByteBuffer resp;
          (void)::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
              channel.get(), method, &ctx, to_buffer(spans[i]), &resp);
        }
      });
    }
    // The threads use `next`, `method` and `spans` by reference, so they must end before this
    // block does; joining also keeps fill traffic out of the timed calls below.
    for (auto& t : threads) t.join();
  }
  const double fill = std::chrono::duration<double>(Clock::now() - fill_start).count();
  std::vector<double> ms;
  size_t answered = 0;
  // Allows at least five seconds even when the phase length is shorter. The limit is checked only
  // between calls, so a call already started runs to its end.
  const auto deadline = Clock::now() + std::chrono::duration<double>(std::max(seconds, 5.0));
  for (int i = 0; i < kListCalls && Clock::now() < deadline; ++i) {
    pb::ListTracesRequest req;
    req.set_limit(10);
    pb::ListTracesResponse resp;
    ::grpc::ClientContext ctx;
    const auto start = Clock::now();
    // Keeps the trace count of the latest successful reply, which the report prints as the size of
    // each answer.
    if (stub->ListTraces(&ctx, req, &resp).ok()) answered = static_cast<size_t>(resp.traces_size());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // Percentiles are read by index from the sorted times: with 30 samples p50 is element 15, and
  // p99 is element 30 * 99 / 100 = 29, the slowest call. An empty list prints zeros.
  std::printf("\nListTraces limit 10 over %zu traces of %d spans (filled in %.1f s): %zu calls, "
              "%zu traces each, p50 %.2f ms, p99 %.2f ms (goal 100 ms)\n",
              roots.size(), kSpansPerTrace, fill, ms.size(), answered,
              ms.empty() ? 0.0 : ms[ms.size() / 2],
              ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
}

}  // namespace

int main() {
  const double seconds = phase_seconds();
  {
    // The enclosing block ends this server's lifetime before the second one is launched, so the
    // two never compete for the machine.
    auto server = launch_server("bench_agent_services", BRIVAK_SERVER_BIN);
    if (!server) return 1;
    std::printf("bench_agent_services: %.1f s per phase, loopback\n", seconds);
    rate_table(server->address, server->pid(), seconds);
  }
  // A fresh server, so that the store holds exactly the traces listed.
  auto server = launch_server("bench_agent_services", BRIVAK_SERVER_BIN);
  if (!server) return 1;
  list_traces(server->address, seconds);
  return 0;
}
