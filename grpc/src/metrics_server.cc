#include "grpc/src/metrics_server.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <exception>
#include <system_error>

#include "core/src/metrics_registry.h"
#include "grpc/src/cli_args.h"
#include "grpc/src/logging.h"

namespace brivak::grpc {
namespace {

constexpr const char* kTarget = "brivak_grpc::metrics_server";
constexpr const char* kThreadName = "brivak-metrics-http";

spdlog::logger& log() { return logger(kTarget); }

void set_build_info() {
  auto family = MetricsRegistry::default_registry().gauge_family("brivak_build_info", "Build information",
                                                                 {"version", "toolchain"});
  if (family.is_ok()) (*family)->with_labels({kServerVersion, "stable"}).set(1.0);
}

Gauge* uptime_gauge() {
  static Gauge* g = [] {
    auto r = MetricsRegistry::default_registry().gauge("brivak_uptime_seconds", "Server uptime in seconds");
    return r.is_ok() ? *r : nullptr;
  }();
  return g;
}

void handle_metrics(httplib::Response& res) {
  try {
    if (Gauge* g = uptime_gauge()) {
      g->set(std::chrono::duration<double>(std::chrono::steady_clock::now() - process_start_instant()).count());
    }
    res.status = 200;
    res.set_content(MetricsRegistry::default_registry().encode(), kMetricsContentType);
  } catch (const std::exception& e) {
    log().error("Failed to encode metrics: {}", e.what());
    res.status = 500;
    res.set_content("Internal Server Error\n", kPlainContentType);
  }
}

void answer_not_found(httplib::Response& res) {
  res.status = 404;
  res.set_content(kNotFoundBody, kPlainContentType);
}

// httplib enables SO_REUSEPORT by default, which would let a second server share a busy
// port; a listener here must own its port.
void reuse_addr_only(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

std::string_view metrics_server_error_text(MetricsServerError e) {
  switch (e) {
    case MetricsServerError::kSpawnFailed: return "failed to spawn metrics HTTP thread";
  }
  return "unknown metrics server error";
}

std::chrono::steady_clock::time_point process_start_instant() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

struct MetricsServerHandle::State {
  httplib::Server server;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> listening{false};
  std::atomic<bool> finished{false};
};

MetricsServerHandle::MetricsServerHandle() : state_(std::make_shared<State>()) {}

MetricsServerHandle::~MetricsServerHandle() {
  state_->shutdown.store(true);
  // stop() is a no-op until the listen loop runs, so repeat it until the thread is done.
  while (thread_.joinable() && !state_->finished.load()) {
    state_->server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (thread_.joinable()) thread_.join();
}

bool MetricsServerHandle::is_listening() const { return state_->listening.load(); }

Result<std::unique_ptr<MetricsServerHandle>, MetricsServerError> start_metrics_server(const SocketAddress& addr) {
  process_start_instant();
  set_build_info();
  std::unique_ptr<MetricsServerHandle> handle(new MetricsServerHandle());
  std::shared_ptr<MetricsServerHandle::State> state = handle->state_;

  httplib::Server& server = state->server;
  server.set_socket_options(reuse_addr_only);
  server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_payload_max_length(64 * 1024);
  // GET and HEAD carry no body: answer them before routing. Other methods go through the
  // routes below, which read their body first so a kept-alive connection stays in step.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" && req.target == "/metrics") {
      handle_metrics(res);
    } else if (req.method == "GET" && req.target == "/health") {
      res.status = 200;
      res.set_content("OK\n", kPlainContentType);
    } else if (req.method == "GET" || req.method == "HEAD") {
      answer_not_found(res);
    } else {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  auto not_found = [](const httplib::Request&, httplib::Response& res) { answer_not_found(res); };
  server.Post(".*", not_found);
  server.Put(".*", not_found);
  server.Patch(".*", not_found);
  server.Delete(".*", not_found);
  server.Options(".*", not_found);
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) answer_not_found(res);
  });

  try {
    handle->thread_ = std::thread([state, addr] {
      // Threads the HTTP server creates inherit the name (first 15 bytes kept).
      pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
      std::string addr_text = addr.to_string();
      try {
        if (!state->server.bind_to_port(addr.ip_text(), addr.port())) {
          std::string reason = probe_bind_failure(addr);
          log().error("Failed to start metrics HTTP server on {}: {}", addr_text,
                      reason.empty() ? "address could not be bound" : reason);
        } else if (!state->shutdown.load()) {
          log().info("Prometheus metrics server listening on http://{}/metrics", addr_text);
          state->listening.store(true);
          state->server.listen_after_bind();
          state->listening.store(false);
          log().info("Metrics HTTP server shut down");
        }
      } catch (const std::exception& e) {
        log().error("Metrics HTTP server failed: {}", e.what());
      } catch (...) {
        log().error("Metrics HTTP server failed");
      }
      state->finished.store(true);
    });
  } catch (const std::system_error&) {
    return make_err(MetricsServerError::kSpawnFailed);
  }
  return handle;
}

}  // namespace brivak::grpc
