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

struct MetricsLimits {
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;       // request line and fields, in all
  static constexpr size_t kReadBufferBytes = kMaxHeaderBytes + 4096;
  static constexpr uint64_t kMaxBodyBytes = 64 * 1024;       // bodies are read only to be dropped
  static constexpr auto kReadTimeout = std::chrono::seconds(10);  // per request, and per answer
  static constexpr size_t kMaxConnections = 256;
  static constexpr auto kLinger = std::chrono::seconds(2);   // draining after an error answer
  static constexpr size_t kMaxLingerBytes = 4 * 1024 * 1024;
  static constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(50);
  static constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);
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

  struct State;

 private:
  friend Result<std::unique_ptr<MetricsServerHandle>, MetricsServerError> start_metrics_server(
      const SocketAddress& addr, boost::asio::io_context& io);
  explicit MetricsServerHandle(boost::asio::io_context& io);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Sets the build-info series to 1, starts the endpoint thread for `addr` and returns at
// once, without waiting for the bind; connections are served on `io`, which must outlive
// the handle. Fails only when the thread cannot be created.
Result<std::unique_ptr<MetricsServerHandle>, MetricsServerError> start_metrics_server(
    const SocketAddress& addr, boost::asio::io_context& io);

}  // namespace brivak::grpc
