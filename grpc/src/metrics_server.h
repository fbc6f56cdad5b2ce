#pragma once
// The Prometheus metrics endpoint: plain HTTP/1.1 served with Boost.Beast on the shared
// runtime's io_context; a thread "brivak-metrics-http" (the kernel keeps the first 15
// bytes of a thread name) binds the listener, hands it to the runtime and closes it when
// the handle is dropped.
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
// Misbehaving clients cost bounded memory and no other client's answer (MetricsLimits):
// the request header is limited in all (431 beyond), a body beyond a small limit is
// refused (413), a request must arrive whole within the read timeout, open connections
// are capped (the ones beyond are closed at once), and accept errors back off.
//
// Each connection runs on a strand of its own: its reads, writes, timeouts and its close
// never run at the same time, however many runtime threads serve `io`. The listener has
// a strand of its own too, which its close is posted to.
//
// A bind failure is logged (ERROR) and ends only the endpoint's thread; the server runs
// on without it.
// Thread safety: `start_metrics_server` may be called from any thread; a handle belongs to
// one owner.

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/io_context.hpp>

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

// Defaults are the served values; tests shorten the timeouts.
struct MetricsLimits {
  size_t max_header_bytes = 16 * 1024;  // request line and fields, in all
  uint64_t max_body_bytes = 64 * 1024;  // bodies are read only to be dropped
  std::chrono::milliseconds read_timeout = std::chrono::seconds(10);  // per request, and per answer
  size_t max_connections = 256;
  std::chrono::milliseconds linger = std::chrono::seconds(2);  // draining after an error answer
  size_t max_linger_bytes = 4 * 1024 * 1024;
  std::chrono::milliseconds accept_backoff_min = std::chrono::milliseconds(50);
  std::chrono::milliseconds accept_backoff_max = std::chrono::milliseconds(1000);

  size_t read_buffer_bytes() const { return max_header_bytes + 4096; }
};

// Never renumber.
enum class MetricsServerError {
  kSpawnFailed,
};

std::string_view metrics_server_error_text(MetricsServerError e);

// Owns the endpoint thread. Destroying the handle closes the listener and joins the
// thread (within about a second); open connections end on their own timeouts.
class MetricsServerHandle {
 public:
  MetricsServerHandle(MetricsServerHandle&&) = delete;
  ~MetricsServerHandle();

  // True once the endpoint listens; false while binding and after a bind failure.
  bool is_listening() const;
  // Connections being served now.
  size_t open_connections() const;
  // The port bound (the one the system chose for port 0); 0 until listening.
  uint16_t port() const;

  struct State;

 private:
  friend Result<std::unique_ptr<MetricsServerHandle>, MetricsServerError> start_metrics_server(
      const SocketAddress& addr, boost::asio::io_context& io, const MetricsLimits& limits);
  MetricsServerHandle(boost::asio::io_context& io, const MetricsLimits& limits);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Sets the build-info series to 1, starts the endpoint thread for `addr` and returns at
// once, without waiting for the bind; connections are served on `io`, which must outlive
// the handle. Fails only when the thread cannot be created.
Result<std::unique_ptr<MetricsServerHandle>, MetricsServerError> start_metrics_server(
    const SocketAddress& addr, boost::asio::io_context& io, const MetricsLimits& limits = {});

}  // namespace brivak::grpc
