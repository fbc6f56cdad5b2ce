#include "grpc/src/metrics_server.h"

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/src/metrics_registry.h"
#include "core/src/text_format.h"
#include "grpc/src/cli_args.h"
#include "grpc/src/listener_limits.h"
#include "grpc/src/logging.h"

namespace brivak::grpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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

using Response = http::response<http::string_body>;

Response text_response(http::status status, const char* content_type, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response handle_metrics() {
  try {
    if (Gauge* g = uptime_gauge()) {
      g->set(std::chrono::duration<double>(std::chrono::steady_clock::now() - process_start_instant()).count());
    }
    return text_response(http::status::ok, kMetricsContentType, MetricsRegistry::default_registry().encode());
  } catch (const std::exception& e) {
    log().error("Failed to encode metrics: {}", e.what());
    return text_response(http::status::internal_server_error, kPlainContentType, "Internal Server Error\n");
  }
}

// The answer to one complete request. Matching is exact: GET, and the target as sent.
Response answer(const http::request<http::string_body>& req) {
  Response res;
  if (req.method() == http::verb::get && req.target() == "/metrics") {
    res = handle_metrics();
  } else if (req.method() == http::verb::get && req.target() == "/health") {
    res = text_response(http::status::ok, kPlainContentType, "OK\n");
  } else {
    res = text_response(http::status::not_found, kPlainContentType, kNotFoundBody);
    // A HEAD answer states the length of the body it leaves out.
    if (req.method() == http::verb::head) res.body().clear();
  }
  res.keep_alive(req.keep_alive());
  return res;
}

// The answer to a request that cannot be read to its end; none when the connection just
// ends (closed, reset, timed out, cut short).
std::optional<Response> answer_read_error(const beast::error_code& ec) {
  if (ec == http::error::header_limit) {
    return text_response(http::status::request_header_fields_too_large, kPlainContentType,
                         "Request Header Fields Too Large\n");
  }
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
    return text_response(http::status::payload_too_large, kPlainContentType, "Payload Too Large\n");
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (&ec.category() == &http::make_error_code(http::error::bad_method).category()) {
    return text_response(http::status::bad_request, kPlainContentType, "Bad Request\n");
  }
  return std::nullopt;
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
  State(asio::io_context& io, const MetricsLimits& limits)
      : io(io), limits(limits), acceptor(asio::make_strand(io)) {}

  asio::io_context& io;
  const MetricsLimits limits;
  // Touched by the endpoint thread until listening, then only on its own strand.
  tcp::acceptor acceptor;
  std::atomic<bool> listening{false};
  std::atomic<uint16_t> port{0};
  std::atomic<size_t> open_connections{0};

  std::mutex mu;
  std::condition_variable cv;
  bool shutdown = false;       // guarded by mu
  bool accept_ended = false;   // guarded by mu
};

namespace {

using State = MetricsServerHandle::State;

// Counts a connection while it is open.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ConnectionSlot() { state_->open_connections.fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<State> state_;
};

// After an error answer the client may still be sending (a header flood): read and drop
// what comes for a short while, so the answer reaches it instead of a reset.
asio::awaitable<void> linger(beast::tcp_stream& stream, const MetricsLimits& limits) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  size_t drained = 0;
  stream.expires_after(limits.linger);
  while (!ec && drained < limits.max_linger_bytes) {
    drained += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Runs on the socket's own strand (the stream's timeout handler shares it), so a timeout
// never closes the socket while another thread resumes a read or destroys the stream.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<State> state) {
  ConnectionSlot slot(state);
  const MetricsLimits& limits = state->limits;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(limits.read_buffer_bytes());
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
    // One deadline for the whole request: a client dripping bytes cannot hold it longer.
    stream.expires_after(limits.read_timeout);
    beast::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::optional<Response> refusal = answer_read_error(ec);
      if (refusal) {
        refusal->keep_alive(false);
        stream.expires_after(limits.read_timeout);
        co_await http::async_write(stream, *refusal, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await linger(stream, limits);
      }
      co_return;
    }
    Response res = answer(parser.get());
    const bool keep_alive = res.keep_alive();
    stream.expires_after(limits.read_timeout);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) co_return;
  }
}

