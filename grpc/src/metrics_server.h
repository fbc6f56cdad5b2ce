#pragma once
// The Prometheus metrics endpoint: plain HTTP/1.1 on its own thread "brivak-metrics-http"
// (the kernel keeps the first 15 bytes of a thread name), outside the gRPC runtime.
//   GET /metrics  200 "text/plain; version=0.0.4; charset=utf-8", the default registry
//   GET /health   200 "text/plain; charset=UTF-8", "OK\n"
//   anything else 404 "text/plain; charset=UTF-8" with the list of endpoints
// Matching is exact: only the method GET, only the targets "/metrics" and "/health"
// (no query string, no trailing slash; HEAD gets 404 too).
//
// The endpoint serves brivak_build_info{toolchain="stable",version="2.0.12"} 1 and
// brivak_uptime_seconds (seconds since the server started), plus whatever else is
// registered in the default registry.
//
// A bind failure is logged (ERROR) and ends only the endpoint's thread; the server runs
// on without it.
// Thread safety: `start` may be called from any thread; a handle belongs to one owner.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/src/result.h"
#include "grpc/src/server_address.h"

namespace brivak::grpc {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* kPlainContentType = "text/plain; charset=UTF-8";
inline constexpr const char* kNotFoundBody = "404 Not Found\n\nAvailable endpoints:\n  GET /metrics\n  GET /health\n";

// The uptime origin: fixed the first time this is called. Start-up calls it first thing,
// so uptime counts from the server's start.
std::chrono::steady_clock::time_point process_start_instant();

// Never renumber.
enum class MetricsServerError {
  kSpawnFailed,
};

std::string_view metrics_server_error_text(MetricsServerError e);

// Owns the endpoint thread. Destroying the handle stops the endpoint, closes its socket
// and joins the thread (within about a second).
class MetricsServerHandle {
 public:
  MetricsServerHandle(MetricsServerHandle&&) = delete;
  ~MetricsServerHandle();

  // True once the endpoint listens; false while binding and after a bind failure.
  bool is_listening() const;

 private:
  friend Result<std::unique_ptr<MetricsServerHandle>, MetricsServerError> start_metrics_server(
      const SocketAddress& addr);
  struct State;
  MetricsServerHandle();

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Sets the build-info series to 1, starts the endpoint thread for `addr` and returns at
// once, without waiting for the bind. Fails only when the thread cannot be created.
Result<std::unique_ptr<MetricsServerHandle>, MetricsServerError> start_metrics_server(const SocketAddress& addr);

}  // namespace brivak::grpc