// Runs on the acceptor's strand.
asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  const MetricsLimits& limits = state->limits;
  AcceptBackoff backoff(limits.accept_backoff_min, limits.accept_backoff_max);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    beast::error_code ec;
    tcp::socket socket(asio::make_strand(state->io));
    co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) break;
    if (ec) {
      // Spent descriptors and the like: wait instead of spinning on the same error.
      // One line for each run of failures.
      const auto delay = backoff.failed();
      if (delay == limits.accept_backoff_min) {
        log().warn("Metrics server recv error: {}", format_os_error(ec.value()));
      }
      pause.expires_after(delay);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff.succeeded();
    if (state->open_connections.fetch_add(1) >= limits.max_connections) {
      state->open_connections.fetch_sub(1);
      socket.close(ec);
      continue;
    }
    const auto conn_executor = socket.get_executor();
    asio::co_spawn(conn_executor, serve_connection(std::move(socket), state), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log().error("Metrics connection failed: {}", ex.what());
      } catch (...) {
        log().error("Metrics connection failed");
      }
    });
  }
  std::lock_guard lock(state->mu);
  state->accept_ended = true;
  state->cv.notify_all();
}

// The endpoint thread: binds, hands the listener to the runtime, waits for the stop
// request, then closes the listener.
void run_endpoint(const std::shared_ptr<State>& state, const SocketAddress& addr) {
  const std::string addr_text = addr.to_string();
  const tcp::endpoint endpoint(asio::ip::make_address(addr.ip_text()), addr.port());
  beast::error_code ec;
  tcp::acceptor& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only: the endpoint must own its port.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log().error("Failed to start metrics HTTP server on {}: {}", addr_text, format_os_error(ec.value()));
    return;
  }
  {
    std::lock_guard lock(state->mu);
    if (state->shutdown) return;
  }
  log().info("Prometheus metrics server listening on http://{}/metrics", addr_text);
  // Port 0 (tests): the port the system chose.
  state->port.store(acceptor.local_endpoint(ec).port());
  state->listening.store(true);
  asio::co_spawn(acceptor.get_executor(), accept_loop(state), [](std::exception_ptr e) {
    if (e) log().error("Metrics server accept loop failed");
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->shutdown; });
  lock.unlock();
  asio::post(state->acceptor.get_executor(), [state] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
  lock.lock();
  // The runtime may already be stopping; then the accept loop never reports back.
  state->cv.wait_for(lock, std::chrono::seconds(1), [&] { return state->accept_ended; });
  state->listening.store(false);
  log().info("Metrics HTTP server shut down");
}

}  // namespace

MetricsServerHandle::MetricsServerHandle(asio::io_context& io, const MetricsLimits& limits)
    : state_(std::make_shared<State>(io, limits)) {}

MetricsServerHandle::~MetricsServerHandle() {
  {
    std::lock_guard lock(state_->mu);
    state_->shutdown = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool MetricsServerHandle::is_listening() const { return state_->listening.load(); }

size_t MetricsServerHandle::open_connections() const { return state_->open_connections.load(); }

uint16_t MetricsServerHandle::port() const { return state_->port.load(); }

Result<std::unique_ptr<MetricsServerHandle>, MetricsServerError> start_metrics_server(
    const SocketAddress& addr, asio::io_context& io, const MetricsLimits& limits) {
  process_start_instant();
  set_build_info();
  std::unique_ptr<MetricsServerHandle> handle(new MetricsServerHandle(io, limits));
  std::shared_ptr<State> state = handle->state_;
  try {
    handle->thread_ = std::thread([state, addr] {
      pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
      try {
        run_endpoint(state, addr);
      } catch (const std::exception& e) {
        log().error("Metrics HTTP server failed: {}", e.what());
      } catch (...) {
        log().error("Metrics HTTP server failed");
      }
    });
  } catch (const std::system_error&) {
    return make_err(MetricsServerError::kSpawnFailed);
  }
  return handle;
}

}  // namespace brivak::grpc
